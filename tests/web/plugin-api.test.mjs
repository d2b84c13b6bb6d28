// The plugin interface on the port: permission gates, room binding, the room operations against a
// room server played by the test, join applications on both sides, and frames toward the plugin.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CLIENT, HOST, MEMBER, OTHER, ROOM, ROOM_FEATURE, bindingOf, installPage, release, runtimeRig } from "./runtime-rig.mjs";

installPage();
const transport = await import("../../web/transport.js");
const { PluginRuntime } = await import("../../web/plugin-runtime.js");
const rigFor = (t, options) => runtimeRig(t, { PluginRuntime, transport }, options);

const ALL = ["room.messaging", "storage.private", "voice", "network", "media"];
const ROOM_TYPE = ROOM_FEATURE.slice(0, 16);
const text = (bytes) => new TextDecoder().decode(bytes);
const body = (frame) => JSON.parse(text(frame.rawBody));

// A confirmed client and a running plugin with `permissions`, bound to ROOM with HOST when `bound`.
async function running(t, { permissions = ALL, bound = false, members = [], options } = {}) {
  const rig = rigFor(t, options);
  rig.confirm();
  const plugin = await rig.plugin({ permissions });
  if (bound) {
    rig.runtime.active.roomId = ROOM;
    rig.runtime.active.hostId = HOST;
    for (const member of members) rig.runtime.active.authorized.add(member);
  }
  return { rig, plugin };
}

// The result of one request as {value} or {error, code}.
const outcome = async (plugin, method, ...args) => {
  const reply = await plugin.request(method, ...args);
  return reply.error ? { error: reply.error.message, ...(reply.error.code ? { code: reply.error.code } : {}) } : { value: reply.value };
};

describe("dispatch", () => {
  test("a message that is not a request gets no reply at all", async (t) => {
    const { rig, plugin } = await running(t);
    for (const message of [
      { request: 1.5, method: "connect", args: [] },
      { request: "1", method: "connect", args: [] },
      { request: 2 ** 53, method: "connect", args: [] },
      { request: 3, method: 7, args: [] },
      { request: 4, method: "connect", args: "x" },
      { request: 5, method: "connect" },
      null,
      "connect",
      [6, "connect", []],
    ]) {
      plugin.send(message);
    }
    assert.deepEqual(await plugin.call("plugin.disposed"), true);
    await rig.settle();
    assert.equal(plugin.events.length, 0);
    assert.equal(plugin.replies.size, 0);
    assert.equal(rig.runtime.active.inflight, 0);
  });

  test("the 129th request in flight is refused; finished ones free their places", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const waiting = Array.from({ length: 128 }, () => plugin.request("room.sync", ROOM, {}));
    await rig.settle();
    assert.deepEqual(await outcome(plugin, "plugin.disposed"), { error: "插件请求过多" });
    rig.advance(10000);
    const answers = await Promise.all(waiting);
    assert.ok(answers.every((reply) => reply.error?.message === "服务器房间同步请求超时（10 秒），请检查服务器连接"));
    assert.deepEqual(await outcome(plugin, "plugin.disposed"), { value: true });
    assert.equal(rig.runtime.active.inflight, 0);
  });

  test("replies of an instance that ended are dropped", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const late = plugin.request("room.sync", ROOM, {});
    await rig.settle();
    const closing = rig.runtime.close();
    await plugin.until(() => plugin.named("dispose").length > 0);
    await plugin.call("plugin.disposed");
    await rig.settle();
    await rig.answer(104);
    await closing;
    await rig.answer(103, { hostId: HOST, members: [], version: 1 });
    let answered = false;
    late.then(() => (answered = true));
    await rig.settle();
    assert.equal(answered, false);
  });
});

describe("gates", () => {
  const absent = (name) => ALL.filter((permission) => permission !== name);
  const cases = [
    ["connect without any permission", { permissions: [] }, ["connect"], { value: true }],
    ["storage.set without storage.private", { permissions: absent("storage.private") }, ["storage.set", "k", 1], { error: "存储键无效" }],
    ["storage.set with a 201-character key", {}, ["storage.set", "k".repeat(201), 1], { error: "存储键无效" }],
    ["storage.set with __proto__", {}, ["storage.set", "__proto__", 1], { error: "存储键无效" }],
    ["storage.set with constructor", {}, ["storage.set", "constructor", 1], { error: "存储键无效" }],
    ["storage.set with a key that is not text", {}, ["storage.set", 5, 1], { error: "存储键无效" }],
    ["storage.set with a 200-character key", {}, ["storage.set", "k".repeat(200), 1], { value: true }],
    ["secureRead without storage.private", { permissions: absent("storage.private") }, ["storage.secureRead"], { error: "插件没有存储接口" }],
    ["secureWrite without storage.private", { permissions: absent("storage.private") }, ["storage.secureWrite", "{}"], { error: "插件没有存储接口" }],
    ["secureWrite of 262145 UTF-8 bytes", {}, ["storage.secureWrite", `"${"中".repeat(87381)}"`], { error: "安全存档过大或格式无效" }],
    ["secureWrite of a value that is not text", {}, ["storage.secureWrite", { a: 1 }], { error: "安全存档过大或格式无效" }],
    ["secureWrite of 262144 bytes", {}, ["storage.secureWrite", `"${"x".repeat(262142)}"`], { value: true }],
    ["secureRead with nothing saved", {}, ["storage.secureRead"], { value: null }],
    ["plugin.state with roomId null while unbound", {}, ["plugin.state", { roomId: null, turn: 1 }], { value: true }],
    ["plugin.state without roomId", {}, ["plugin.state", {}], { error: "房间状态不匹配" }],
    ["plugin.state for the bound room", { bound: true }, ["plugin.state", { roomId: ROOM }], { value: true }],
    ["plugin.state for another room", { bound: true }, ["plugin.state", { roomId: null }], { error: "房间状态不匹配" }],
    ["plugin.disposed with no close running", {}, ["plugin.disposed"], { value: true }],
    ["microphone.start without voice", { permissions: absent("voice"), bound: true }, ["microphone.start"], { error: "插件没有麦克风权限" }],
    ["microphone.stop without voice", { permissions: absent("voice") }, ["microphone.stop"], { error: "插件没有麦克风权限" }],
    ["microphone.start while unbound", {}, ["microphone.start", 1], { error: "插件无权访问该房间" }],
    ["microphone.stop while unbound", {}, ["microphone.stop"], { value: true }],
    ["an unknown method without room.messaging", { permissions: absent("room.messaging") }, ["room.teleport", ROOM], { error: "插件没有通信接口" }],
    ["room.create without room.messaging", { permissions: absent("room.messaging") }, ["room.create", {}], { error: "插件没有通信接口" }],
    ["an unknown method for another room", { bound: true }, ["room.teleport", OTHER], { error: "插件无权访问该房间" }],
    ["an unknown method while unbound", {}, ["room.teleport", null], { error: "插件无权访问该房间" }],
    ["an unknown method for the bound room", { bound: true }, ["room.teleport", ROOM], { error: "未公开的插件接口" }],
    ["room.create while bound", { bound: true }, ["room.create", { name: "x" }], { error: "房间已绑定插件，更换必须重建" }],
    ["room.join of another room while bound", { bound: true }, ["room.join", OTHER, {}], { error: "不能在房间内更换插件" }],
    ["room.reply to an application not held", { bound: true }, ["room.reply", "f".repeat(32), { allowed: true }], { error: "入房申请已失效" }],
    ["room.request 210 while unbound", {}, ["room.request", 210], { error: "不支持的服务操作" }],
    ["room.request of another op", { bound: true }, ["room.request", 100], { error: "不支持的服务操作" }],
    ["room.request of 210 as text", { bound: true }, ["room.request", "210"], { error: "不支持的服务操作" }],
    ["room.sync of another room", { bound: true }, ["room.sync", OTHER, {}], { error: "插件无权访问该房间" }],
    ["room.leave while unbound", {}, ["room.leave", ROOM], { error: "插件无权访问该房间" }],
    ["room.send to a member not authorised", { bound: true }, ["room.send", ROOM, MEMBER, {}, {}], { error: "接收者尚未获准" }],
    ["room.broadcast to a member not authorised", { bound: true, members: [HOST] }, ["room.broadcast", ROOM, [HOST, MEMBER], {}, {}], { error: "接收者尚未获准" }],
    ["room.send with a route key in the headers", { bound: true }, ["room.send", ROOM, HOST, { from: MEMBER }, {}], { error: "扩展控制头不能覆盖路由字段" }],
    ["native of nothing exported", {}, ["native", "secretMethod"], { error: "未公开的原生接口" }],
  ];
  for (const [name, setup, [method, ...args], expected] of cases) {
    test(name, async (t) => {
      const { rig, plugin } = await running(t, setup);
      assert.deepEqual(await outcome(plugin, method, ...args), expected);
      if (expected.error) assert.equal(rig.sent().filter((frame) => frame.kind === 16).length, 0, "nothing reached the server");
    });
  }
});

describe("values and saves", () => {
  test("storage.set stores the whole object under the plugin's own key", async (t) => {
    const { rig, plugin } = await running(t, { options: { storage: { "vexa.plugin.data.test.exerciser": '{"old":1}' } } });
    assert.equal(await plugin.call("storage.set", "score", { best: 9 }), true);
    assert.equal(await plugin.call("storage.set", "vexa.active.x", { room: {} }), true);
    assert.deepEqual(JSON.parse(rig.win.localStorage.items.get("vexa.plugin.data.test.exerciser")), {
      old: 1, "vexa.nickname": "", "vexa.sound": true, "vexa.motion": true, score: { best: 9 }, "vexa.active.x": { room: {} },
    });
    assert.deepEqual([...rig.win.localStorage.items.keys()].filter((key) => key.startsWith("vexa.plugin")), ["vexa.plugin.data.test.exerciser"]);
  });

  test("values over 524288 characters or a refused write keep the old values", async (t) => {
    const { rig, plugin } = await running(t);
    await plugin.call("storage.set", "a", 1);
    const stored = rig.win.localStorage.items.get("vexa.plugin.data.test.exerciser");
    const room = 524288 - stored.length - ',"big":""'.length;
    assert.deepEqual(await outcome(plugin, "storage.set", "big", "x".repeat(room + 1)), { error: "插件存储空间不足" });
    rig.win.localStorage.full = true;
    assert.deepEqual(await outcome(plugin, "storage.set", "b", 2), { error: "插件存储空间不足" });
    rig.win.localStorage.full = false;
    assert.equal(await plugin.call("storage.set", "big", "x".repeat(room)), true);
    const values = JSON.parse(rig.win.localStorage.items.get("vexa.plugin.data.test.exerciser"));
    assert.equal(values.b, undefined, "the refused value never reached the values");
    assert.equal(values.a, 1);
  });

  test("secure saves go to the plugin's own namespace and pass the host's refusals through", async (t) => {
    const { rig, plugin } = await running(t);
    assert.equal(await plugin.call("storage.secureWrite", '{"level":2}'), true);
    assert.equal(await plugin.call("storage.secureRead"), '{"level":2}');
    rig.host.failures.secureWrite = "插件存档格式无效";
    assert.deepEqual(await outcome(plugin, "storage.secureWrite", "[1]"), { error: "插件存档格式无效" });
    assert.deepEqual(rig.nativeCalls("secureWrite"), [["test.exerciser", '{"level":2}'], ["test.exerciser", "[1]"]]);
    assert.deepEqual(rig.nativeCalls("secureRead"), [["test.exerciser"]]);
  });

  test("plugin.state reaches the page's handler", async (t) => {
    const { rig, plugin } = await running(t);
    await plugin.call("plugin.state", { roomId: null, score: 3 });
    assert.deepEqual(rig.events.at(-1), ["state", { roomId: null, score: 3 }]);
  });

  // [what the plugin sends, the value, the text the page shows]
  const ERRORS = [
    ["a long text", "错".repeat(400), "错".repeat(300)],
    // The cut would fall between the halves of the 150th pair: it goes before that pair.
    ["a cut inside a surrogate pair", "a" + "😀".repeat(200), "a" + "😀".repeat(149)],
    ["a cut between surrogate pairs", "😀".repeat(200), "😀".repeat(150)],
    ["an object whose toString is no function", { toString: "x" }, "[object Object]"],
    ["an object with neither conversion", { toString: null, valueOf: null }, "[object Object]"],
    ["a number", 7, "7"],
  ];
  for (const [what, value, shown] of ERRORS) {
    test(`plugin.error with ${what} shows its text cut to 300 units and closes`, async (t) => {
      const { rig, plugin } = await running(t);
      // A closing plugin gets no answer; an answer means the page kept it open.
      const answered = plugin.request("plugin.error", value).then((reply) => assert.fail(`answered ${JSON.stringify(reply)}`));
      await Promise.race([answered, plugin.until(() => plugin.named("dispose").length > 0)]);
      assert.deepEqual(rig.events.at(-1), ["error", shown]);
      await plugin.call("plugin.disposed");
      await rig.settle();
      assert.equal(rig.runtime.active, null);
    });
  }
});

describe("rooms", () => {
  test("room.create sends the plugin's room type and metadata and binds the new room", async (t) => {
    const { rig, plugin } = await running(t);
    const created = plugin.call("room.create", { name: "周五", locked: "yes", capacity: 4 });
    await rig.settle();
    const request = await rig.pendingRequest(100);
    const record = rig.runtime.active.record;
    assert.deepEqual(body(request), {
      roomType: ROOM_TYPE,
      name: "周五",
      locked: true,
      metadata: JSON.stringify({ ...bindingOf(record), targets: ["windows", "web"] }),
    });
    assert.deepEqual(await outcome(plugin, "room.create", {}), { error: "房间已绑定插件，更换必须重建" });
    await rig.answer(100, { roomId: ROOM, hostId: CLIENT });
    assert.deepEqual(await created, { roomId: ROOM, hostId: CLIENT });
    const { active } = rig.runtime;
    assert.deepEqual([active.roomId, active.hostId, [...active.authorized]], [ROOM, CLIENT, [CLIENT]]);
    assert.deepEqual(await outcome(plugin, "room.create", {}), { error: "房间已绑定插件，更换必须重建" });
  });

  test("a create answered after the plugin closed leaves the new room", async (t) => {
    const { rig, plugin } = await running(t);
    plugin.request("room.create", { name: "x" });
    await rig.settle();
    const closing = rig.runtime.close();
    await plugin.until(() => plugin.named("dispose").length > 0);
    await plugin.call("plugin.disposed");
    await closing;
    await rig.answer(100, { roomId: ROOM });
    assert.deepEqual(body(await rig.pendingRequest(104)), { roomId: ROOM });
  });

  test("a refused create binds nothing and passes the server's code", async (t) => {
    const { rig, plugin } = await running(t);
    const created = outcome(plugin, "room.create", { name: "x" });
    await rig.settle();
    await rig.answer(100, {}, { ok: 0, error: "LIMIT_EXCEEDED" });
    assert.deepEqual(await created, { error: "请求过多，请稍后重试", code: "LIMIT_EXCEEDED" });
    assert.equal(rig.runtime.active.roomId, null);
  });

  test("room.join: the application, the host's grant, the sync and the members", async (t) => {
    const { rig, plugin } = await running(t);
    const record = rig.runtime.active.record;
    const joined = plugin.call("room.join", ROOM, { password: "1234", plugin: "mine", feature: "x", nickname: "B" });
    await rig.settle();
    assert.equal(rig.runtime.active.roomId, ROOM, "bound while the host decides");
    assert.deepEqual(await outcome(plugin, "room.join", ROOM, {}), { error: "正在加入" });
    const application = await rig.pendingRequest(102);
    assert.equal(application.control.roomId, ROOM);
    assert.deepEqual(Object.entries(body(application)), [
      ["password", "1234"], ["nickname", "B"], ["plugin", bindingOf(record)], ["platform", "windows"], ["feature", ROOM_FEATURE.slice(16)],
    ]);
    const decision = { allowed: true, room: { plugin: bindingOf(record) }, seat: 2 };
    rig.serve(18, { requestId: application.control.requestId, ok: 1, grant: 1, roomId: ROOM }, decision);
    await rig.settle();
    await rig.answer(103, { hostId: HOST, members: [{ clientId: HOST }, { clientId: CLIENT }, { clientId: MEMBER }], version: 3 });
    const reply = await joined;
    assert.equal(reply.kind, 18);
    assert.deepEqual(body(reply), decision);
    assert.equal(reply.path, "relay");
    const { active } = rig.runtime;
    assert.deepEqual([active.roomId, active.hostId, [...active.authorized]], [ROOM, HOST, [HOST, CLIENT, MEMBER]]);
    assert.deepEqual(body(rig.requests(103)[0]), { roomId: ROOM });
  });

  test("room.join refused by the host returns the reply and unbinds", async (t) => {
    const { rig, plugin } = await running(t);
    const joined = plugin.call("room.join", ROOM, {});
    await rig.settle();
    await rig.answer(102, { allowed: false, reason: "满员" }, { ok: 1, grant: 0 });
    assert.deepEqual(body(await joined), { allowed: false, reason: "满员" });
    assert.equal(rig.runtime.active.roomId, null);
    assert.equal(rig.requests(104).length, 0);
  });

  const joinFailures = [
    ["the host approves with another binding", (rig) => rig.answer(102, { allowed: true, room: { plugin: { ...bindingOf(release()), release: "9".repeat(64) } } }), "房主插件版本不一致"],
    ["the server refuses", (rig) => rig.answer(102, {}, { ok: 0, error: "ROOM_NOT_FOUND" }), "房间已解散"],
    ["no answer within 32 s", (rig) => rig.advance(32000), "入房超时（32 秒），服务器或房主未完成准入回应"],
    ["the answer is no object", (rig) => rig.answer(102, [1]), "正文不是对象"],
  ];
  for (const [name, answer, message] of joinFailures) {
    test(`room.join fails when ${name}: it leaves and unbinds`, async (t) => {
      const { rig, plugin } = await running(t);
      const joined = outcome(plugin, "room.join", ROOM, {});
      await rig.settle();
      await answer(rig);
      assert.equal((await joined).error, message);
      assert.equal(rig.runtime.active.roomId, null);
      assert.deepEqual(rig.requests(104).map(body), [{ roomId: ROOM }]);
      assert.equal(rig.runtime.active.joining, false);
    });
  }

  test("room.list asks for the plugin's room type", async (t) => {
    const { rig, plugin } = await running(t);
    const listed = plugin.call("room.list");
    await rig.settle();
    assert.deepEqual(body(await rig.pendingRequest(101)), { roomType: ROOM_TYPE });
    await rig.answer(101, { rooms: [{ roomId: ROOM }], next: "" });
    assert.deepEqual(await listed, [{ roomId: ROOM }]);
  });

  test("room.request 210 keeps the answer as the direct-path registration", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const asked = plugin.call("room.request", 210);
    await rig.settle();
    assert.deepEqual(body(await rig.pendingRequest(210)), {});
    await rig.answer(210, { ticket: "t-1", port: 4000 });
    assert.deepEqual(body(await asked), { ticket: "t-1", port: 4000 });
    assert.deepEqual(rig.runtime.active.discovery, { ticket: "t-1", port: 4000 });
  });

  test("room.sync is taken only when no grant came meanwhile and it is not older", async (t) => {
    const { rig, plugin } = await running(t, { bound: true, members: [HOST, MEMBER] });
    const { active } = rig.runtime;
    active.peers.set(MEMBER, "a".repeat(32));
    active.peers.set(HOST, "b".repeat(32));
    const answer = (version, members) => rig.answer(103, { hostId: HOST, members: members.map((clientId) => ({ clientId })), version });

    let synced = plugin.call("room.sync", ROOM, { roomId: OTHER, note: 1 });
    await rig.settle();
    assert.deepEqual(body(await rig.pendingRequest(103)), { roomId: ROOM, note: 1 });
    await answer(5, [HOST, CLIENT]);
    assert.equal((await synced).version, 5);
    assert.deepEqual([...active.authorized], [HOST, CLIENT]);
    assert.deepEqual([...active.peers], [[HOST, "b".repeat(32)]], "a member gone takes its peer record along");

    synced = plugin.call("room.sync", ROOM, {});
    await rig.settle();
    await answer(4, [HOST]);
    assert.equal((await synced).version, 4, "an older answer is still returned");
    assert.deepEqual([...active.authorized], [HOST, CLIENT]);

    synced = plugin.call("room.sync", ROOM, {});
    await rig.pendingRequest(103);
    active.authRevision = (active.authRevision ?? 0) + 1;
    active.authorized.add(MEMBER);
    await answer(6, [HOST, CLIENT]);
    await synced;
    assert.deepEqual([...active.authorized], [HOST, CLIENT, MEMBER], "a grant during the sync survives it");
  });

  test("room.leave unbinds, empties members and peers, and stops the microphone", async (t) => {
    const { rig, plugin } = await running(t, { bound: true, members: [HOST] });
    const { active } = rig.runtime;
    active.peers.set(HOST, "c".repeat(32));
    active.discovery = { ticket: "t", port: 1 };
    const generation = active.microphone.generation;
    const left = plugin.call("room.leave", ROOM);
    await rig.settle();
    await rig.answer(104, { left: true });
    assert.deepEqual(body(await left), { left: true });
    assert.equal(active.roomId, null);
    assert.deepEqual([[...active.authorized], [...active.peers]], [[], []]);
    assert.equal(active.hostId, HOST);
    assert.deepEqual(active.discovery, { ticket: "t", port: 1 });
    assert.equal(active.microphone.generation, generation + 1);
    assert.deepEqual(rig.nativeCalls("closePeers"), [[]]);
  });

  test("a failed leave keeps the binding", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const left = outcome(plugin, "room.leave", ROOM);
    await rig.settle();
    await rig.answer(104, {}, { ok: 0, error: "SERVER_BUSY" });
    assert.deepEqual(await left, { error: "服务器繁忙", code: "SERVER_BUSY" });
    assert.equal(rig.runtime.active.roomId, ROOM);
  });

  test("room.send reaches the host at once and others once authorised; broadcast goes to the server", async (t) => {
    const { rig, plugin } = await running(t, { bound: true, members: [MEMBER] });
    assert.equal(await plugin.call("room.send", ROOM, HOST, { game: "go" }, { move: 1 }), true);
    assert.equal(await plugin.call("room.send", ROOM, MEMBER, {}, "raw", "relay"), true);
    assert.equal(await plugin.call("room.broadcast", ROOM, undefined, { discard: 1 }, { tick: 1 }), true);
    assert.equal(await plugin.call("room.broadcast", ROOM, [MEMBER], {}, {}), true);
    const frames = rig.sent().filter((frame) => frame.kind === 16);
    assert.deepEqual(frames.map((frame) => [frame.control.op, frame.control.to]), [["200", HOST], ["200", MEMBER], ["201", undefined], ["201", MEMBER]]);
    assert.equal(frames[0].control.game, "go");
    assert.equal(text(frames[1].rawBody), '"raw"');
  });

  test("a frame marked with the direct path's own key never goes directly", async (t) => {
    const { rig, plugin } = await running(t, { bound: true, members: [MEMBER] });
    rig.client.peerReady.add(MEMBER);
    assert.equal(await plugin.call("room.send", ROOM, MEMBER, {}, { plain: 1 }, "direct"), true);
    assert.equal(await plugin.call("room.send", ROOM, MEMBER, { transport: "ping" }, {}, "direct"), false);
    assert.equal(await plugin.call("room.send", ROOM, MEMBER, "transport:pong\n", {}), true);
    assert.equal(await plugin.call("room.send", ROOM, MEMBER, { transport: "chunk" }, {}, "auto"), true);
    assert.equal(rig.nativeCalls("sendPeer").length, 1, "only the unmarked frame went directly");
    const relayed = rig.sent().filter((frame) => frame.kind === 16);
    assert.deepEqual(relayed.map((frame) => [frame.control.op, frame.control.transport]), [["200", "pong"], ["200", "chunk"]]);
  });
});

describe("join applications at the host", () => {
  const application = (rig, fields = {}, control = {}) =>
    rig.serve(16, { op: 102, requestId: fields.requestId ?? "a".repeat(32), roomId: ROOM, from: MEMBER, ...control }, {
      nickname: "B",
      plugin: bindingOf(rig.runtime.active.record),
      platform: "web",
      feature: ROOM_FEATURE.slice(16),
      ...fields,
    });
  const replies = (rig) => rig.sent().filter((frame) => frame.kind === 18);

  test("a fitting application is held and delivered; the host plugin grants it", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    application(rig);
    await plugin.until(() => plugin.named("message").length === 1);
    const [{ value: frame }] = plugin.named("message");
    assert.deepEqual([frame.kind, frame.control.op, frame.control.from, frame.path], [16, "102", MEMBER, "relay"]);
    const decision = { allowed: true, room: { plugin: bindingOf(rig.runtime.active.record) }, seat: 1 };
    assert.equal(await plugin.call("room.reply", "a".repeat(32), decision), true);
    const [reply] = replies(rig);
    assert.deepEqual(
      { ...reply.control },
      { op: "102", requestId: "a".repeat(32), roomId: ROOM, to: MEMBER, ok: "1", grant: "1" },
    );
    assert.deepEqual(body(reply), decision);
    assert.ok(rig.runtime.active.authorized.has(MEMBER));
    assert.equal(rig.runtime.active.authRevision, 1);
    assert.deepEqual(await outcome(plugin, "room.reply", "a".repeat(32), decision), { error: "入房申请已失效" });
  });

  test("a refusal by the plugin is sent with grant 0 and authorises nobody", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    application(rig);
    await plugin.until(() => plugin.named("message").length === 1);
    assert.equal(await plugin.call("room.reply", "a".repeat(32), { allowed: false, reason: "密码错误" }), true);
    assert.equal(replies(rig)[0].control.grant, "0");
    assert.equal(rig.runtime.active.authorized.has(MEMBER), false);
  });

  test("an approval naming another binding is refused and uses the application up", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    application(rig);
    await plugin.until(() => plugin.named("message").length === 1);
    const foreign = { allowed: true, room: { plugin: { ...bindingOf(rig.runtime.active.record), version: "2.0.0" } } };
    assert.deepEqual(await outcome(plugin, "room.reply", "a".repeat(32), foreign), { error: "插件不能改变房间绑定" });
    assert.deepEqual(await outcome(plugin, "room.reply", "a".repeat(32), { allowed: false }), { error: "入房申请已失效" });
    assert.deepEqual(replies(rig), []);
  });

  test("a reply that cannot be queued fails", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    application(rig);
    await plugin.until(() => plugin.named("message").length === 1);
    rig.host.replies.send = () => false;
    assert.deepEqual(await outcome(plugin, "room.reply", "a".repeat(32), { allowed: false }), { error: "入房回复未发送" });
  });

  const refusals = [
    ["another room", (rig) => application(rig, {}, { roomId: "e".repeat(32) }), "插件版本或平台不匹配"],
    ["another release", (rig) => application(rig, { plugin: { ...bindingOf(rig.runtime.active.record), release: "3".repeat(64) } }), "插件版本或平台不匹配"],
    ["another protocol", (rig) => application(rig, { plugin: { ...bindingOf(rig.runtime.active.record), protocol: "p/2" } }), "插件版本或平台不匹配"],
    ["an untargeted platform", (rig) => application(rig, { platform: "android" }), "插件版本或平台不匹配"],
    ["a platform that names no own key", (rig) => application(rig, { platform: "toString" }), "插件版本或平台不匹配"],
    ["a body that is no object", (rig) => rig.serve(16, { op: 102, requestId: "b".repeat(32), roomId: ROOM, from: MEMBER }, "[]"), "插件申请格式无效"],
  ];
  for (const [name, send, reason] of refusals) {
    test(`the page refuses an application of ${name} by itself`, async (t) => {
      const { rig, plugin } = await running(t, { bound: true });
      send(rig);
      await rig.settle();
      const [reply] = replies(rig);
      assert.deepEqual([reply.control.grant, reply.control.to], ["0", MEMBER]);
      assert.deepEqual(body(reply), { allowed: false, reason });
      assert.deepEqual(plugin.named("message"), []);
      assert.equal(rig.runtime.active.pending.size, 0);
    });
  }

  test("an application while unbound is refused", async (t) => {
    const { rig } = await running(t);
    application(rig);
    assert.deepEqual(body(replies(rig)[0]), { allowed: false, reason: "插件版本或平台不匹配" });
  });

  test("the 129th held application pushes out the oldest; a repeated id replaces its frame", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const id = (n) => n.toString(16).padStart(32, "0");
    for (let n = 0; n < 129; n += 1) application(rig, { requestId: id(n), n }, { requestId: id(n) });
    application(rig, { n: "again" }, { requestId: id(5) });
    const { pending } = rig.runtime.active;
    assert.equal(pending.size, 128);
    assert.equal(pending.has(id(0)), false);
    assert.equal(body(pending.get(id(5))).n, "again");
    assert.deepEqual(await outcome(plugin, "room.reply", id(0), { allowed: false }), { error: "入房申请已失效" });
    assert.equal(await plugin.call("room.reply", id(1), { allowed: false }), true);
  });
});

describe("frames toward the plugin", () => {
  test("kind-64 frames of another room are dropped; other kinds pass unfiltered", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    rig.serve(64, { roomId: OTHER, from: MEMBER }, { a: 1 });
    rig.serve(64, { roomId: ROOM, from: MEMBER }, { a: 2 });
    rig.serve(16, { op: 999, roomId: OTHER }, { a: 3 });
    await plugin.until(() => plugin.named("message").length === 2);
    await rig.settle();
    assert.deepEqual(plugin.named("message").map(({ value }) => [value.kind, body(value).a]), [[64, 2], [16, 3]]);
  });

  test("nothing reaches a plugin while none is active, and a bad frame never ends the connection", async (t) => {
    const rig = rigFor(t);
    rig.confirm();
    rig.serve(16, { op: 102, requestId: "a".repeat(32), roomId: ROOM, from: MEMBER }, {});
    assert.equal(rig.client.ready, true);
    assert.deepEqual(rig.sent().filter((frame) => frame.kind === 18), []);
  });
});

describe("microphone requests", () => {
  test("start passes the token, refuses while closing; stop answers true", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const { microphone } = rig.runtime.active;
    const tokens = [];
    microphone.start = async (...given) => {
      tokens.push(given);
      return true;
    };
    assert.equal(await plugin.call("microphone.start", { n: 1 }), true);
    assert.equal(await plugin.call("microphone.start"), true);
    assert.deepEqual(tokens, [[{ n: 1 }], []]);
    assert.equal(await plugin.call("microphone.stop"), true);
    const closing = rig.runtime.close();
    await plugin.until(() => plugin.named("dispose").length > 0);
    assert.deepEqual(await outcome(plugin, "microphone.start", 1), { error: "插件正在退出" });
    await plugin.call("plugin.disposed");
    await rig.answer(104);
    await closing;
  });

  test("frames go to the active plugin by transfer; the platform's refusal reaches it unchanged", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const { microphone } = rig.runtime.active;
    const samples = new Float32Array(320).fill(0.5);
    microphone.deliver({ samples, at: 1, generation: 7, capturedAt: 2 }, [samples.buffer]);
    assert.equal(samples.buffer.byteLength, 0, "the buffer moved to the port");
    microphone.deliver({ stopped: true });
    await plugin.until(() => plugin.named("audio-input").length === 2);
    const [frame, notice] = plugin.named("audio-input");
    assert.deepEqual([frame.value.at, frame.value.generation, frame.value.samples.length, frame.value.samples[3]], [1, 7, 320, 0.5]);
    assert.deepEqual(notice.value, { stopped: true });
    // The page has no capture interface here.
    assert.deepEqual(await outcome(plugin, "microphone.start", 1), { error: "开麦需要 HTTPS、麦克风权限及前台页面" });
  });
});
