#pragma once
// A control socket for driving the program from a test process, built only into the demo and test
// program. When VEXA_TEST_AUTOMATION names a path, the program listens there (a Unix socket) for
// JSON lines and answers each with one line:
//   {"id":1,"op":"eval","script":"return document.title"}  -> {"id":1,"ok":true,"value":"维克萨房间"}
//     the script is the body of an async function run in the page's top frame; its result is sent as
//     the page's engine writes it in JSON (null when it has none; a lone surrogate as its \u escape),
//     a thrown error as {"ok":false,"error":text}
//   {"id":2,"op":"close"}   the main window's close button, as a user presses it
//   {"id":3,"op":"window"}  {"value":{"xid":N}}: the main window's X11 id
//   {"id":4,"op":"mockCapture","enabled":true}  WebKit's mock capture devices in place of real ones
//   {"id":5,"op":"resize","width":420,"height":620}  asks for that window size, as a user drags the
//     window's edge; the page sees it a little later (wait for its innerWidth)
namespace vexa::testing {

void start_automation();

}  // namespace vexa::testing
