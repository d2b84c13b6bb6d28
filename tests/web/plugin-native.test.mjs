// The plugin method "native": component exports behind their permissions, the scope each call
// carries, the player's visibility under page dialogs, and the four direct-path operations.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CLIENT, HOST, MEMBER, OTHER, ROOM, installPage, runtimeRig } from "./runtime-rig.mjs";

installPage();
const transport = await import("../../web/transport.js");
const { PluginRuntime } = await import("../../web/plugin-runtime.js");

const CONTEXT = "0123456789abcdef0123456789abcdef";
const MASTER = "A".repeat(43) + "=";
const EXPORTS = { playerCommand: "media", seek: "media", save: "storage.private" };

async function running(t, { permissions = ["room.messaging", "media"], native = EXPORTS, bound = false, replies } = {}) {
  const rig = runtimeRig(t, { PluginRuntime, transport }, { replies: { extensionCall: (text) => ({ echoed: JSON.parse(text) }), ...replies } });
  rig.confirm();
  const plugin = await rig.plugin({ permissions, native });
  if (bound) {
    rig.runtime.active.roomId = ROOM;
    rig.runtime.active.hostId = HOST;
    rig.runtime.active.authorized.add(HOST).add(MEMBER);
  }
  return { rig, plugin };
}

const outcome = async (plugin, ...args) => {
  const reply = await plugin.request("native", ...args);
  return reply.error ? { error: reply.error.message } : { value: reply.value };
};
const calls = (rig) => rig.nativeCalls("extensionCall").map(([text]) => JSON.parse(text));

describe("component exports", () => {
  test("an export call carries its arguments and the scope; the component's value is the answer", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    const { value } = await outcome(plugin, "seek", 12.5, { exact: true });
    const expected = {
      method: "seek",
      args: [12.5, { exact: true }],
      scope: { roomId: ROOM, selfId: CLIENT, members: [HOST, MEMBER], viewport: { x: 10.5, y: 64, width: 800.25, height: 600 } },
    };
    assert.deepEqual(calls(rig), [expected]);
    assert.deepEqual(Object.keys(calls(rig)[0].scope), ["roomId", "selfId", "members", "viewport"]);
    assert.deepEqual(value, { echoed: expected });
  });

  test("unbound, the scope names no room and no member", async (t) => {
    const { rig, plugin } = await running(t);
    await outcome(plugin, "seek");
    assert.deepEqual(calls(rig)[0].scope, { roomId: "", selfId: CLIENT, members: [], viewport: { x: 10.5, y: 64, width: 800.25, height: 600 } });
  });

  const refusals = [
    ["an export whose permission the manifest lacks", { permissions: ["room.messaging"], native: { save: "media" } }, ["save"], "插件未声明此组件权限"],
    ["a method the component does not export", {}, ["eject"], "未公开的原生接口"],
    ["an inherited name", {}, ["toString"], "未公开的原生接口"],
    ["a release without a component", { native: null }, ["seek"], "未公开的原生接口"],
    // A list would find the export by its text and still miss the playerCommand rewrite.
    ["a method name that is not text", {}, [["playerCommand"], JSON.stringify({ visible: true })], "未公开的原生接口"],
  ];
  for (const [name, setup, args, error] of refusals) {
    test(`${name} is refused`, async (t) => {
      const { rig, plugin } = await running(t, setup);
      assert.deepEqual(await outcome(plugin, ...args), { error });
      assert.deepEqual(calls(rig), []);
    });
  }

  test("the host's failures pass through with their own text", async (t) => {
    const { plugin } = await running(t, { replies: { extensionCall: () => Promise.reject("原生组件响应超时") } });
    assert.deepEqual(await outcome(plugin, "seek"), { error: "原生组件响应超时" });
  });

  test("playerCommand: the plugin's wish is kept and hidden while a page dialog covers the plugin", async (t) => {
    const { rig, plugin } = await running(t);
    const visible = () => calls(rig).map(({ args: [text] }) => JSON.parse(text).visible);
    await outcome(plugin, "playerCommand", JSON.stringify({ visible: true, url: "x" }));
    await rig.runtime.setModal(true);
    await outcome(plugin, "playerCommand", JSON.stringify({ visible: true, volume: 3 }));
    await rig.runtime.setModal(false);
    assert.deepEqual(visible(), [true, false, false, true]);
    assert.deepEqual(JSON.parse(calls(rig)[2].args[0]), { visible: false, volume: 3 }, "other fields pass unchanged");
    assert.equal(rig.runtime.active.hostModal, false);
    // A command that is not JSON fails with the parser's error.
    assert.match((await outcome(plugin, "playerCommand", "{visible")).error, /JSON/);
  });

  test("setModal without a playerCommand export only notes the dialog; never set it sends visible false", async (t) => {
    const { rig } = await running(t, { native: { seek: "media" } });
    await rig.runtime.setModal(true);
    assert.equal(rig.runtime.active.hostModal, true);
    assert.deepEqual(calls(rig), []);
    const other = await running(t);
    await other.rig.runtime.setModal(false);
    assert.deepEqual(calls(other.rig).map(({ args }) => args), [[JSON.stringify({ visible: false })]]);
  });
});

describe("direct paths", () => {
  test("roomActive answers true without a native call", async (t) => {
    const { rig, plugin } = await running(t);
    assert.deepEqual(await outcome(plugin, "roomActive"), { value: true });
    assert.deepEqual(rig.nativeCalls("roomActive"), []);
  });

  test("udpRegister passes the page's own id and the server's ticket, whatever the plugin gave", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    assert.deepEqual(await outcome(plugin, "udpRegister", "forged", "t", 1), { error: "没有直连登记" });
    const asked = plugin.call("room.request", 210);
    await rig.answer(210, { ticket: "ticket-9", port: 40001 });
    await asked;
    assert.deepEqual(await outcome(plugin, "udpRegister", "forged", "t", 1), { value: true });
    assert.deepEqual(rig.nativeCalls("udpRegister"), [[CLIENT, "ticket-9", 40001]]);
    rig.runtime.active.roomId = null;
    assert.deepEqual(await outcome(plugin, "udpRegister"), { error: "没有直连登记" }, "a registration needs the room");
  });

  test("openPeer checks the peer, context and key before anything is recorded", async (t) => {
    const config = (fields) => JSON.stringify({ peerId: MEMBER, context: CONTEXT, master: MASTER, initiator: true, candidates: [], ...fields });
    const refused = [
      config({ peerId: "9".repeat(32) }),
      config({ context: CONTEXT.toUpperCase() }),
      config({ context: CONTEXT.slice(1) }),
      config({ master: MASTER.slice(1) }),
      config({ master: 44 }),
      JSON.stringify([MEMBER, CONTEXT, MASTER, true, []]),
      "null",
    ];
    const { rig, plugin } = await running(t, { bound: true });
    for (const text of refused) assert.deepEqual(await outcome(plugin, "openPeer", text), { error: "对端或直连上下文无效" }, text);
    assert.match((await outcome(plugin, "openPeer", "{peer")).error, /JSON/);
    assert.deepEqual(rig.nativeCalls("openPeer"), []);
    assert.equal(rig.runtime.active.peers.size, 0);

    const good = config({});
    assert.deepEqual(await outcome(plugin, "openPeer", good), { value: true });
    assert.deepEqual(rig.nativeCalls("openPeer"), [[good]], "the plugin's text goes unchanged");
    assert.deepEqual([...rig.runtime.active.peers], [[MEMBER, CONTEXT]]);
  });

  test("a configuration the host refuses stays recorded", async (t) => {
    const { rig, plugin } = await running(t, { bound: true, replies: { openPeer: () => Promise.reject("Too many peers") } });
    const text = JSON.stringify({ peerId: HOST, context: CONTEXT, master: MASTER });
    assert.deepEqual(await outcome(plugin, "openPeer", text), { error: "Too many peers" });
    assert.deepEqual([...rig.runtime.active.peers], [[HOST, CONTEXT]]);
  });

  test("closePeers empties the plugin's map and the host's peers", async (t) => {
    const { rig, plugin } = await running(t, { bound: true });
    rig.runtime.active.peers.set(MEMBER, CONTEXT);
    assert.deepEqual(await outcome(plugin, "closePeers"), { value: true });
    assert.equal(rig.runtime.active.peers.size, 0);
    assert.deepEqual(rig.nativeCalls("closePeers"), [[]]);
  });
});

describe("peer filter", () => {
  const STALE = "fedcba9876543210fedcba9876543210";
  const report = (peerId, context) => ({ type: "peer", peerId, context, ready: true, latency: 7 });
  const directFrame = (peerId, context, tag) => ({
    type: "peerPacket",
    peerId,
    context,
    data: transport.base64(transport.packet(64, { roomId: ROOM, to: CLIENT, tag }, {})),
  });
  const paths = (rig) => rig.events.filter(([name]) => name === "path").length;
  const tags = (plugin) => plugin.named("message").map(({ value }) => value.control.tag);
  // Bound with HOST and MEMBER authorised; MEMBER opened on CONTEXT.
  async function opened(t) {
    const { rig, plugin } = await running(t, { bound: true });
    rig.runtime.active.peers.set(MEMBER, CONTEXT);
    return { rig, plugin };
  }

  const cases = [
    ["the opened peer on its own context", MEMBER, CONTEXT, true],
    ["the opened peer on a stale context", MEMBER, STALE, false],
    ["an authorised member never opened", HOST, CONTEXT, false],
    ["a peer never authorised", OTHER, CONTEXT, false],
  ];
  for (const [name, peerId, context, counts] of cases) {
    test(`${name} ${counts ? "counts" : "changes nothing"}`, async (t) => {
      const { rig, plugin } = await opened(t);
      rig.host.emit(report(peerId, context));
      assert.equal(rig.client.peerReady.has(peerId), counts);
      assert.equal(paths(rig), counts ? 1 : 0, "the page tells the plugin of a report only when it counts");
      rig.host.emit(directFrame(peerId, context, "case"));
      // A frame of the opened peer after it: once that arrived, the case's frame would have too.
      rig.host.emit(directFrame(MEMBER, CONTEXT, "marker"));
      await plugin.until(() => tags(plugin).includes("marker"));
      assert.deepEqual(tags(plugin), counts ? ["case", "marker"] : ["marker"]);
    });
  }

  test("a member a sync dropped, and every peer from the last step of a close on, no longer counts", async (t) => {
    let release;
    const componentClosed = new Promise((resolve) => (release = resolve));
    const { rig, plugin } = await running(t, { bound: true, replies: { extensionClose: () => componentClosed.then(() => true) } });
    rig.runtime.active.peers.set(MEMBER, CONTEXT);
    rig.host.emit(report(MEMBER, CONTEXT));
    assert.equal(paths(rig), 1);

    const synced = plugin.call("room.sync", ROOM, {});
    await rig.answer(103, { hostId: HOST, members: [{ clientId: HOST }], version: 1 });
    await synced;
    assert.deepEqual([...rig.runtime.active.peers], []);
    rig.host.emit({ ...report(MEMBER, CONTEXT), ready: false });
    assert.equal(paths(rig), 1);
    assert.ok(rig.client.peerReady.has(MEMBER), "the dropped member's report changed nothing");

    // Re-opened after a later grant, it counts again until the plugin is gone.
    rig.runtime.active.authorized.add(MEMBER);
    rig.runtime.active.peers.set(MEMBER, CONTEXT);
    assert.equal(rig.runtime.peerValid(MEMBER, CONTEXT), true);
    const closing = rig.runtime.close();
    await plugin.until(() => plugin.named("dispose").length > 0);
    await plugin.call("plugin.disposed");
    await rig.answer(104);
    // The peers are cleared and the component is being stopped: a late report must not bring a
    // peer back into the client's lists for whatever plugin comes next.
    for (let turn = 0; turn < 1000 && rig.nativeCalls("extensionClose").length === 0; turn += 1) await rig.settle();
    assert.equal(rig.nativeCalls("extensionClose").length, 1);
    assert.equal(rig.client.peerReady.size, 0);
    rig.host.emit(report(MEMBER, CONTEXT));
    assert.equal(rig.client.peerReady.size, 0);
    release();
    await closing;
    assert.equal(rig.runtime.peerValid(MEMBER, CONTEXT), false);
    rig.host.emit(report(MEMBER, CONTEXT));
    assert.equal(paths(rig), 1);
  });
});
