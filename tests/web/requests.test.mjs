import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { roomClient } from "./fakes.mjs";

const CLIENT = "fedcba9876543210fedcba9876543210";
const ROOM = "0123456789abcdef0123456789abcdef";
const MEMBER = "00112233445566778899aabbccddeeff";
const OTHER = "ffeeddccbbaa99887766554433221100";
const IDENTITY = { clientId: CLIENT, token: "t" };

async function readyClient(t, options = {}) {
  const h = await roomClient(t, { native: true, ...options });
  h.confirm(IDENTITY);
  return h;
}

const requestsSent = (h) => h.sent().filter((frame) => frame.kind === 16);
const lastRequest = (h) => requestsSent(h).at(-1);
const text = (bytes) => new TextDecoder().decode(bytes);
const body = (h, frame) => h.transport.object(frame.rawBody);

// Answers the request `frame` as the server would.
function reply(h, frame, control = { ok: 1 }, replyBody = {}) {
  h.serve(18, { requestId: frame.control.requestId, ...control }, replyBody);
}

describe("requests", () => {
  const operations = [
    ["createRoom", (c) => c.createRoom({ roomType: "chess", name: "周五" })],
    ["listRooms", (c) => c.listRooms()],
    ["joinRoom", (c) => c.joinRoom(ROOM, {})],
    ["roomSync", (c) => c.roomSync(ROOM)],
    ["leaveRoom", (c) => c.leaveRoom(ROOM)],
    ["request 210", (c) => c.request(210)],
  ];
  for (const [name, run] of operations) {
    test(`${name} refuses at once while not ready`, async (t) => {
      const h = await roomClient(t, { native: true });
      h.client.connect();
      await assert.rejects(run(h.client), { message: "连接正在恢复" });
      assert.deepEqual(h.sent(), []);
      assert.equal(h.client.pending.size, 0);
    });
  }

  const limits = [
    [100, 10000, "服务器建房请求超时（10 秒），请检查服务器连接"],
    [101, 10000, "服务器房间列表请求超时（10 秒），请检查服务器连接"],
    [103, 10000, "服务器房间同步请求超时（10 秒），请检查服务器连接"],
    [104, 10000, "服务器退出房间请求超时（10 秒），请检查服务器连接"],
    [210, 10000, "服务器直连登记请求超时（10 秒），请检查服务器连接"],
    [150, 10000, "服务器通信请求超时（10 秒），请检查服务器连接"],
    [102, 32000, "入房超时（32 秒），服务器或房主未完成准入回应"],
  ];
  for (const [op, limit, message] of limits) {
    test(`op ${op} gives up after ${limit} ms`, async (t) => {
      const h = await readyClient(t);
      const result = h.client.request(op);
      let settled = false;
      result.catch(() => (settled = true));
      await h.settle();
      t.mock.timers.tick(limit - 1);
      await h.settle();
      assert.equal(settled, false);
      t.mock.timers.tick(1);
      await assert.rejects(result, { message });
      assert.equal(h.client.pending.size, 0);
      // The answer that comes too late is an ordinary frame.
      reply(h, lastRequest(h));
      assert.equal(h.named("message").length, 1);
    });
  }

  test("sends op, requestId, then the caller's headers, and settles with the reply frame", async (t) => {
    const h = await readyClient(t);
    const joined = h.client.joinRoom(ROOM, { password: "1234" });
    const frame = lastRequest(h);
    assert.deepEqual(Object.keys(frame.control), ["op", "requestId", "roomId"]);
    assert.equal(frame.control.op, "102");
    assert.match(frame.control.requestId, /^[0-9a-f]{32}$/);
    assert.equal(frame.control.roomId, ROOM);
    assert.deepEqual(body(h, frame), { password: "1234" });
    reply(h, frame, { ok: 1, grant: 1 }, { allowed: true });
    const answer = await joined;
    assert.equal(answer.kind, 18);
    assert.equal(answer.path, "relay");
    assert.deepEqual(body(h, answer), { allowed: true });
    assert.equal(h.client.pending.size, 0);
    assert.deepEqual(h.named("message"), [], "a reply to the page's own request is not handed on");
  });

  test("refuses a header that repeats the request's own keys", async (t) => {
    const h = await readyClient(t);
    const refused = h.client.request(100, {}, { requestId: "mine" });
    assert.deepEqual(requestsSent(h), []);
    await assert.rejects(refused, { message: "控制头无效" });
    assert.deepEqual(requestsSent(h), []);
    assert.equal(h.client.pending.size, 0);
  });

  test("settles replies that come in any order", async (t) => {
    const h = await readyClient(t);
    const first = h.client.leaveRoom(ROOM);
    const second = h.client.leaveRoom(MEMBER);
    const [a, b] = requestsSent(h);
    reply(h, b, { ok: 1 }, { which: "b" });
    reply(h, a, { ok: 1 }, { which: "a" });
    assert.equal(body(h, await first).which, "a");
    assert.equal(body(h, await second).which, "b");
  });

  const refusals = [
    ["a known code", "LIMIT_EXCEEDED", "请求过多，请稍后重试"],
    ["an unknown code", "ROOM_FULL", "ROOM_FULL"],
    ["a code named like an object member", "toString", "toString"],
    ["no code", undefined, "请求失败"],
    ["an empty code", "", "请求失败"],
  ];
  for (const [name, code, message] of refusals) {
    test(`rejects a refusal with ${name}`, async (t) => {
      const h = await readyClient(t);
      const result = h.client.createRoom({ roomType: "chess", name: "x" });
      reply(h, lastRequest(h), code === undefined ? { ok: 0 } : { ok: 0, error: code });
      await assert.rejects(result, (error) => {
        assert.equal(error.message, message);
        assert.equal(error.code, code);
        return true;
      });
    });
  }

  test("fails at once when the host does not take the frame", async (t) => {
    const h = await readyClient(t);
    for (const answer of [false, undefined]) {
      h.host.replies.send = answer === undefined ? () => undefined : answer;
      await assert.rejects(h.client.leaveRoom(ROOM), { message: "服务器发送失败，连接中断或发送队列已满，请稍后重试" });
    }
    h.host.failures.send = "报文无效";
    await assert.rejects(h.client.leaveRoom(ROOM), { message: "服务器发送失败，连接中断或发送队列已满，请稍后重试" });
    assert.equal(h.client.pending.size, 0);
    t.mock.timers.tick(10000);
    await h.settle();
  });

  test("fails with the codec's text when the frame cannot be built", async (t) => {
    const h = await readyClient(t);
    await assert.rejects(h.client.request(103, { blob: "x".repeat(65536) }), { message: "报文过大" });
    assert.equal(h.client.pending.size, 0);
    assert.deepEqual(requestsSent(h), []);
  });

  test("rejects what waits with the end's reason, without the suffix", async (t) => {
    const h = await readyClient(t);
    const waiting = [h.client.leaveRoom(ROOM), h.client.joinRoom(ROOM, {})];
    h.host.emit({ type: "closed", reason: "服务器关闭" });
    for (const result of waiting) await assert.rejects(result, { message: "服务器关闭" });
    assert.equal(h.client.pending.size, 0);
  });

  test("refuses as a browser while the socket's backlog is over 1 MiB", async (t) => {
    const h = await readyClient(t, { native: false });
    h.socket().bufferedAmount = 1048577;
    await assert.rejects(h.client.leaveRoom(ROOM), { message: "服务器发送失败，连接中断或发送队列已满，请稍后重试" });
    h.socket().bufferedAmount = 1048576;
    const left = h.client.leaveRoom(ROOM);
    reply(h, lastRequest(h));
    assert.equal((await left).kind, 18);
  });
});

describe("room operations", () => {
  test("createRoom and roomSync send their fields and read the answer as an object", async (t) => {
    const h = await readyClient(t);
    const created = h.client.createRoom({ roomType: "chess", name: "周五" });
    assert.deepEqual(body(h, lastRequest(h)), { roomType: "chess", name: "周五", locked: false, metadata: "" });
    reply(h, lastRequest(h), { ok: 1 }, { roomId: ROOM });
    assert.deepEqual(await created, { roomId: ROOM });

    const synced = h.client.roomSync(ROOM, { roomId: OTHER, name: "新名字" });
    assert.deepEqual(Object.entries(body(h, lastRequest(h))), [["roomId", ROOM], ["name", "新名字"]]);
    reply(h, lastRequest(h), { ok: 1 }, []);
    await assert.rejects(synced, { message: "正文不是对象" });
  });

  test("leaveRoom sends the room and gives the whole reply", async (t) => {
    const h = await readyClient(t);
    const left = h.client.leaveRoom(ROOM);
    assert.equal(lastRequest(h).control.op, "104");
    assert.deepEqual(body(h, lastRequest(h)), { roomId: ROOM });
    reply(h, lastRequest(h), { ok: 1 }, new Uint8Array());
    assert.equal((await left).rawBody.length, 0);
  });

  test("replyJoin answers the application as its room's host", async (t) => {
    const h = await roomClient(t, { native: true });
    const application = h.transport.decode(
      h.transport.packet(16, { op: 102, requestId: "r1", roomId: ROOM, from: MEMBER }, { password: "x" }),
    );
    assert.equal(await h.client.replyJoin(application, { allowed: true, room: {} }), true, "needs no ready connection");
    assert.equal(await h.client.replyJoin(application, { allowed: false, reason: "满员" }), true);
    const [granted, refused] = h.sent();
    assert.equal(granted.kind, 18);
    assert.equal(text(granted.rawControl), `op:102\nrequestId:r1\nroomId:${ROOM}\nto:${MEMBER}\nok:1\ngrant:1\n`);
    assert.deepEqual(body(h, granted), { allowed: true, room: {} });
    assert.equal(refused.control.grant, "0");
  });
});

describe("listRooms", () => {
  const rooms = (count, from = 0) => Array.from({ length: count }, (_, i) => ({ name: `r${from + i}` }));

  // Serves the listing's pages in turn and returns the request bodies it saw.
  async function serveListing(h, pages) {
    const seen = [];
    for (const page of pages) {
      await h.settle();
      const frame = lastRequest(h);
      seen.push(body(h, frame));
      if (page instanceof Error) reply(h, frame, { ok: 0, error: page.message });
      else reply(h, frame, { ok: 1 }, page);
    }
    await h.settle();
    return seen;
  }

  test("gathers every page until the cursor ends", async (t) => {
    const h = await readyClient(t);
    const listing = h.client.listRooms({ roomType: "chess" });
    const seen = await serveListing(h, [
      { rooms: rooms(2), next: "c1" },
      { rooms: rooms(1, 2), next: "" },
    ]);
    assert.deepEqual(await listing, rooms(3));
    assert.deepEqual(seen, [{ roomType: "chess" }, { roomType: "chess", after: "c1" }]);
  });

  test("asks without a room type when none is given and stops at a page without next", async (t) => {
    const h = await readyClient(t);
    const listing = h.client.listRooms({ roomType: "" });
    const seen = await serveListing(h, [{ rooms: rooms(2) }]);
    assert.deepEqual(await listing, rooms(2));
    assert.deepEqual(seen, [{}]);
  });

  test("stops once 10000 rooms are in, keeping the last page whole", async (t) => {
    const h = await readyClient(t);
    const listing = h.client.listRooms();
    const page = Array(6000).fill({});
    await serveListing(h, [
      { rooms: page, next: "a" },
      { rooms: page, next: "b" },
    ]);
    assert.equal((await listing).length, 12000);
    assert.equal(requestsSent(h).length, 2);
  });

  const endless = [
    ["a page that adds no room", [{ rooms: rooms(1), next: "a" }, { rooms: [], next: "b" }], 1],
    ["a cursor that repeats", [{ rooms: rooms(1), next: "a" }, { rooms: rooms(1), next: "b" }, { rooms: rooms(1), next: "a" }], 3],
  ];
  for (const [name, pages, count] of endless) {
    test(`stops at ${name}`, async (t) => {
      const h = await readyClient(t);
      const listing = h.client.listRooms();
      await serveListing(h, pages);
      assert.equal(requestsSent(h).length, pages.length);
      assert.equal((await listing).length, count);
    });
  }

  test("fails whole when a page fails or has no room list", async (t) => {
    const h = await readyClient(t);
    const refused = assert.rejects(h.client.listRooms(), { message: "服务器繁忙", code: "SERVER_BUSY" });
    await serveListing(h, [{ rooms: rooms(2), next: "a" }, new Error("SERVER_BUSY")]);
    await refused;
    // The user reads what went wrong; the console gets what the server sent.
    const warned = t.mock.method(console, "warn", () => {});
    for (const page of [{ next: "" }, { rooms: "abc" }]) {
      const broken = assert.rejects(h.client.listRooms(), { message: "服务器返回的房间列表无效" });
      await serveListing(h, [page]);
      await broken;
    }
    assert.deepEqual(warned.mock.calls.map((call) => call.arguments.at(-1)), [undefined, "abc"]);
  });
});

describe("sendTo", () => {
  const DIRECT_CONTROL = `roomId:${ROOM}\nto:${MEMBER}\n`;
  // A body that makes the direct frame exactly `size` bytes with the extension `extension`.
  const bodyFor = (size, extension = "") => new Uint8Array(size - 17 - DIRECT_CONTROL.length - extension.length);
  const peerReady = (h) => h.host.emit({ type: "peer", peerId: MEMBER, context: "c", ready: true, latency: 3 });
  const sendPeerCalls = (h) => h.host.calls.filter(([name]) => name === "sendPeer");

  test("answers false while not ready", async (t) => {
    const h = await roomClient(t, { native: true });
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}), false);
    assert.deepEqual(h.host.calls, []);
  });

  for (const [name, room, member] of [
    ["an uppercase room id", ROOM.toUpperCase(), MEMBER],
    ["a short member id", ROOM, MEMBER.slice(1)],
    ["a member id that is no text", ROOM, 7],
  ]) {
    test(`refuses ${name}`, async (t) => {
      const h = await readyClient(t);
      await assert.rejects(h.client.sendTo(room, member, {}, {}), { message: "路由标识无效" });
      assert.deepEqual(requestsSent(h), []);
    });
  }

  for (const key of ["from", "grant", "op", "requestId"]) {
    test(`refuses an extension that sets ${key}`, async (t) => {
      const h = await readyClient(t);
      await assert.rejects(h.client.sendTo(ROOM, MEMBER, { [key]: "1" }, {}), { message: "扩展控制头不能覆盖路由字段" });
      assert.deepEqual(requestsSent(h), []);
    });
  }

  test("refuses an extension that would put a byte-order mark inside the control", async (t) => {
    const h = await readyClient(t);
    peerReady(h);
    const marked = [new TextEncoder().encode("\uFEFFtype:move\n"), "\uFEFFtype:move\n"];
    for (const extension of marked) {
      for (const path of ["auto", "direct"]) {
        await assert.rejects(h.client.sendTo(ROOM, MEMBER, extension, {}, path), { message: "控制头无效" });
      }
    }
    assert.deepEqual(sendPeerCalls(h), []);
    assert.deepEqual(requestsSent(h), []);
  });

  test("relays with the caller's extension bytes unchanged", async (t) => {
    const h = await readyClient(t);
    const extension = "seq:1\ntype:move\nseq:2\n";
    assert.equal(await h.client.sendTo(ROOM, MEMBER, extension, { x: 1 }), true);
    const frame = lastRequest(h);
    assert.equal(text(frame.rawControl), `op:200\n${DIRECT_CONTROL}${extension}`);
    assert.deepEqual(body(h, frame), { x: 1 });
  });

  test("goes directly up to 1100 bytes and relays a larger frame", async (t) => {
    const h = await readyClient(t);
    peerReady(h);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, "t:1\n", bodyFor(1100, "t:1\n")), true);
    const [[, peer, data]] = sendPeerCalls(h);
    assert.equal(peer, MEMBER);
    const direct = h.transport.decode(h.transport.unbase64(data));
    assert.equal(direct.kind, 64);
    assert.equal(h.transport.unbase64(data).length, 1100);
    assert.equal(text(direct.rawControl), DIRECT_CONTROL + "t:1\n");
    assert.deepEqual(requestsSent(h), []);

    assert.equal(await h.client.sendTo(ROOM, MEMBER, "t:1\n", bodyFor(1101, "t:1\n")), true);
    assert.equal(sendPeerCalls(h).length, 1);
    assert.equal(lastRequest(h).control.op, "200");
    assert.equal(await h.client.sendTo(ROOM, MEMBER, "t:1\n", bodyFor(1101, "t:1\n"), "direct"), false);
  });

  test("follows the path asked for", async (t) => {
    const h = await readyClient(t);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}, "direct"), false, "no ready peer");
    assert.deepEqual(sendPeerCalls(h), []);
    assert.deepEqual(requestsSent(h), []);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}, "auto"), true);
    assert.equal(requestsSent(h).length, 1);
    peerReady(h);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}, "relay"), true);
    assert.deepEqual(sendPeerCalls(h), []);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}, "sideways"), true, "any other path acts as auto");
    assert.equal(sendPeerCalls(h).length, 1);
    assert.equal(requestsSent(h).length, 2);
  });

  test("relays when the direct send is refused or fails", async (t) => {
    const h = await readyClient(t);
    peerReady(h);
    h.host.replies.sendPeer = false;
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}), true);
    h.host.failures.sendPeer = "Invalid frame length";
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}), true);
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}, "direct"), false);
    assert.equal(requestsSent(h).length, 2);
    h.host.replies.send = false;
    assert.equal(await h.client.sendTo(ROOM, MEMBER, {}, {}), false, "the relay's own answer");
  });
});

describe("broadcast", () => {
  test("answers false for an empty target list or while not ready, and sends nothing", async (t) => {
    const h = await roomClient(t, { native: true });
    assert.equal(h.client.broadcast(ROOM, null, {}, {}), false);
    h.confirm(IDENTITY);
    assert.equal(h.client.broadcast(ROOM, [], {}, {}), false);
    assert.deepEqual(requestsSent(h), []);
  });

  test("names each target once, first place first, and no target for the whole room", async (t) => {
    const h = await readyClient(t);
    assert.equal(await h.client.broadcast(ROOM, [MEMBER, OTHER, MEMBER], {}, { x: 1 }), true);
    assert.equal(text(lastRequest(h).rawControl), `op:201\nroomId:${ROOM}\nto:${MEMBER},${OTHER}\n`);
    await h.client.broadcast(ROOM, undefined, {}, {});
    assert.equal(text(lastRequest(h).rawControl), `op:201\nroomId:${ROOM}\n`);
  });

  test("sends each extension key once with its last value, in its first place", async (t) => {
    const h = await readyClient(t);
    await h.client.broadcast(ROOM, null, "seq:1\ntype:move\nseq:2\n", {});
    assert.equal(text(lastRequest(h).rawControl), `op:201\nroomId:${ROOM}\nseq:2\ntype:move\n`);
  });

  test("throws at once on a bad route or extension", async (t) => {
    const h = await readyClient(t);
    assert.throws(() => h.client.broadcast(ROOM.toUpperCase(), null, {}, {}), { message: "路由标识无效" });
    assert.throws(() => h.client.broadcast(ROOM, [MEMBER, "nobody"], {}, {}), { message: "路由标识无效" });
    assert.throws(() => h.client.broadcast(ROOM, MEMBER, {}, {}), { message: "路由标识无效" });
    assert.throws(() => h.client.broadcast(ROOM, null, { to: OTHER }, {}), { message: "扩展控制头不能覆盖路由字段" });
    assert.throws(() => h.client.broadcast(ROOM, null, "a:1", {}), { message: "控制头无效" });
    assert.deepEqual(requestsSent(h), []);
  });

  test("hands a droppable frame to the desktop host whatever waits", async (t) => {
    const h = await readyClient(t);
    assert.equal(await h.client.broadcast(ROOM, null, { discard: 1, maxAgeMs: 100 }, {}), true);
    assert.equal(lastRequest(h).control.discard, "1");
  });

  test("drops a droppable frame in a browser while more than 16 KiB wait", async (t) => {
    const h = await readyClient(t, { native: false });
    h.socket().bufferedAmount = 16385;
    assert.equal(h.client.broadcast(ROOM, null, { discard: "1" }, {}), false);
    assert.equal(h.client.broadcast(ROOM, null, { discard: "0" }, {}), true);
    h.socket().bufferedAmount = 16384;
    assert.equal(h.client.broadcast(ROOM, null, { discard: "1" }, {}), true);
    assert.equal(requestsSent(h).length, 2);
  });
});
