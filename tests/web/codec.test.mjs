import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { base64, controlBytes, decode, object, packet, parseControl, reserved, unbase64 } from "../../web/transport.js";

const utf8 = (text) => new TextEncoder().encode(text);
const plain = (fields) => ({ ...fields });
const BAD_CONTROL = { message: "控制头无效" };

describe("parseControl", () => {
  const accepted = [
    ["empty header", "", {}],
    ["one line", "op:200\n", { op: "200" }],
    ["split at the first colon", "a:b:c\n", { a: "b:c" }],
    ["empty value", "a:\n", { a: "" }],
    ["repeated ordinary key keeps its first place and last value", "x:1\ny:2\nx:3\n", { x: "3", y: "2" }],
    ["key of letters, digits, hyphen and underscore", "transport-v2_x:1\n", { "transport-v2_x": "1" }],
    ["keys are case-sensitive", "OK:1\n", { OK: "1" }],
    ["value of any other text", "name:维克萨 房间\tä\n", { name: "维克萨 房间\tä" }],
    ["leading byte-order mark is dropped", "\uFEFFop:1\n", { op: "1" }],
    ["byte-order mark alone", "\uFEFF", {}],
  ];
  for (const [name, text, fields] of accepted) {
    test(`reads ${name}`, () => {
      const map = parseControl(utf8(text));
      assert.equal(Object.getPrototypeOf(map), null);
      assert.deepEqual(Object.entries(map), Object.entries(fields));
    });
  }

  const refused = [
    ["a lone line feed", "\n"],
    ["an empty line between lines", "a:1\n\nb:2\n"],
    ["a missing final line feed", "op:200"],
    ["a line without colon", "abc\n"],
    ["a line that starts with a colon", ":a\n"],
    ["a carriage return in a value", "op:200\r\n"],
    ["a NUL in a value", "a:1\u0000\n"],
    ...["1a", "_a", "-a", "a b", "a.b", "é", "ключ", "\uFEFFa"].map((key) => [`the key ${JSON.stringify(key)}`, `ok:1\n${key}:1\n`]),
    ...[...reserved, "discard", "maxAgeMs"].map((key) => [`a repeated ${key}`, `${key}:1\n${key}:1\n`]),
  ];
  for (const [name, text] of refused) {
    test(`refuses ${name}`, () => assert.throws(() => parseControl(utf8(text)), BAD_CONTROL));
  }

  test("limits the header to 4096 bytes, byte-order mark included", () => {
    const line = (length) => `a:${"v".repeat(length - 3)}\n`;
    assert.deepEqual(Object.keys(parseControl(utf8(line(4096)))), ["a"]);
    assert.throws(() => parseControl(utf8(line(4097))), BAD_CONTROL);
    assert.throws(() => parseControl(utf8("\uFEFF" + line(4094))), BAD_CONTROL);
    assert.deepEqual(Object.keys(parseControl(utf8("\uFEFF" + line(4093)))), ["a"]);
  });

  test("leaves invalid UTF-8 to the decoder's own error", () => {
    assert.throws(() => parseControl(Uint8Array.of(0x61, 0x3a, 0xff, 0x0a)), TypeError);
    // Invalid UTF-8 is found before the length.
    assert.throws(() => parseControl(new Uint8Array(5000).fill(0xff)), TypeError);
  });

  test("keeps keys named like object members as plain entries", () => {
    const map = parseControl(utf8("constructor:1\ntoString:2\n"));
    assert.deepEqual(plain(map), { constructor: "1", toString: "2" });
  });
});

describe("controlBytes", () => {
  test("returns given bytes themselves after checking them", () => {
    const bytes = utf8("op:1\n");
    assert.equal(controlBytes(bytes), bytes);
    assert.throws(() => controlBytes(utf8("op:1")), BAD_CONTROL);
  });

  const forms = [
    ["text", "op:1\nto:x\n", "op:1\nto:x\n"],
    ["object", { op: 100, to: "x", flag: true, ratio: 0.5, big: 1e21 }, "op:100\nto:x\nflag:true\nratio:0.5\nbig:1e+21\n"],
    ["empty object", {}, ""],
    ["absent control", undefined, ""],
    ["object whose value holds further lines", { a: "1\nb:2" }, "a:1\nb:2\n"],
  ];
  for (const [name, control, text] of forms) {
    test(`writes the ${name}`, () => assert.deepEqual(controlBytes(control), utf8(text)));
  }

  test("checks what an object turns into", () => {
    assert.throws(() => controlBytes({ a: "1\nsecond part without colon" }), BAD_CONTROL);
    assert.throws(() => controlBytes({ "bad key": 1 }), BAD_CONTROL);
    assert.throws(() => controlBytes({ note: "x\nop:2", op: 1 }), BAD_CONTROL, "a value that smuggles a second op");
  });
});

describe("packet and decode", () => {
  test("writes the 17-byte header of an empty frame", () => {
    assert.deepEqual(
      packet(1, {}, new Uint8Array()),
      Uint8Array.of(0xfc, 0xfc, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0),
    );
  });

  test("writes the body as JSON unless it is bytes", () => {
    const cases = [
      [undefined, "{}"],
      [new Uint8Array(), ""],
      [{ name: "房间" }, '{"name":"房间"}'],
      [[1, 2], "[1,2]"],
      ["text", '"text"'],
    ];
    for (const [body, text] of cases) {
      assert.equal(new TextDecoder().decode(decode(packet(16, {}, body)).rawBody), text);
    }
  });

  test("decodes what it wrote, with views into the frame", () => {
    const frame = packet(64, "roomId:r\nto:t\n", Uint8Array.of(0, 255));
    const decoded = decode(frame);
    assert.equal(decoded.kind, 64);
    assert.deepEqual(plain(decoded.control), { roomId: "r", to: "t" });
    assert.equal(decoded.rawControl.buffer, frame.buffer);
    assert.equal(decoded.rawBody.buffer, frame.buffer);
    assert.deepEqual(decoded.rawBody, Uint8Array.of(0, 255));
    assert.equal(decoded.path, undefined);
    assert.deepEqual(decode(frame.buffer).rawBody, Uint8Array.of(0, 255), "a binary buffer");
  });

  test("takes frames that sit inside a larger buffer", () => {
    const frame = packet(16, { op: 1 }, {});
    const padded = new Uint8Array(frame.length + 10);
    padded.set(frame, 5);
    assert.deepEqual(plain(decode(padded.subarray(5, 5 + frame.length)).control), { op: "1" });
  });

  test("keeps the body within 65536 bytes", () => {
    const largest = packet(64, `a:${"v".repeat(4093)}\n`, new Uint8Array(65536));
    assert.equal(largest.length, 69649);
    assert.equal(decode(largest).rawBody.length, 65536);
    assert.throws(() => packet(64, {}, new Uint8Array(65537)), { message: "报文过大" });
    assert.throws(() => packet(64, `a:${"v".repeat(4094)}\n`, {}), BAD_CONTROL);
  });

  test("refuses a non-binary input as incompatible", () => {
    assert.throws(() => decode("not a frame"), { message: "协议不兼容" });
  });
});

describe("object", () => {
  test("reads a JSON object", () => assert.deepEqual(object(utf8('{"a":[1]}')), { a: [1] }));

  for (const text of ["[]", "null", "5", '"x"', "true"]) {
    test(`refuses the body ${text}`, () => assert.throws(() => object(utf8(text)), { message: "正文不是对象" }));
  }

  test("leaves bad JSON and bad UTF-8 to the platform", () => {
    assert.throws(() => object(new Uint8Array()), SyntaxError);
    assert.throws(() => object(Uint8Array.of(0x7b, 0xff, 0x7d)), TypeError);
  });
});

describe("base64", () => {
  test("matches the standard encoding at every slice boundary", () => {
    for (const length of [0, 1, 2, 3, 8191, 8192, 8193, 69649]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 131 + 7) & 255);
      const text = base64(bytes);
      assert.equal(text, Buffer.from(bytes).toString("base64"));
      assert.deepEqual(unbase64(text), bytes);
    }
    assert.equal(base64(new Uint8Array(69649)).length, 92868);
  });

  test("decodes forgivingly and refuses the rest", () => {
    assert.deepEqual(unbase64("AQI"), Uint8Array.of(1, 2));
    assert.deepEqual(unbase64(" AQ\nI= "), Uint8Array.of(1, 2));
    for (const text of ["A", "AQI==", "A!==", "€€€€"]) assert.throws(() => unbase64(text), `refuses ${text}`);
  });
});
