// Writes the golden frames shared by the page's and the native frame codec tests:
//   node tests/golden/make-frames.mjs
// Each frame is built here byte by byte from its entry, without either codec, and described in
// frames/index.json (format in the "format" field there).
import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath, pathToFileURL } from "node:url";

const ROOM = "0123456789abcdef0123456789abcdef";
const MEMBER = "fedcba9876543210fedcba9876543210";
const OTHER = "00112233445566778899aabbccddeeff";
const REQUEST = "5e1f0c3a9b7d4e2f8a6c1b0d3e5f7a9c";
const IDENTITY = JSON.stringify({ clientId: MEMBER, token: "opaque-token", capabilities: ["room-sync"], serverVersion: 3 });

const accept = "accept";
const refuse = (error) => ({ error });

export const FORMAT = [
  "Each entry describes one file in this folder. The file is the 17-byte frame header, then the",
  "control bytes, then the body bytes, then `extraHex` when given; with `cut` only its first `cut`",
  "bytes. The header holds magic FCFC, total length, control length, body length (big-endian",
  "32-bit), version 3, `kind` and `flag`, each derived from the contents unless `header` gives the",
  "value actually written (magic as hex text). Control is `control` (UTF-8 text) or `controlHex`;",
  "body is `body` (UTF-8 text) or `bodyHex`. `page` is what the page's decoder does: \"accept\",",
  "with `fields` the control map it reads (keys in first-seen order), or {\"error\": its text}, or",
  "{\"platform\": \"TypeError\"} where the UTF-8 decoder itself refuses. `native` is what the",
  "native codec does: \"accept\" (the same `fields`, looked up by key) or {\"error\": its text}.",
].join(" ");

// Where the native codec's answer is not "accept": its frame check or control parser text, and
// the two frames the native rules take differently (a byte-order mark is no key letter there; only
// the seven route keys may not repeat).
const NATIVE = {
  "bom-control.bin": refuse("Invalid control line"),
  "bad-magic.bin": refuse("Invalid frame header"),
  "short.bin": refuse("Invalid frame header"),
  "total-plus-one.bin": refuse("Invalid frame length"),
  "version-2.bin": refuse("Invalid frame header"),
  "kind0.bin": refuse("Invalid frame header"),
  "sealed.bin": refuse("Encrypted frame"),
  "flag2.bin": refuse("Invalid frame header"),
  "lengths-disagree.bin": refuse("Invalid frame length"),
  "control-4097.bin": refuse("Invalid frame length"),
  "body-65537.bin": refuse("Invalid frame length"),
  "control-no-line-feed.bin": refuse("Invalid control"),
  "control-lone-line-feed.bin": refuse("Invalid control line"),
  "control-crlf.bin": refuse("Invalid control line"),
  "control-repeated-op.bin": refuse("Duplicate route"),
  "control-repeated-grant.bin": accept,
  "control-key-digit.bin": refuse("Invalid control line"),
  "control-bad-utf8.bin": refuse("Invalid control UTF8"),
};

function nativeOf(entry) {
  const native = NATIVE[entry.file] ?? (entry.page === accept ? accept : undefined);
  if (native === undefined) throw new Error(`no native expectation for ${entry.file}`);
  return native;
}

export const FRAMES = [
  { file: "kind1-empty.bin", kind: 1, control: "", body: "", page: accept, fields: {} },
  { file: "identity.bin", kind: 3, control: "", body: IDENTITY, page: accept, fields: {} },
  { file: "identity-reply.bin", kind: 4, control: "ok:1\n", body: IDENTITY, page: accept, fields: { ok: "1" } },
  {
    file: "identity-refused.bin",
    kind: 4,
    control: "ok:0\nerror:SESSION_EXPIRED\n",
    body: "{}",
    page: accept,
    fields: { ok: "0", error: "SESSION_EXPIRED" },
  },
  {
    file: "request-create.bin",
    kind: 16,
    control: `op:100\nrequestId:${REQUEST}\n`,
    body: JSON.stringify({ roomType: "chess", name: "周五晚上", locked: false, metadata: "" }),
    page: accept,
    fields: { op: "100", requestId: REQUEST },
  },
  {
    file: "response-refused.bin",
    kind: 18,
    control: `requestId:${REQUEST}\nok:0\nerror:LIMIT_EXCEEDED\n`,
    body: "{}",
    page: accept,
    fields: { requestId: REQUEST, ok: "0", error: "LIMIT_EXCEEDED" },
  },
  {
    file: "join-grant.bin",
    kind: 18,
    control: `op:102\nrequestId:${REQUEST}\nroomId:${ROOM}\nto:${OTHER}\nok:1\ngrant:1\n`,
    body: JSON.stringify({ allowed: true }),
    page: accept,
    fields: { op: "102", requestId: REQUEST, roomId: ROOM, to: OTHER, ok: "1", grant: "1" },
  },
  {
    file: "ping.bin",
    kind: 32,
    control: "",
    body: JSON.stringify({ pingId: REQUEST, sentAtMs: 1767225600000 }),
    page: accept,
    fields: {},
  },
  { file: "pong.bin", kind: 33, control: "", body: JSON.stringify({ sentAtMs: 1767225600000 }), page: accept, fields: {} },
  {
    file: "peer-binary-body.bin",
    kind: 64,
    control: `roomId:${ROOM}\nfrom:${MEMBER}\ntype:move\nseq:7\n`,
    bodyHex: "00ff7f80feefbbbf0d0a00",
    page: accept,
    fields: { roomId: ROOM, from: MEMBER, type: "move", seq: "7" },
  },
  {
    file: "broadcast-extension.bin",
    kind: 16,
    control: `op:201\nroomId:${ROOM}\nto:${MEMBER},${OTHER}\ndiscard:1\nmaxAgeMs:200\nx-trace_id2:a:b:c\nnote:\n`,
    body: JSON.stringify({ move: [3, 4] }),
    page: accept,
    fields: {
      op: "201",
      roomId: ROOM,
      to: `${MEMBER},${OTHER}`,
      discard: "1",
      maxAgeMs: "200",
      "x-trace_id2": "a:b:c",
      note: "",
    },
  },
  {
    file: "utf8-text.bin",
    kind: 64,
    control: "name:维克萨房间 🎲\nNote:大小写不同\n",
    body: JSON.stringify({ 名字: "房间", emoji: "🎲" }),
    page: accept,
    fields: { name: "维克萨房间 🎲", Note: "大小写不同" },
  },
  {
    file: "repeated-ordinary-key.bin",
    kind: 64,
    control: "x:1\ny:2\nx:3\n",
    body: "{}",
    page: accept,
    fields: { x: "3", y: "2" },
  },
  { file: "bom-control.bin", kind: 16, controlHex: "efbbbf6f703a3130340a", body: "{}", page: accept, fields: { op: "104" } },
  { file: "empty-body.bin", kind: 16, control: "op:104\n", body: "", page: accept, fields: { op: "104" } },
  { file: "kind255.bin", kind: 255, control: "", body: "null", page: accept, fields: {} },
  {
    file: "largest.bin",
    kind: 64,
    control: `a:${"v".repeat(4093)}\n`,
    body: "x".repeat(65536),
    page: accept,
    fields: { a: "v".repeat(4093) },
  },

  { file: "bad-magic.bin", kind: 16, control: "op:100\n", body: "{}", header: { magic: "fcfd" }, page: refuse("协议不兼容") },
  { file: "short.bin", kind: 1, control: "", body: "", cut: 16, page: refuse("协议不兼容") },
  { file: "total-plus-one.bin", kind: 16, control: "op:100\n", body: "{}", header: { total: 27 }, page: refuse("协议不兼容") },
  { file: "version-2.bin", kind: 16, control: "op:100\n", body: "{}", header: { version: 2 }, page: refuse("协议不兼容") },
  { file: "kind0.bin", kind: 0, control: "", body: "{}", page: refuse("协议不兼容") },
  {
    file: "sealed.bin",
    kind: 16,
    flag: 1,
    control: "op:100\n",
    body: "{}",
    extraHex: "00".repeat(28),
    page: refuse("协议不兼容"),
  },
  { file: "flag2.bin", kind: 16, flag: 2, control: "op:100\n", body: "{}", page: refuse("协议不兼容") },
  {
    file: "lengths-disagree.bin",
    kind: 16,
    control: "op:100\n",
    body: "{}",
    header: { controlLength: 8 },
    page: refuse("报文长度无效"),
  },
  {
    file: "control-4097.bin",
    kind: 64,
    control: `a:${"v".repeat(4094)}\n`,
    body: "",
    page: refuse("报文长度无效"),
  },
  { file: "body-65537.bin", kind: 64, control: "", body: "x".repeat(65537), page: refuse("报文长度无效") },
  { file: "control-no-line-feed.bin", kind: 16, control: "op:100", body: "{}", page: refuse("控制头无效") },
  { file: "control-lone-line-feed.bin", kind: 16, control: "\n", body: "{}", page: refuse("控制头无效") },
  { file: "control-crlf.bin", kind: 16, control: "op:100\r\n", body: "{}", page: refuse("控制头无效") },
  { file: "control-repeated-op.bin", kind: 16, control: "op:100\nop:100\n", body: "{}", page: refuse("控制头无效") },
  // The native rules accept it: only the seven route keys may not repeat.
  { file: "control-repeated-grant.bin", kind: 18, control: "grant:1\ngrant:1\n", body: "{}", page: refuse("控制头无效"), fields: { grant: "1" } },
  { file: "control-key-digit.bin", kind: 16, control: "1op:100\n", body: "{}", page: refuse("控制头无效") },
  { file: "control-bad-utf8.bin", kind: 16, controlHex: "6f703affc30a", body: "{}", page: { platform: "TypeError" } },
];

const bytesOf = (text, hex) => (hex === undefined ? Buffer.from(text, "utf8") : Buffer.from(hex, "hex"));

export function frameBytes(entry) {
  const control = bytesOf(entry.control, entry.controlHex);
  const body = bytesOf(entry.body, entry.bodyHex);
  const extra = Buffer.from(entry.extraHex ?? "", "hex");
  const fields = {
    magic: "fcfc",
    total: 17 + control.length + body.length + extra.length,
    controlLength: control.length,
    bodyLength: body.length,
    version: 3,
    ...entry.header,
  };
  const header = Buffer.alloc(17);
  Buffer.from(fields.magic, "hex").copy(header, 0);
  header.writeUInt32BE(fields.total, 2);
  header.writeUInt32BE(fields.controlLength, 6);
  header.writeUInt32BE(fields.bodyLength, 10);
  header[14] = fields.version;
  header[15] = entry.kind;
  header[16] = entry.flag ?? 0;
  const frame = Buffer.concat([header, control, body, extra]);
  return entry.cut === undefined ? frame : frame.subarray(0, entry.cut);
}

export const FRAMES_DIR = fileURLToPath(new URL("frames/", import.meta.url));

function writeFrames() {
  mkdirSync(FRAMES_DIR, { recursive: true });
  for (const name of readdirSync(FRAMES_DIR).filter((name) => name.endsWith(".bin"))) rmSync(FRAMES_DIR + name);
  for (const entry of FRAMES) writeFileSync(FRAMES_DIR + entry.file, frameBytes(entry));
  const index = { format: FORMAT, frames: FRAMES.map(({ file, kind, flag = 0, ...rest }) => ({ file, kind, flag, ...rest, native: nativeOf({ file, ...rest }) })) };
  writeFileSync(FRAMES_DIR + "index.json", JSON.stringify(index, null, 1) + "\n");
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) writeFrames();
