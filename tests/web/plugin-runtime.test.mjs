// The plugin runtime's frame, handshake and life cycle on a fake page with the desktop host, in
// virtual time.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CLIENT, HOST, IDENTITY, ROOM, bindingOf, installPage, release, runtimeRig } from "./runtime-rig.mjs";
import { deferred } from "./audio-fakes.mjs";

installPage();
const transport = await import("../../web/transport.js");
const { PluginRuntime } = await import("../../web/plugin-runtime.js");
const rigFor = (t, options) => runtimeRig(t, { PluginRuntime, transport }, options);

const NETWORK_POLICY =
  "default-src 'none'; script-src data: blob:; style-src 'unsafe-inline'; img-src data: blob: https: http:; " +
  "media-src blob: data: https: http:; connect-src https: http:; worker-src blob: data:; frame-src 'none'; " +
  "object-src 'none'; base-uri 'none'; form-action 'none'";
const CLOSED_POLICY =
  "default-src 'none'; script-src data: blob:; style-src 'unsafe-inline'; img-src data: blob:; media-src blob: data:; " +
  "connect-src 'none'; worker-src blob: data:; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
const IDENTITY_KEY = "vexa.identity.TCP://127.0.0.1:8888";

const body = (frame) => JSON.parse(new TextDecoder().decode(frame.rawBody));
const scriptURL = (script) => `data:text/javascript;base64,${Buffer.from(script, "utf8").toString("base64")}`;

// Lets the close run past its dispose wait.
async function finishClose(rig, plugin) {
  const closing = rig.runtime.close();
  await plugin.until(() => plugin.named("dispose").length > 0);
  await plugin.call("plugin.disposed");
  await closing;
}

describe("plugin frame", () => {
  test("the document is written whole into srcdoc, with the frame's sandbox and permissions", async (t) => {
    const rig = rigFor(t);
    const script = 'import "./x.js"; console.log("维克萨");';
    const html = '<p class="a">plugin & "markup"</p><script>inline()</script>';
    await rig.open({ permissions: ["network"] }, { mode: "create" }, { script, html, style: "p{color:red}" });
    const [frame] = rig.container.children;
    assert.equal(rig.container.children.length, 1);
    assert.equal(frame.id, "plugin-frame");
    assert.equal(frame.title, "接口练习");
    assert.deepEqual(frame.attributes, {
      sandbox: "allow-scripts allow-forms allow-orientation-lock",
      allow: "fullscreen *; autoplay *; screen-wake-lock *",
    });
    assert.equal(frame.allowFullscreen, true);
    assert.equal(
      frame.srcdoc,
      '<!doctype html><html lang="zh-CN"><meta charset="UTF-8">' +
        '<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">' +
        `<meta http-equiv="Content-Security-Policy" content="${NETWORK_POLICY}">` +
        `<style>p{color:red}</style><body><main>${html}</main>` +
        `<script type="module" src="${scriptURL(script)}"></script></body></html>`,
    );
    assert.deepEqual(rig.events.map(([name]) => name), ["open"]);
    assert.deepEqual(rig.win.localStorage.items.get("vexa.activePlugin"), JSON.stringify({ id: "test.exerciser", release: "7".repeat(64) }));
  });

  test("without the network permission the frame may open no connection", async (t) => {
    const rig = rigFor(t);
    await rig.open({ permissions: ["room.messaging", "voice"] });
    const { srcdoc } = rig.container.children[0];
    assert.ok(srcdoc.includes(`content="${CLOSED_POLICY}"`));
    // A guard against the paths no policy covers runs first: after the policy, before the
    // plugin's style, markup and script (the suites in both engines show what it closes).
    const guard = srcdoc.match(/content="[^"]*"><script src="data:text\/javascript;base64,([^"]+)"><\/script><style>/);
    assert.ok(guard, srcdoc);
    const code = Buffer.from(guard[1], "base64").toString("utf8");
    for (const name of ["RTCPeerConnection", "SharedWorker", "MutationObserver"]) assert.ok(code.includes(name), name);
  });

  const styles = [
    ["p{}</style><script>x()</script>", "p{}><script>x()</script>"],
    ["</STYLE></StYlE>", ">>"],
    ["</st</styleyle>", ">"],
    ["<</st</st</styleyleyle/style>", ">"],
    ["</styl e></style", "</styl e>"],
    ["a</style", "a"],
    ["<\\/style> &lt;/style> </ style>", "<\\/style> &lt;/style> </ style>"],
  ];
  test("every </style is removed from the style text until none is left, in any letter case", async (t) => {
    for (const [style, kept] of styles) {
      const rig = rigFor(t);
      await rig.open({}, { mode: "create" }, { style, html: "</style><b>kept</b>" });
      const srcdoc = rig.container.children[0].srcdoc;
      assert.ok(srcdoc.includes(`<style>${kept}</style><body><main></style><b>kept</b></main>`), style);
    }
  });

  // [markup, what the document of a plugin without "network" holds]
  const s = "&#115;";
  const declared = [
    // Never named: kept byte for byte.
    ['<template shadowmode="closed"><p title="shadow-root">shadow root</p></template>\r\n<b>&#115;</b>', null],
    ['<div><template shadowrootmode="closed"><iframe srcdoc="x"></iframe></template></div>', `<div><template ${s}hadowrootmode="closed"><iframe srcdoc="x"></iframe></template></div>`],
    // In a template's content, in another root's, in any letter case, the old name and the rest
    // of the family.
    [
      '<template><div><template SHADOWROOTMODE=closed ShadowRootClonable><p><template shadowroot="open"></template></p></template></div></template>',
      `<template><div><template &#83;HADOWROOTMODE=closed &#83;hadowRootClonable><p><template ${s}hadowroot="open"></template></p></template></div></template>`,
    ],
    [
      "<template\tshadowrootdelegatesfocus/shadowrootserializable shadowrootcustomelementregistry shadowrootmode>",
      `<template\t${s}hadowrootdelegatesfocus/${s}hadowrootserializable ${s}hadowrootcustomelementregistry ${s}hadowrootmode>`,
    ],
    // Wherever a name can start (after a quoted value, too); text and values read the same.
    ['<template a="x"shadowrootmode="closed" b=\'y\'shadowRootMode=closed>', `<template a="x"${s}hadowrootmode="closed" b='y'${s}hadowRootMode=closed>`],
    ['<p title="no shadowroot here">theShadowRootshadowroot</p>', `<p title="no ${s}hadowroot here">the&#83;hadowRoot${s}hadowroot</p>`],
    // Style text to a parse without scripts, a template to the frame.
    ["<noscript><style></noscript><template shadowrootmode=closed>", `<noscript><style></noscript><template ${s}hadowrootmode=closed>`],
  ];
  test("the markup of a plugin without network declares no shadow root; with network it is kept", async (t) => {
    for (const [html, kept] of declared) {
      for (const permissions of [[], ["network"]]) {
        const rig = rigFor(t);
        await rig.open({ permissions }, { mode: "create" }, { html });
        const { srcdoc } = rig.container.children[0];
        const expected = permissions.length === 0 && kept !== null ? kept : html;
        assert.ok(srcdoc.includes(`<body><main>${expected}</main><script type="module"`), `${permissions}: ${html}`);
        if (permissions.length === 0) assert.doesNotMatch(srcdoc, /shadowroot/i);
      }
    }
  });

  test("removing one </style never leaves a new one behind", async (t) => {
    const rig = rigFor(t);
    // Every removal joins the pieces around it into the next one: nested 2000 deep.
    const style = "</st".repeat(2000) + "</style" + "yle".repeat(2000) + "end";
    await rig.open({}, { mode: "create" }, { style });
    const srcdoc = rig.container.children[0].srcdoc;
    assert.ok(srcdoc.includes("<style>end</style>"));
  });
});

describe("handshake", () => {
  test("only the first vexa:ready from the frame is answered, with the bootstrap and the port", async (t) => {
    const rig = rigFor(t, { storage: { "vexa.nickname": '"小维"' }, settings: { sound: false } });
    rig.confirm();
    const plugin = await rig.open(
      { permissions: ["storage.private"], native: { playerCommand: "storage.private" } },
      { mode: "join", room: { roomId: ROOM }, password: "" },
      { assets: { "assets/cover.svg": "data:," }, rules: null },
    );
    const frameWindow = plugin.frame.contentWindow;
    plugin.post({ type: "vexa:ready" }, {});
    plugin.post({ type: "vexa:other" });
    plugin.post("vexa:ready");
    assert.deepEqual(frameWindow.posted, []);
    const bootstrap = await plugin.ready();
    plugin.post({ type: "vexa:ready" });
    assert.equal(frameWindow.posted.length, 1);
    const [{ message, origin, transfer }] = frameWindow.posted;
    assert.equal(message.type, "vexa:init");
    assert.equal(origin, "*");
    assert.equal(transfer.length, 1);
    const record = rig.runtime.active.record;
    assert.deepEqual(Object.keys(bootstrap), [
      "manifest", "binding", "platform", "hostProtocol", "assets", "rules", "storage", "connection", "connectionKey", "command", "settings", "nativeComponent",
    ]);
    assert.deepEqual(bootstrap.manifest, record.manifest);
    assert.deepEqual(bootstrap.binding, bindingOf(record));
    assert.equal(bootstrap.platform, "windows");
    assert.equal(bootstrap.hostProtocol, "vexa:");
    assert.deepEqual(bootstrap.assets, { "assets/cover.svg": "data:," });
    assert.equal(bootstrap.rules, null);
    assert.deepEqual(bootstrap.storage, { "vexa.nickname": "小维", "vexa.sound": false, "vexa.motion": true });
    assert.deepEqual(bootstrap.settings, { nickname: "小维", sound: false, motion: true });
    assert.equal(bootstrap.connectionKey, IDENTITY_KEY);
    assert.deepEqual(bootstrap.command, { mode: "join", room: { roomId: ROOM }, password: "" });
    assert.deepEqual(bootstrap.nativeComponent, { exports: { playerCommand: "storage.private" }, capabilities: { window: true } });
    assert.deepEqual(bootstrap.connection, {
      ready: true,
      generation: 1,
      identity: { clientId: CLIENT, capabilities: IDENTITY.capabilities, serverVersion: "t/1" },
      peers: [],
      latencies: [],
      quality: [],
    });
    assert.doesNotMatch(JSON.stringify(message), /secret-token/);
  });

  test("a package without assets or rules leaves them out; no component gives null", async (t) => {
    const rig = rigFor(t);
    const bootstrap = await (await rig.open()).ready();
    assert.equal(Object.hasOwn(bootstrap, "assets"), false);
    assert.equal(Object.hasOwn(bootstrap, "rules"), false);
    assert.equal(bootstrap.nativeComponent, null);
    assert.deepEqual(bootstrap.connection.identity, {}, "before any confirmation the identity is empty");
  });

  test("a frame that never says ready is closed after 15000 ms", async (t) => {
    const rig = rigFor(t);
    const plugin = await rig.open();
    rig.advance(14999);
    assert.ok(rig.runtime.active);
    rig.advance(1);
    assert.deepEqual(rig.events.slice(1), [["error", "插件启动超时"]]);
    // The close gives the plugin its dispose wait, then removes the frame.
    rig.advance(5000);
    await rig.settle();
    assert.equal(rig.runtime.active, null);
    assert.deepEqual(rig.container.children, []);
    assert.equal(plugin.frame.parent, null);
    assert.deepEqual(rig.events.at(-1), ["close"]);
    assert.equal(rig.win.localStorage.items.get("vexa.activePlugin"), "null");
    assert.deepEqual(rig.nativeCalls("extensionClose"), [[]]);
  });

  test("a plugin that said ready is not closed by the start limit", async (t) => {
    const rig = rigFor(t);
    await rig.plugin();
    rig.advance(20000);
    assert.ok(rig.runtime.active);
    assert.deepEqual(rig.events.map(([name]) => name), ["open"]);
  });
});

describe("values at open", () => {
  const openValues = async (t, { stored, storage = {}, settings, command = { mode: "create" }, id }) => {
    const items = { ...storage };
    if (stored !== undefined) items[`vexa.plugin.data.${id ?? "test.exerciser"}`] = stored;
    const rig = rigFor(t, { storage: items, settings });
    rig.confirm();
    const bootstrap = await (await rig.open(id ? { id } : {}, command)).ready();
    return { rig, bootstrap };
  };

  test("stored values that are not an object start empty; preferences come from storage, settings or defaults", async (t) => {
    const cases = [
      { stored: "[1,2]", storage: {}, settings: {}, values: { "vexa.nickname": "", "vexa.sound": true, "vexa.motion": true } },
      { stored: "7", storage: {}, settings: { nickname: "设定", motion: false }, values: { "vexa.nickname": "设定", "vexa.sound": true, "vexa.motion": false } },
      { stored: "not json", storage: { "vexa.sound": "false", "vexa.motion": "" }, settings: { motion: false }, values: { "vexa.nickname": "", "vexa.sound": false, "vexa.motion": false } },
      { stored: '{"score":3,"vexa.sound":"old"}', storage: { "vexa.nickname": "null" }, settings: {}, values: { score: 3, "vexa.sound": true, "vexa.nickname": null, "vexa.motion": true } },
    ];
    for (const { stored, storage, settings, values } of cases) {
      const { rig, bootstrap } = await openValues(t, { stored, storage, settings });
      assert.deepEqual(bootstrap.storage, values, stored);
      // Preference copies live in memory only; the stored text is not rewritten at open.
      assert.equal(rig.win.localStorage.items.get("vexa.plugin.data.test.exerciser"), stored);
    }
  });

  test("old values of the plugin are migrated and stored before the preference copies", async (t) => {
    const { rig, bootstrap } = await openValues(t, { id: "official.miner", stored: '{"a":1}', storage: { "vexa.miner.save": '{"depth":2}' } });
    assert.deepEqual(JSON.parse(rig.win.localStorage.items.get("vexa.plugin.data.official.miner")), { a: 1, "vexa.miner.save": { depth: 2 } });
    assert.deepEqual(bootstrap.storage["vexa.miner.save"], { depth: 2 });
  });

  const roomRecord = (plugin) => JSON.stringify({
    [`vexa.active.${IDENTITY_KEY}`]: { room: { roomId: ROOM, hostId: HOST, plugin } },
    "vexa.active.vexa.identity.TCP://elsewhere:1": { room: {} },
    kept: 1,
  });

  test("recover restores the room of a matching record; create and join drop every room record", async (t) => {
    const same = bindingOf(release());
    const cases = [
      { command: { mode: "recover" }, plugin: same, roomId: ROOM, hostId: HOST, records: 2 },
      { command: { mode: "recover" }, plugin: { ...same, protocol: "exerciser/2" }, roomId: null, hostId: null, records: 2 },
      { command: { mode: "recover" }, plugin: { ...same, release: "8".repeat(64) }, roomId: null, hostId: null, records: 2 },
      { command: { mode: "create" }, plugin: same, roomId: null, hostId: null, records: 0 },
      { command: { mode: "join" }, plugin: same, roomId: null, hostId: null, records: 0 },
    ];
    for (const { command, plugin, roomId, hostId, records } of cases) {
      const { rig, bootstrap } = await openValues(t, { stored: roomRecord(plugin), command });
      const { active } = rig.runtime;
      assert.deepEqual([active.roomId, active.hostId], [roomId, hostId], JSON.stringify(command));
      assert.equal(Object.keys(bootstrap.storage).filter((key) => key.startsWith("vexa.active.")).length, records);
      assert.equal(bootstrap.storage.kept, 1);
    }
  });
});

describe("life cycle", () => {
  test("a second open while one is active or opening is refused", async (t) => {
    const rig = rigFor(t);
    await rig.open();
    await assert.rejects(rig.runtime.open({ record: release(), payload: {} }, { mode: "create" }), { message: "请先退出当前插件" });
    assert.equal(rig.win.document.frames.length, 1);

    const other = rigFor(t);
    const activation = deferred();
    other.host.replies.extensionActivate = () => activation.promise;
    const first = other.open({ native: {} });
    await other.settle();
    assert.ok(other.runtime.opening);
    await assert.rejects(other.runtime.open({ record: release(), payload: {} }, { mode: "create" }), { message: "请先退出当前插件" });
    activation.resolve({ ready: true, session: "9" });
    await first;
    assert.equal(other.runtime.active.componentSession, "9");
    assert.equal(other.runtime.opening, null);
  });

  test("the component starts with the release's descriptor unchanged; a text answer is parsed", async (t) => {
    const rig = rigFor(t, { replies: { extensionActivate: JSON.stringify({ ready: true, session: "42" }) } });
    await rig.open({ native: { play: "media" }, permissions: ["media"] });
    const descriptor = rig.runtime.active.record.artifacts.windows.native;
    assert.deepEqual(rig.nativeCalls("extensionActivate"), [[JSON.stringify(descriptor)]]);
    assert.equal(rig.runtime.active.componentSession, "42");
  });

  test("a failed activation fails the open and shows nothing", async (t) => {
    const rig = rigFor(t, { failures: { extensionActivate: "原生组件未安装或文件损坏，请重新安装插件" } });
    await assert.rejects(rig.open({ native: {} }), { message: "原生组件未安装或文件损坏，请重新安装插件" });
    assert.equal(rig.runtime.active, undefined);
    assert.equal(rig.runtime.opening, null);
    assert.deepEqual(rig.container.children, []);
  });

  test("a close while the component starts cancels the open after closing the component", async (t) => {
    const rig = rigFor(t);
    const activation = deferred();
    rig.host.replies.extensionActivate = () => activation.promise;
    const opening = rig.open({ native: {} });
    await rig.settle();
    const closing = rig.runtime.close();
    activation.resolve({ ready: true, session: "5" });
    await assert.rejects(opening, { message: "插件启动已取消" });
    await closing;
    assert.deepEqual(rig.nativeCalls("extensionClose"), [[]]);
    assert.equal(rig.runtime.active, undefined);
    assert.deepEqual(rig.container.children, []);
    assert.deepEqual(rig.events, []);
  });

  test("close: dispose, the plugin's last requests, the room left, then every clean-up step", async (t) => {
    const rig = rigFor(t);
    rig.confirm();
    const plugin = await rig.plugin({ permissions: ["storage.private"] }, { mode: "recover" });
    const { active } = rig.runtime;
    active.roomId = ROOM;
    const closing = rig.runtime.close();
    const again = rig.runtime.close();
    await plugin.until(() => plugin.named("dispose").length > 0);
    assert.deepEqual(plugin.named("dispose"), [{ event: "dispose" }]);
    // Still served while disposing.
    assert.equal(await plugin.call("storage.set", "last", 1), true);
    assert.equal(rig.requests(104).length, 0);
    await plugin.call("plugin.disposed");
    assert.deepEqual(body(await rig.pendingRequest(104)), { roomId: ROOM }, "the bound room is left");
    assert.ok(rig.runtime.active, "nothing is cleaned before the leave ends");
    await rig.answer(104);
    await Promise.all([closing, again]);
    assert.equal(active.closed, true);
    assert.equal(rig.runtime.active, null);
    assert.deepEqual(rig.container.children, []);
    assert.deepEqual(rig.nativeCalls("closePeers"), [[]]);
    assert.deepEqual(rig.nativeCalls("extensionClose"), [[]]);
    assert.deepEqual(rig.events.filter(([name]) => name === "close"), [["close"]]);
    assert.equal(rig.win.localStorage.items.get("vexa.activePlugin"), "null");
    // The handshake listener is gone with it.
    plugin.post({ type: "vexa:ready" });
    assert.equal(plugin.frame.contentWindow, null);
  });

  test("a plugin that never answers dispose is removed after 5000 ms; a failed leave is ignored", async (t) => {
    const rig = rigFor(t);
    rig.confirm();
    await rig.plugin();
    rig.runtime.active.roomId = ROOM;
    rig.host.failures.extensionClose = "组件关闭失败";
    const closing = rig.runtime.close();
    rig.advance(4999);
    await rig.settle();
    assert.equal(rig.requests(104).length, 0);
    rig.advance(1);
    await rig.pendingRequest(104);
    await rig.answer(104, {}, { ok: 0, error: "ROOM_NOT_FOUND" });
    await closing;
    assert.equal(rig.runtime.active, null);
  });
});

describe("events toward the plugin", () => {
  test("native events: other sessions dropped, a failure of the active one closes the plugin", async (t) => {
    const rig = rigFor(t, { replies: { extensionActivate: { ready: true, session: "11" } } });
    const plugin = await rig.plugin({ native: {} });
    const cases = [
      [{ type: "udpLocal", candidates: [] }, true],
      [{ type: "tick", componentSession: "11" }, true],
      [{ type: "tick", componentSession: "" }, true],
      [{ type: "tick", componentSession: "10" }, false],
      [{ type: "nativeFailure", componentSession: "10", message: "旧组件" }, false],
    ];
    for (const [value] of cases) rig.host.emit(value);
    rig.runtime.emit("back");
    await plugin.until(() => plugin.events.length === 4);
    assert.deepEqual(plugin.events, [
      ...cases.filter(([, delivered]) => delivered).map(([value]) => ({ event: "native", value })),
      { event: "back" },
    ]);
    assert.equal(rig.events.length, 1, "no error for another session's failure");

    rig.host.emit({ type: "nativeFailure", componentSession: "11", message: "原生组件已退出，请离开后重新进入插件" });
    assert.deepEqual(rig.events.at(-1), ["error", "原生组件已退出，请离开后重新进入插件"]);
    await plugin.until(() => plugin.named("dispose").length > 0);
    assert.equal(plugin.named("native").length, 3, "the failure itself is not forwarded");
    rig.advance(5000);
    await rig.settle();
    assert.equal(rig.runtime.active, null);
  });

  test("a failure without a message shows the default text", async (t) => {
    const rig = rigFor(t);
    await rig.plugin();
    rig.runtime.emit("native", { type: "nativeFailure" });
    assert.deepEqual(rig.events.at(-1), ["error", "原生组件已停止"]);
  });

  test("background and a connection that is not ready stop the microphone and are still delivered", async (t) => {
    for (const [event, value, stops] of [
      ["native", { type: "background" }, true],
      ["connection", { ready: false, status: "已断开连接" }, true],
      ["connection", { ready: true, resumed: true }, false],
      ["native", { type: "foreground" }, false],
    ]) {
      const rig = rigFor(t);
      const plugin = await rig.plugin();
      const generation = rig.runtime.active.microphone.generation;
      rig.runtime.emit(event, value);
      assert.equal(rig.runtime.active.microphone.generation, generation + (stops ? 1 : 0), JSON.stringify(value));
      await plugin.until(() => plugin.events.length === 1);
      assert.deepEqual(plugin.events, [{ event, value }]);
    }
  });

  test("nothing reaches a plugin that is no longer active", async (t) => {
    const rig = rigFor(t);
    const plugin = await rig.plugin();
    await finishClose(rig, plugin);
    const before = plugin.events.length;
    rig.runtime.emit("status", "x");
    rig.runtime.message({ kind: 64, control: { roomId: ROOM }, rawBody: new Uint8Array() });
    await rig.settle();
    assert.equal(plugin.events.length, before);
  });
});

describe("connection snapshot", () => {
  test("copies the client's state and never its token", async (t) => {
    const rig = rigFor(t);
    rig.confirm();
    rig.client.peerReady.add(HOST);
    rig.client.peerLatency.set(HOST, 12);
    rig.client.peerQuality.set(HOST, { peerId: HOST, ready: true, receivedAt: 5 });
    const snapshot = rig.runtime.connection();
    assert.deepEqual(snapshot, {
      ready: true,
      generation: 1,
      identity: { clientId: CLIENT, capabilities: IDENTITY.capabilities, serverVersion: "t/1" },
      peers: [HOST],
      latencies: [[HOST, 12]],
      quality: [[HOST, { peerId: HOST, ready: true, receivedAt: 5 }]],
    });
    snapshot.peers.push("x");
    snapshot.quality[0][1].ready = false;
    assert.deepEqual([...rig.client.peerReady], [HOST]);
    assert.equal(rig.client.peerQuality.get(HOST).ready, true);
  });
});
