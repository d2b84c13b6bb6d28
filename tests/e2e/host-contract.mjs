// What the desktop host object `RedoviZaza` must do for the page, as one table of rows that run
// in any page whose top frame holds such an object: the fake with its test relay here, the real
// program's init script later. The rows run in order (the configure rows change the settings
// that later rows read) and need no room server: every link method is called without a link.
//
// To run the table elsewhere, evaluate `hostContractScript()` in the page and await the promise
// it gives: an array of {name, problems}, where an empty `problems` list means the row holds.
import { encodeFrame, makePacket } from "../../tools/room-server/lib/frame.mjs";

const SETTINGS_KEYS = ["host", "port", "transport", "nickname", "sound", "motion", "version", "platform"];
const NICKNAME = "周五晚上一起下棋的老朋友们".repeat(3);
const SETTINGS = { nickname: "", sound: true, motion: true, host: "rooms.example", port: 9000, transport: "TCP" };
const configure = (changes) => ["configure", JSON.stringify({ ...SETTINGS, ...changes })];
const frameText = (kind, control, body) => encodeFrame(makePacket(kind, control, body)).toString("base64");
const UPDATE = {
  busy: false,
  ready: false,
  status: "Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。",
  type: "update",
  version: "0.9.6",
};

// A row names what it checks; each key is one check:
//   read + equals / absent: a member of the object;
//   call [method, ...args]: the answer is a promise that resolves with `resolves` or rejects
//     with the bare text `rejects` (never an error object); `event`: a "native-room" event
//     detail the call pushes; `unchanged`: settings() reads the same before and after;
//   settings {keys, fields}: settings() answers a text at once (no promise), a JSON record
//     with these keys in this order and these field values (after the row's call, if any);
//   frames: a frame inside the page gets no host object.
export const HOST_CONTRACT = [
  { name: 'platform is the text "WINDOWS"', read: "platform", equals: "WINDOWS" },
  { name: "no ready member: the page starts without waiting", read: "ready", absent: true },
  {
    name: "settings() answers the whole record at once",
    settings: { keys: SETTINGS_KEYS, fields: { version: "0.9.6", platform: "WINDOWS" } },
  },
  {
    name: "configure resolves true and settings() then answers the record it kept",
    call: configure({ nickname: NICKNAME, sound: false, host: "  rooms.example ", transport: "HTTPS" }),
    resolves: true,
    settings: {
      keys: SETTINGS_KEYS,
      fields: {
        host: "rooms.example",
        port: 9000,
        transport: "HTTPS",
        nickname: Array.from(NICKNAME).slice(0, 32).join(""),
        sound: false,
        motion: true,
        version: "0.9.6",
        platform: "WINDOWS",
      },
    },
  },
  { name: "configure refuses another transport", call: configure({ transport: "UDP" }), rejects: "服务器设置无效", unchanged: true },
  { name: "configure refuses port 0", call: configure({ port: 0 }), rejects: "服务器设置无效", unchanged: true },
  { name: "configure refuses a host with a space", call: configure({ host: "rooms example" }), rejects: "服务器设置无效", unchanged: true },
  { name: "configure refuses a port above 65535", call: configure({ port: 65536 }), rejects: "参数格式无效", unchanged: true },
  { name: "configure refuses JSON that is no record", call: ["configure", '"rooms.example"'], rejects: "参数格式无效", unchanged: true },
  { name: "configure refuses a text that is no JSON", call: ["configure", "{"], rejects: "参数格式无效", unchanged: true },
  { name: "configure refuses a missing argument", call: ["configure"], rejects: "参数无效", unchanged: true },
  { name: "connect refuses a missing argument", call: ["connect"], rejects: "参数无效" },
  { name: "connect refuses a text that is no JSON", call: ["connect", "{"], rejects: "参数格式无效" },
  { name: "connect refuses an identity that is no object", call: ["connect", "[]"], rejects: "身份无效" },
  {
    name: "send answers false without a link",
    call: ["send", frameText(16, `op:101\nrequestId:${"0".repeat(32)}\n`, "{}")],
    resolves: false,
  },
  { name: "send refuses a text that is no base64", call: ["send", "not base64!"], rejects: "报文无效" },
  { name: "send refuses a frame with a bad header", call: ["send", "A".repeat(24)], rejects: "Invalid frame header" },
  { name: "disconnect without a link resolves true", call: ["disconnect"], resolves: true },
  { name: "closePeers resolves true", call: ["closePeers"], resolves: true },
  { name: "no windowFullscreen member: only the init script's fullscreen chain calls it", read: "windowFullscreen", absent: true },
  { name: "checkUpdate pushes the update event", call: ["checkUpdate"], resolves: true, event: UPDATE },
  { name: "installUpdate does what checkUpdate does", call: ["installUpdate"], resolves: true, event: UPDATE },
  {
    name: "extensionCall without a running component",
    call: ["extensionCall", JSON.stringify({ method: "ping", args: [], scope: { roomId: "", members: [] } })],
    rejects: "原生组件尚未启动",
  },
  { name: "a frame inside the page has no host object", frames: true },
];

// Runs in the page and so uses nothing from outside: checks each row against `host` in order.
export async function checkHostContract(host, rows, eventWaitMs = 10000) {
  const canonical = (value) =>
    JSON.stringify(value, (key, inner) =>
      inner && typeof inner === "object" && !Array.isArray(inner)
        ? Object.fromEntries(Object.keys(inner).sort().map((name) => [name, inner[name]]))
        : inner,
    );
  const show = (value) => (value === undefined ? "undefined" : JSON.stringify(value));

  async function callRow(row, problems) {
    const [method, ...args] = row.call;
    const details = [];
    const listen = (event) => details.push(event.detail);
    window.addEventListener("native-room", listen);
    try {
      const before = host.settings();
      let answer;
      try {
        answer = host[method](...args);
      } catch (thrown) {
        problems.push(`${method} threw at once: ${show(String(thrown))}`);
        return;
      }
      if (typeof answer?.then !== "function") {
        problems.push(`${method} answered ${show(answer)}, not a promise`);
        return;
      }
      const settled = await answer.then(
        (value) => ({ value }),
        (reason) => ({ reason }),
      );
      if ("reason" in settled) {
        const { reason } = settled;
        if (typeof reason !== "string") problems.push(`${method} rejected with ${reason?.constructor?.name ?? typeof reason}, not a bare text`);
        const text = typeof reason === "string" ? reason : reason?.message;
        if (!("rejects" in row)) problems.push(`${method} rejected with ${show(text)}`);
        else if (text !== row.rejects) problems.push(`${method} rejected with ${show(text)}, not ${show(row.rejects)}`);
      } else if ("rejects" in row) {
        problems.push(`${method} resolved with ${show(settled.value)}, not a rejection with ${show(row.rejects)}`);
      } else if ("resolves" in row && settled.value !== row.resolves) {
        problems.push(`${method} resolved with ${show(settled.value)}, not ${show(row.resolves)}`);
      }
      if (row.event) {
        const wanted = canonical(row.event);
        // The monotonic clock: the wall clock may be set while this waits.
        const deadline = performance.now() + eventWaitMs;
        while (!details.some((detail) => canonical(detail) === wanted) && performance.now() < deadline) {
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        if (!details.some((detail) => canonical(detail) === wanted)) {
          problems.push(`no event ${wanted}; got ${details.map(canonical).join(", ") || "none"}`);
        }
      }
      if (row.unchanged && host.settings() !== before) problems.push(`settings changed to ${host.settings()}`);
    } finally {
      window.removeEventListener("native-room", listen);
    }
  }

  function settingsRow({ keys, fields }, problems) {
    const text = host.settings();
    if (typeof text !== "string") {
      problems.push(`settings() answered ${typeof text?.then === "function" ? "a promise" : show(text)}, not a text`);
      return;
    }
    let record;
    try {
      record = JSON.parse(text);
    } catch {
      problems.push(`settings() answered ${show(text)}, not JSON`);
      return;
    }
    if (keys && show(Object.keys(record)) !== show(keys)) problems.push(`settings keys ${show(Object.keys(record))}`);
    for (const [name, value] of Object.entries(fields ?? {})) {
      if (show(record[name]) !== show(value)) problems.push(`settings ${name} is ${show(record[name])}, not ${show(value)}`);
    }
  }

  async function framesRow(problems) {
    const frame = document.createElement("iframe");
    frame.srcdoc = "<p>plugin</p>";
    await new Promise((resolve) => {
      frame.onload = resolve;
      document.body.append(frame);
    });
    if (frame.contentWindow.RedoviZaza !== undefined) problems.push("a frame inside the page has RedoviZaza");
    frame.remove();
  }

  const results = [];
  for (const row of rows) {
    const problems = [];
    try {
      if ("read" in row) {
        if (row.absent && row.read in host) problems.push(`has a member ${row.read}`);
        if ("equals" in row && host[row.read] !== row.equals) problems.push(`${row.read} is ${show(host[row.read])}`);
      }
      if (row.call) await callRow(row, problems);
      if (row.settings) settingsRow(row.settings, problems);
      if (row.frames) await framesRow(problems);
    } catch (error) {
      problems.push(`the check failed: ${error?.message ?? error}`);
    }
    results.push({ name: row.name, problems });
  }
  return results;
}

// The expression that runs the table in a page whose top frame has `RedoviZaza`.
export const hostContractScript = (rows = HOST_CONTRACT) =>
  `(${checkHostContract})(window.RedoviZaza, ${JSON.stringify(rows)})`;
