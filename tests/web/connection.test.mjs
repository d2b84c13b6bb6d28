import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { roomClient } from "./fakes.mjs";

const CLIENT = "fedcba9876543210fedcba9876543210";
const OTHER = "00112233445566778899aabbccddeeff";
const PEER = "0123456789abcdef0123456789abcdef";
const IDENTITY = { clientId: CLIENT, token: "t1", capabilities: ["room-sync"], serverVersion: 3, extra: { kept: true } };
const KEY = "vexa.identity.TCP://127.0.0.1:8888";
const SUFFIX = "；3 秒后自动重连";

const confirm = (h, identity = IDENTITY) => h.confirm(identity);

const hostCalls = (h, name) => h.host.calls.filter(([call]) => call === name).map(([, ...args]) => args);

describe("desktop connection", () => {
  test("starts one attempt; connect while connecting or ready only enables", async (t) => {
    const h = await roomClient(t, { native: true });
    h.client.connect();
    h.client.connect();
    assert.equal(h.client.connecting, true);
    assert.deepEqual(hostCalls(h, "connect"), [["{}"]]);
    assert.deepEqual(h.named("status"), [["正在连接服务器…"]]);
    h.serve(4, { ok: 1 }, IDENTITY);
    h.client.enabled = false;
    h.client.connect();
    assert.equal(h.client.enabled, true);
    assert.equal(hostCalls(h, "connect").length, 1);
    assert.equal(h.client.generation, 1);
  });

  test("confirms the identity, stores it whole and tells a resumed session", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    assert.equal(h.client.ready, true);
    assert.equal(h.client.connecting, false);
    assert.deepEqual(h.named("connected"), [[IDENTITY, false]]);
    assert.deepEqual(JSON.parse(h.win.localStorage.items.get(KEY)), IDENTITY);

    h.client.disconnect();
    confirm(h, { ...IDENTITY, token: "t2" });
    assert.deepEqual(hostCalls(h, "connect")[1], [JSON.stringify(IDENTITY)], "sends the stored identity");
    assert.equal(h.named("connected")[1][1], true, "same client id: resumed");

    h.client.disconnect();
    confirm(h, { clientId: OTHER, token: "t3" });
    assert.equal(h.named("connected")[2][1], false, "another client id");
    assert.deepEqual(h.client.identity, { clientId: OTHER, token: "t3" });
  });

  const badIdentities = [
    ["an uppercase client id", { clientId: CLIENT.toUpperCase(), token: "t" }, "身份无效"],
    ["a short client id", { clientId: CLIENT.slice(1), token: "t" }, "身份无效"],
    ["no token", { clientId: CLIENT }, "身份无效"],
    ["a token that is no text", { clientId: CLIENT, token: 5 }, "身份无效"],
    ["a list body", [IDENTITY], "正文不是对象"],
    ["an empty body", new Uint8Array(), "Unexpected end of JSON input"],
  ];
  for (const [name, body, reason] of badIdentities) {
    test(`ends on a confirmation with ${name}`, async (t) => {
      const h = await roomClient(t, { native: true, storage: { [KEY]: JSON.stringify(IDENTITY) } });
      h.client.connect();
      h.serve(4, { ok: 1 }, body);
      assert.equal(h.client.ready, false);
      assert.deepEqual(h.named("closed"), [[reason + SUFFIX]]);
      assert.deepEqual(h.named("connected"), []);
      assert.equal(h.win.localStorage.items.get(KEY), JSON.stringify(IDENTITY), "the stored identity stays");
    });
  }

  const refusals = [
    ["SESSION_EXPIRED", { ok: 0, error: "SESSION_EXPIRED" }, "连接身份已过期"],
    ["a known code", { ok: 0, error: "SERVER_BUSY" }, "服务器繁忙"],
    ["an unknown code", { ok: 0, error: "BANNED" }, "连接被拒绝"],
    ["a code named like an object member", { ok: 0, error: "constructor" }, "连接被拒绝"],
    ["no code", { ok: 0 }, "连接被拒绝"],
    ["an ok that is not exactly 1", { ok: "01" }, "连接被拒绝"],
  ];
  for (const [name, control, reason] of refusals) {
    test(`reports a refusal with ${name}`, async (t) => {
      const h = await roomClient(t, { native: true, storage: { [KEY]: JSON.stringify(IDENTITY) } });
      h.client.connect();
      h.serve(4, control, IDENTITY);
      assert.deepEqual(h.named("closed"), [[reason + SUFFIX]]);
      const expired = control.error === "SESSION_EXPIRED";
      assert.equal(h.win.localStorage.items.get(KEY), expired ? "{}" : JSON.stringify(IDENTITY));
      h.advance(3000);
      assert.deepEqual(hostCalls(h, "connect")[1], [expired ? "{}" : JSON.stringify(IDENTITY)]);
    });
  }

  for (const stored of ["null", "[1]", '"text"', "{oops"]) {
    test(`sends an empty identity when the stored one is ${stored}`, async (t) => {
      const h = await roomClient(t, { native: true, storage: { [KEY]: stored } });
      h.client.connect();
      assert.deepEqual(hostCalls(h, "connect"), [["{}"]]);
      h.serve(4, { ok: 1 }, IDENTITY);
      assert.deepEqual(h.named("connected"), [[IDENTITY, false]]);
    });
  }

  test("drops server frames before the confirmation but delivers peer frames", async (t) => {
    const h = await roomClient(t, { native: true });
    h.client.connect();
    h.serve(33, {}, { sentAtMs: 0 });
    h.serve(18, { requestId: OTHER, ok: 1 }, {});
    h.serve(64, { roomId: OTHER, from: PEER }, {});
    assert.deepEqual(h.named("message"), []);
    assert.deepEqual(h.named("latency"), []);
    h.host.emit({ type: "peerPacket", peerId: PEER, context: "c", data: h.transport.base64(h.transport.packet(64, {}, {})) });
    assert.equal(h.named("message").length, 1);
    assert.equal(h.client.connecting, true, "the attempt goes on");
  });

  test("gives up an attempt after 40 s and tries again 3 s later", async (t) => {
    const h = await roomClient(t, { native: true });
    h.client.connect();
    h.advance(40000);
    assert.deepEqual(h.named("closed"), []);
    h.advance(1000);
    assert.deepEqual(h.named("closed"), [["服务器连接超时（40 秒），请检查服务状态和网络" + SUFFIX]]);
    assert.equal(hostCalls(h, "disconnect").length, 1);
    h.advance(2999);
    assert.equal(hostCalls(h, "connect").length, 1);
    h.advance(1);
    assert.equal(hostCalls(h, "connect").length, 2);
    assert.equal(h.client.generation, 3);
  });

  test("keeps no heartbeat of its own on the desktop", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    h.advance(60000);
    assert.equal(h.client.ready, true);
    assert.deepEqual(h.sent(), []);
    h.serve(33, {}, { sentAtMs: Date.now() - 42 });
    h.serve(33, {}, { sentAtMs: Date.now() + 5000 });
    assert.deepEqual(h.named("latency"), [[42], [0]]);
  });

  test("ends with the host's reason when its link closes", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    h.host.emit({ type: "closed", reason: "服务器关闭了连接" });
    assert.deepEqual(h.named("closed"), [["服务器关闭了连接" + SUFFIX]]);
    h.advance(3000);
    h.host.emit({ type: "closed", reason: "" });
    assert.deepEqual(h.named("closed")[1], ["连接已断开" + SUFFIX]);
  });

  test("ignores a late closed event while waiting or idle", async (t) => {
    const h = await roomClient(t, { native: true });
    h.host.emit({ type: "closed", reason: "x" });
    confirm(h);
    h.host.emit({ type: "closed", reason: "first" });
    h.host.emit({ type: "closed", reason: "late" });
    assert.deepEqual(h.named("closed"), [["first" + SUFFIX]]);
    h.advance(3000);
    assert.equal(hostCalls(h, "connect").length, 2, "the reconnect still comes");
  });

  test("a reconnect does nothing when a connect came first", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    h.host.emit({ type: "closed", reason: "x" });
    h.client.connect();
    assert.equal(h.client.retry, null, "connect cancels the scheduled reconnect");
    h.advance(3000);
    assert.equal(hostCalls(h, "connect").length, 2);
  });

  test("disconnect ends without the suffix and without a reconnect, and is silent when idle", async (t) => {
    const h = await roomClient(t, { native: true });
    h.client.disconnect();
    assert.deepEqual(h.events, []);
    assert.deepEqual(hostCalls(h, "disconnect"), []);
    confirm(h);
    h.client.disconnect();
    assert.deepEqual(h.named("closed"), [["已断开连接"]]);
    assert.equal(hostCalls(h, "disconnect").length, 1);
    assert.equal(hostCalls(h, "closePeers").length, 1);
    h.advance(10000);
    assert.equal(hostCalls(h, "connect").length, 1);
    assert.equal(h.client.timer, null);
  });

  test("a closed callback may connect or disconnect at once", async (t) => {
    const actions = [];
    const h = await roomClient(t, { native: true, callbacks: { closed: () => actions.shift()?.() } });
    confirm(h);
    actions.push(() => h.client.disconnect());
    h.host.emit({ type: "closed", reason: "x" });
    h.advance(3000);
    assert.equal(hostCalls(h, "connect").length, 1, "disconnected inside the callback: no reconnect");
    actions.push(() => h.client.connect());
    confirm(h);
    h.host.emit({ type: "closed", reason: "y" });
    assert.equal(hostCalls(h, "connect").length, 3);
    h.advance(3000);
    assert.equal(hostCalls(h, "connect").length, 3, "connected inside the callback: no second attempt");
  });

  test("ends with the host's text when its connect fails", async (t) => {
    const h = await roomClient(t, { native: { failures: { connect: "服务器设置无效" } } });
    h.client.connect();
    await h.settle();
    assert.deepEqual(h.named("closed"), [["服务器设置无效" + SUFFIX]]);
    h.host.failures.connect = "";
    h.advance(3000);
    await h.settle();
    assert.deepEqual(h.named("closed")[1], ["服务器连接失败，请检查地址和网络" + SUFFIX]);
  });

  test("a failed connect of an attempt that already ended ends nothing", async (t) => {
    const h = await roomClient(t, { native: true });
    let failFirst;
    h.host.replies.connect = () => new Promise((_, reject) => (failFirst = reject));
    h.client.connect();
    h.host.emit({ type: "closed", reason: "x" });
    h.host.replies.connect = () => true;
    h.advance(3000);
    assert.equal(h.client.connecting, true);
    failFirst("旧连接失败");
    await h.settle();
    assert.equal(h.client.connecting, true);
    assert.equal(h.named("closed").length, 1);
  });

  test("drops an identity answer that arrives after its link ended", async (t) => {
    const h = await roomClient(t, { native: true });
    h.client.connect();
    h.client.disconnect();
    h.serve(4, { ok: 1 }, IDENTITY);
    assert.equal(h.client.ready, false);

    h.client.connect();
    h.host.emit({ type: "closed", reason: "x" });
    h.serve(4, { ok: 1 }, IDENTITY);
    assert.equal(h.client.ready, false);
    h.advance(3000);
    assert.equal(h.client.connecting, true, "the reconnect is not blocked by a stale ready state");
    assert.deepEqual(h.named("connected"), []);
  });

  test("ends when a server frame fails, but loses an event whose data is not base64", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    h.host.emit({ type: "packet", data: "%%%" });
    assert.equal(h.client.ready, true);
    h.host.emit({ type: "packet", data: h.transport.base64(Uint8Array.of(1, 2, 3)) });
    assert.deepEqual(h.named("closed"), [["协议不兼容" + SUFFIX]]);
  });

  test("ends when a callback fails while handling a frame", async (t) => {
    const failures = [new Error("页面出错"), new Error("")];
    const h = await roomClient(t, {
      native: true,
      callbacks: {
        message() {
          throw failures.shift();
        },
      },
    });
    confirm(h);
    h.serve(64, {}, {});
    h.advance(3000);
    confirm(h);
    h.serve(64, {}, {});
    assert.deepEqual(h.named("closed"), [["页面出错" + SUFFIX], ["报文校验失败" + SUFFIX]]);
  });

  test("routes the host's events: status, own events and everything else", async (t) => {
    const h = await roomClient(t, { native: true });
    h.host.emit({ type: "status", message: "正在与服务端进行加密握手…" });
    h.host.emit({ type: "foreground" });
    h.host.emit({ type: "pluginDownload", sha256: "a", received: 1, total: 2 });
    assert.deepEqual(h.named("status"), [["正在与服务端进行加密握手…"]]);
    assert.deepEqual(h.named("native"), [[{ type: "foreground" }], [{ type: "pluginDownload", sha256: "a", received: 1, total: 2 }]]);
  });

  test("never takes an event that carries componentSession as a link event", async (t) => {
    const h = await roomClient(t, { native: true, callbacks: { peerValid: () => true } });
    confirm(h);
    const data = h.transport.base64(h.transport.packet(64, {}, {}));
    const forged = [
      { type: "packet", data },
      { type: "closed", reason: "组件伪造" },
      { type: "status", message: "组件伪造" },
      { type: "peer", peerId: PEER, context: "c", ready: true, latency: 1 },
      { type: "peerPacket", peerId: PEER, context: "c", data },
    ];
    for (const event of forged) h.host.emit({ ...event, componentSession: "17" });
    assert.equal(h.client.ready, true);
    assert.deepEqual(h.named("status"), [["正在连接服务器…"]]);
    assert.deepEqual(h.named("message"), []);
    assert.equal(h.client.peerReady.size, 0);
    assert.deepEqual(h.named("native").map(([event]) => event.type), forged.map((event) => event.type));
  });
});

describe("direct peers", () => {
  const peerEvent = (fields) => ({ type: "peer", peerId: PEER, context: "c", queuedMs: 0, ...fields });

  test("keeps ready peers, their latency and their last report", async (t) => {
    const h = await roomClient(t, { native: true });
    h.host.emit(peerEvent({ ready: true, latency: 12.5 }));
    assert.deepEqual([...h.client.peerReady], [PEER]);
    assert.equal(h.client.peerLatency.get(PEER), 12.5);
    const quality = h.client.peerQuality.get(PEER);
    assert.equal(quality.latency, 12.5);
    assert.equal(typeof quality.receivedAt, "number");

    for (const latency of [-1, "12", null, undefined]) {
      h.host.emit(peerEvent({ ready: true, latency }));
      assert.equal(h.client.peerReady.has(PEER), true);
      assert.equal(h.client.peerLatency.has(PEER), false, `latency ${latency}`);
    }
    h.host.emit(peerEvent({ ready: false, latency: 3, loss: 0.5 }));
    assert.equal(h.client.peerReady.size, 0);
    assert.equal(h.client.peerLatency.size, 0);
    assert.equal(h.client.peerQuality.get(PEER).loss, 0.5);
    assert.equal(h.named("path").length, 6);
  });

  test("asks peerValid first and drops what it refuses", async (t) => {
    const asked = [];
    const h = await roomClient(t, {
      native: true,
      callbacks: { peerValid: (peerId, context) => (asked.push([peerId, context]), context === "ok") },
    });
    const data = h.transport.base64(h.transport.packet(64, {}, {}));
    h.host.emit(peerEvent({ context: "stale", ready: true }));
    h.host.emit({ type: "peerPacket", peerId: PEER, context: "stale", data });
    assert.equal(h.client.peerReady.size, 0);
    assert.equal(h.client.peerQuality.size, 0);
    assert.deepEqual(h.named("path"), []);
    assert.deepEqual(h.named("message"), []);
    assert.deepEqual(asked, [[PEER, "stale"], [PEER, "stale"]]);
  });

  test("delivers a peer frame as sent by that peer and drops one that fails to decode", async (t) => {
    const h = await roomClient(t, { native: true });
    const frame = h.transport.packet(64, { roomId: OTHER, from: CLIENT, type: "move" }, { x: 1 });
    h.host.emit({ type: "peerPacket", peerId: PEER, context: "c", data: h.transport.base64(frame) });
    h.host.emit({ type: "peerPacket", peerId: PEER, context: "c", data: "AAAA" });
    h.host.emit({ type: "peerPacket", peerId: PEER, context: "c", data: "%" });
    const [[delivered]] = h.named("message");
    assert.equal(delivered.path, "direct");
    assert.deepEqual({ ...delivered.control }, { roomId: OTHER, from: PEER, type: "move" });
    assert.equal(h.named("message").length, 1);
    assert.deepEqual(h.named("closed"), []);
  });

  test("forgets the peers and closes the host's at every end", async (t) => {
    const h = await roomClient(t, { native: true });
    confirm(h);
    h.host.emit(peerEvent({ ready: true, latency: 5 }));
    h.host.emit({ type: "closed", reason: "x" });
    assert.equal(h.client.peerReady.size + h.client.peerLatency.size + h.client.peerQuality.size, 0);
    assert.equal(hostCalls(h, "closePeers").length, 1);
  });
});

describe("server compatibility", () => {
  test("needs a ready connection to a server with the three capabilities", async (t) => {
    const h = await roomClient(t, { native: true });
    const incompatible = "服务器缺少新版房间授权与广播能力，请升级配套服务端后重连";
    assert.equal(h.client.compatibilityError, incompatible);
    assert.throws(() => h.client.requireCompatible(), { message: "连接正在恢复" });
    confirm(h, { ...IDENTITY, capabilities: ["room-sync", "room-broadcast"] });
    assert.throws(() => h.client.requireCompatible(), { message: incompatible, code: "INCOMPATIBLE_SERVER" });
    h.client.disconnect();
    confirm(h, { ...IDENTITY, capabilities: ["host-grant", "room-broadcast", "room-sync", "room-descriptors"] });
    assert.equal(h.client.compatibilityError, "");
    assert.doesNotThrow(() => h.client.requireCompatible());
  });
});

describe("browser connection", () => {
  test("opens /ws on the page's own address and sends the stored identity", async (t) => {
    const stored = { clientId: CLIENT, token: "t0" };
    const h = await roomClient(t, { href: "https://rooms.example:8443/index.html", storage: { "vexa.identity.rooms.example:8443": JSON.stringify(stored) } });
    h.client.connect();
    assert.equal(h.socket().url, "wss://rooms.example:8443/ws");
    assert.equal(h.socket().binaryType, "arraybuffer");
    assert.equal(h.client.connectPhase, "连接");
    h.socket().open();
    assert.equal(h.client.connectPhase, "身份确认");
    assert.deepEqual(h.named("status"), [["正在连接服务器…"], ["服务器通信已连接，正在确认身份…"]]);
    const [identity] = h.sent();
    assert.equal(identity.kind, 3);
    assert.equal(identity.rawControl.length, 0);
    assert.deepEqual(h.transport.object(identity.rawBody), stored);
    h.serve(4, { ok: 1 }, { ...stored, token: "t1" });
    assert.deepEqual(h.named("connected"), [[{ ...stored, token: "t1" }, true]]);
  });

  test("uses ws on a plain http page", async (t) => {
    const h = await roomClient(t, { href: "http://127.0.0.1:8080/" });
    h.client.connect();
    assert.equal(h.socket().url, "ws://127.0.0.1:8080/ws");
  });

  test("pings every 5 s and ends after 15 s without an answer", async (t) => {
    const h = await roomClient(t);
    confirm(h);
    h.advance(4000);
    assert.equal(h.sent().length, 1, "only the identity so far");
    h.advance(1000);
    const ping = h.sent()[1];
    assert.equal(ping.kind, 32);
    const body = h.transport.object(ping.rawBody);
    assert.match(body.pingId, /^[0-9a-f]{32}$/);
    assert.equal(body.sentAtMs, Date.now());
    h.advance(2000);
    h.serve(33, {}, { sentAtMs: body.sentAtMs });
    assert.deepEqual(h.named("latency"), [[2000]]);
    h.advance(15000);
    assert.equal(h.client.ready, true, "the answer counted");
    h.advance(1000);
    assert.deepEqual(h.named("closed"), [["服务器心跳超时（15 秒未响应）" + SUFFIX]]);
    assert.equal(h.sent().length, 5, "pings at 5, 10, 15 and 20 s");
  });

  test("gives each phase 15 s", async (t) => {
    const h = await roomClient(t);
    h.client.connect();
    h.advance(16000);
    assert.deepEqual(h.named("closed"), [["服务器连接超时（15 秒），请检查服务状态和网络" + SUFFIX]]);
    assert.equal(h.win.sockets[0].closed, true);
    h.advance(3000);
    h.socket().open();
    h.advance(16000);
    assert.deepEqual(h.named("closed")[1], ["服务器身份确认超时（15 秒），请检查服务状态和网络" + SUFFIX]);
  });

  test("ends once on a socket error or close", async (t) => {
    const h = await roomClient(t);
    confirm(h);
    h.socket().fail();
    h.advance(3000);
    h.socket().drop();
    assert.deepEqual(h.named("closed"), [
      ["无法连接服务器 WebSocket，请检查服务器地址、网络、HTTPS 证书和反向代理" + SUFFIX],
      ["服务器连接已断开" + SUFFIX],
    ]);
    assert.equal(h.client.socket, null);
  });

  test("ignores the handlers of a socket from an earlier attempt", async (t) => {
    const h = await roomClient(t);
    h.client.connect();
    const old = h.socket();
    const { onopen, onmessage, onclose } = old;
    h.client.disconnect();
    assert.equal(old.closed, true);
    assert.equal(old.onmessage, null);
    h.client.connect();
    onopen({});
    onmessage({ data: h.transport.packet(4, { ok: 1 }, IDENTITY).buffer });
    onclose({});
    assert.equal(h.client.ready, false);
    assert.equal(h.client.connectPhase, "连接");
    assert.deepEqual(h.named("closed"), [["已断开连接"]]);
  });

  test("ends on a text message from the server", async (t) => {
    const h = await roomClient(t);
    confirm(h);
    h.socket().onmessage({ data: "hello" });
    assert.deepEqual(h.named("closed"), [["协议不兼容" + SUFFIX]]);
  });

  test("recovers when the socket cannot even be made", async (t) => {
    const h = await roomClient(t);
    const { WebSocket } = h.win;
    h.win.WebSocket = class {
      constructor() {
        throw new SyntaxError("blocked");
      }
    };
    h.client.connect();
    assert.deepEqual(h.named("closed"), [["无法连接服务器 WebSocket，请检查服务器地址、网络、HTTPS 证书和反向代理" + SUFFIX]]);
    assert.equal(h.client.timer, null);
    h.win.WebSocket = WebSocket;
    h.advance(3000);
    assert.equal(h.win.sockets.length, 1);
  });
});
