// The plugin runtime in Chromium with the test plugins built by the market tool: the sandbox
// table, the real frame and handshake, two users' plugins in one room on the local room server,
// and the microphone on Chromium's fake capture device.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, DESKTOP_WS, EACH_TEST, WAIT_MS, browserSuite } from "./harness.mjs";
import { startProbeServer } from "./probe-server.mjs";
import { PluginPage, RUNTIME_PAGE, runtimeWebDir, testPlugin } from "./runtime-page.mjs";
import { FOREIGN_KEYS, GUARD_ATTACKS, runGuardAttacks, runSandboxTable } from "./sandbox-table.mjs";

let web;
const suite = browserSuite({
  server: async () => {
    web = await runtimeWebDir();
    return { webDir: web.dir };
  },
  chromium: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"],
});
let probes;
before(async () => (probes = await startProbeServer()));
after(async () => {
  await probes?.close();
  await web?.remove();
});

const platformOf = (host) => (host.native ? "windows" : "web");

// A user whose page holds nothing but a mounted runtime; `storage` is stored before it starts.
async function pluginUser(host, { storage = {}, name = host.name } = {}) {
  const user = await suite.open(host, { path: RUNTIME_PAGE });
  const dialogs = [];
  user.page.on("dialog", (dialog) => {
    dialogs.push(dialog.type());
    dialog.dismiss().catch(() => {});
  });
  await user.page.evaluate((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
    document.cookie = "vexa-probe=page";
  }, storage);
  const page = PluginPage.chromium(name, user.page);
  await page.start();
  return { user, page, dialogs };
}

// The names a plain sandboxed frame's window holds on the runtime page, in a browser context the
// test has added nothing to.
async function plainFrameGlobals() {
  const context = await suite.browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${suite.server.ports.http}${RUNTIME_PAGE}`);
    return await page.evaluate(
      () =>
        new Promise((resolve) => {
          const frame = document.createElement("iframe");
          frame.sandbox = "allow-scripts";
          const code = 'parent.postMessage(Object.getOwnPropertyNames(globalThis), "*")';
          frame.srcdoc = `<script src="data:text/javascript,${encodeURIComponent(code)}"></scr` + "ipt>";
          addEventListener("message", ({ source, data }) => source === frame.contentWindow && resolve(data));
          document.body.append(frame);
        }),
    );
  } finally {
    await context.close();
  }
}

describe("plugin runtime in Chromium", () => {
  let runs = 0;
  let referenceGlobals;
  before(async () => (referenceGlobals = await plainFrameGlobals()));
  for (const host of [DESKTOP_TCP, BROWSER]) {
    for (const network of [false, true]) {
      test(`${host.name}: a plugin ${network ? "with" : "without"} network stays in its sandbox`, EACH_TEST, async () => {
        const { user, page, dialogs } = await pluginUser(host, { storage: FOREIGN_KEYS });
        const run = `run${(runs += 1)}`;
        const pageAddress = user.page.url();
        await runSandboxTable({ page, platform: platformOf(host), engine: "chromium", network, probes, run, pageAddress, referenceGlobals });
        assert.deepEqual(dialogs, [], "no dialog was shown");
      });
    }
  }

  for (const [n, group] of Object.keys(GUARD_ATTACKS).entries()) {
    // A shadow chain deeper than the engine's recursion takes a while to build, one level a turn.
    const limits = group === "deep shadow trees" ? { timeout: 5 * 60 * 1000 } : EACH_TEST;
    test(`attacks on the guard of a plugin without network: ${group}`, limits, async () => {
      const { page } = await pluginUser(DESKTOP_TCP);
      await runGuardAttacks({ page, platform: "windows", probes, run: `chromium-guard${n}`, group });
    });
  }

  test("the frame as written: attributes, the document, the style that cannot end early, the handshake", EACH_TEST, async () => {
    const { user, page } = await pluginUser(DESKTOP_TCP);
    const installed = await testPlugin("api-exerciser", "windows");
    installed.payload.style = "p{color:red}</sty</stylele><i>";
    // Without "network" the markup declares no shadow root; what it says reads the same.
    installed.payload.html += '<p id="named" title="a ShadowRoot">"shadowroot"</p><div id="host"><template shadowrootmode="open"><b>in</b></template></div>';
    const { bootstrap } = await page.open(installed);
    assert.deepEqual(bootstrap.binding, {
      id: "test.api-exerciser", version: "1.0.0", release: installed.record.release, protocol: "test.api-exerciser/1",
    });
    assert.deepEqual([bootstrap.platform, bootstrap.hostProtocol], ["windows", "http:"]);
    const frame = await user.page.evaluate(() => {
      const element = document.getElementById("plugin-frame");
      return {
        count: document.getElementById("plugin-container").children.length,
        title: element.title,
        sandbox: element.getAttribute("sandbox"),
        allow: element.getAttribute("allow"),
        fullscreen: element.allowFullscreen,
        activePlugin: localStorage.getItem("vexa.activePlugin"),
      };
    });
    assert.deepEqual(frame, {
      count: 1,
      title: "接口练习插件",
      sandbox: "allow-scripts allow-forms allow-orientation-lock",
      allow: "fullscreen *; autoplay *; screen-wake-lock *",
      fullscreen: true,
      activePlugin: JSON.stringify({ id: "test.api-exerciser", release: installed.record.release }),
    });
    const inside = await user.page.frameLocator("#plugin-frame").locator("body").evaluate((body) => ({
      status: body.querySelector("#status")?.textContent,
      italic: body.querySelectorAll("i").length,
      styles: [...document.querySelectorAll("style")].map((style) => style.textContent),
      named: [body.querySelector("#named").title, body.querySelector("#named").textContent],
      host: [body.querySelector("#host").shadowRoot, body.querySelector("#host > template").content.textContent],
    }));
    assert.deepEqual(inside, {
      status: "已连接", italic: 0, styles: ["p{color:red}><i>"], named: ["a ShadowRoot", '"shadowroot"'], host: [null, "in"],
    });
  });

  test("close: the plugin disposes, the frame goes and the activity record is cleared", EACH_TEST, async () => {
    const { user, page } = await pluginUser(DESKTOP_TCP);
    await page.open(await testPlugin("api-exerciser", "windows"));
    const from = await page.mark();
    await page.evaluate(() => vexaTest.runtime.close());
    await page.find({ event: { event: "dispose" } }, from);
    const closed = await user.page.evaluate(() => ({
      frames: document.querySelectorAll("iframe").length,
      active: vexaTest.runtime.active,
      record: localStorage.getItem("vexa.activePlugin"),
      events: vexaTest.events.map((event) => event.name),
    }));
    assert.deepEqual(closed, { frames: 0, active: null, record: "null", events: ["open", "close"] });
    const calls = (await user.desktop.calls()).map(([name]) => name);
    assert.ok(calls.includes("extensionClose") && calls.includes("closePeers"), calls.join());
  });

  for (const [hostOf, guestOf] of [[DESKTOP_TCP, BROWSER], [BROWSER, DESKTOP_WS]]) {
    test(`${hostOf.name} hosts, ${guestOf.name} joins: plugins create, apply, grant, sync and talk`, EACH_TEST, async () => {
      const alice = await pluginUser(hostOf, { name: "alice" });
      const bob = await pluginUser(guestOf, { name: "bob" });
      await alice.page.open(await testPlugin("api-exerciser", platformOf(hostOf)));
      await bob.page.open(await testPlugin("api-exerciser", platformOf(guestOf)), { mode: "join", room: {}, password: "" });
      for (const { page } of [alice, bob]) {
        await page.value("connect");
        await page.event("connection", 0, { ready: true });
      }
      const { binding } = (await alice.page.report("bootstrap")).bootstrap;
      const [aliceId, bobId] = await Promise.all([alice, bob].map(({ page }) => page.evaluate(() => vexaTest.client.identity.clientId)));

      const room = await alice.page.value("room.create", { name: "周五", locked: false });
      assert.equal(room.hostId, aliceId);
      const listed = (await bob.page.value("room.list")).find((r) => r.roomId === room.roomId);
      assert.deepEqual(JSON.parse(listed.metadata), { ...binding, targets: ["web", "android", "windows"] });

      // Bob applies; Alice's page holds the application for her plugin, which grants it.
      const aliceFrom = await alice.page.mark();
      const joined = bob.page.value("room.join", room.roomId, { password: "", nickname: "Bob" });
      const application = await alice.page.event("message", aliceFrom, { kind: 16 });
      assert.equal(application.control.from, bobId);
      assert.deepEqual(JSON.parse(application.body).plugin, binding);
      const decision = { allowed: true, room: { plugin: binding }, seat: 2 };
      assert.equal(await alice.page.value("room.reply", application.control.requestId, decision), true);
      assert.deepEqual(JSON.parse((await joined).body), decision);
      const synced = await alice.page.value("room.sync", room.roomId, {});
      assert.deepEqual(synced.members.map((m) => m.clientId).sort(), [aliceId, bobId].sort());

      // Relayed both ways, and broadcast.
      const bobFrom = await bob.page.mark();
      assert.equal(await alice.page.value("room.send", room.roomId, bobId, { game: "move" }, { square: "e4" }), true);
      const toBob = await bob.page.event("message", bobFrom, { kind: 64 });
      assert.deepEqual([toBob.control.from, toBob.control.game, toBob.body, toBob.path], [aliceId, "move", '{"square":"e4"}', "relay"]);
      const back = await alice.page.mark();
      assert.equal(await bob.page.value("room.send", room.roomId, aliceId, {}, { square: "e5" }), true);
      assert.equal((await alice.page.event("message", back, { kind: 64 })).body, '{"square":"e5"}');
      assert.equal(await alice.page.value("room.broadcast", room.roomId, null, {}, { tick: 1 }), true);
      assert.equal((await bob.page.event("message", bobFrom, { kind: 64, body: '{"tick":1}' })).control.from, aliceId);

      // Bob leaves; once Alice's plugin syncs, her page refuses to address him.
      await bob.page.value("room.leave", room.roomId);
      const left = await alice.page.value("room.sync", room.roomId, {});
      assert.deepEqual(left.members.map((m) => m.clientId), [aliceId]);
      assert.equal((await alice.page.call("room.send", room.roomId, bobId, {}, {})).error.message, "接收者尚未获准");
    });
  }

  test("the duet plugin by hand: a refused join, messages, a direct send without a direct path, the component and the save", EACH_TEST, async () => {
    // The fake desktop starts no component: any bytes stand for it.
    const installed = await testPlugin("duet", "windows", undefined, { "test.duet/windows": Buffer.from("component") });
    const alice = await pluginUser(DESKTOP_TCP, { name: "alice", storage: { "vexa.nickname": "小明" } });
    const bob = await pluginUser(DESKTOP_TCP, { name: "bob", storage: { "vexa.nickname": "小红" } });
    const frames = {};
    for (const [name, { user }] of Object.entries({ alice, bob })) {
      await user.page.evaluate(() => vexaTest.client.connect());
      await user.page.waitForFunction(() => vexaTest.client.ready, null, { timeout: WAIT_MS });
      frames[name] = user.page.frameLocator("#plugin-frame");
    }
    const open = (user, command) => user.page.evaluate(([plugin, order]) => vexaTest.runtime.open(plugin, order), [installed, command]);
    const shows = (frame, selector, text) => frame.locator(selector, { hasText: text }).first().waitFor({ timeout: WAIT_MS });

    await open(alice.user, { mode: "create", name: "周末局", capacity: 2, password: "1234", continueSave: false });
    await shows(frames.alice, "#state", "房间“周末局”已创建，等待另一位玩家加入（凭密码）");
    const { roomId } = await alice.user.page.evaluate(() => JSON.parse(localStorage.getItem("vexa.plugin.data.test.duet")).e2e);
    const room = { roomId, name: "周末局", game: "duet" };

    await open(bob.user, { mode: "join", room, password: "0000" });
    await shows(frames.bob, "#state", "加入被拒绝：密码错误。请返回大厅重试");
    await shows(frames.alice, "#log .log-note", "拒绝了“小红”的加入：密码错误");
    await bob.user.page.evaluate(() => vexaTest.runtime.close());
    await open(bob.user, { mode: "join", room, password: "1234" });
    await shows(frames.bob, "#state", "正在联机：你已加入房间，对方是“小明”");
    await shows(frames.alice, "#state", "正在联机：你是房主，对方是“小红”");

    await frames.bob.locator("#message").fill("你好");
    await frames.bob.locator("#send-relay").click();
    await shows(frames.bob, "#log .log-out", "经服务器我你好");
    await shows(frames.alice, "#log .log-in", "经服务器小红你好");
    await frames.alice.locator("#message").fill("走直连");
    await frames.alice.locator("#send-direct").click();
    await shows(frames.alice, "#log .log-failed", "直连我走直连未送出：直连尚未就绪");
    await shows(frames.alice, "#direct", "发 0 / 收 0");
    await shows(frames.alice, "#relay", "发 0 / 收 1");

    await alice.user.page.evaluate(() => {
      window.RedoviZaza.fake.replies.extensionCall = (text) => {
        const { args, scope } = JSON.parse(text);
        return { args, id: 1, scope };
      };
    });
    await frames.alice.locator("#native-call").click();
    await shows(frames.alice, "#native", "组件答回：“你好，组件”（房间中 2 人）");

    await frames.alice.locator("#save-text").fill("第 3 关");
    await frames.alice.locator("#save-write").click();
    await shows(frames.alice, "#save", "已写入：“第 3 关”");
    await frames.alice.locator("#save-text").fill("");
    await frames.alice.locator("#save-read").click();
    await shows(frames.alice, "#save", "读取结果：“第 3 关”");
  });

  test("the microphone on a fake device: 20 ms frames of 320 samples, tokens and one stop notice", EACH_TEST, async () => {
    const { user, page } = await pluginUser(BROWSER);
    await page.open(await testPlugin("api-exerciser", "web"));
    // Capture needs a room.
    await page.value("connect");
    await page.event("connection", 0, { ready: true });
    await page.value("room.create", { name: "开麦" });
    assert.deepEqual(await page.call("microphone.start", "first"), { value: true });
    await page.audio({ frames: 5 });
    assert.deepEqual(await page.call("microphone.start", "second"), { value: true });
    const audio = await page.audio({ frames: 60 });
    const runs = audio.runs.map((run) => run.generation);
    assert.deepEqual(runs, ["first", "second"], "no frame of the first start after the second");
    const last = audio.runs.at(-1);
    assert.deepEqual(last.sizes, [320]);
    // Every step between frames is a whole number of 20 ms frames (one, unless a late frame was dropped).
    assert.equal(last.irregular, 0);
    assert.ok(last.steps[1] > 0, JSON.stringify(last.steps));

    // The device goes away: one notice, then nothing.
    await user.page.evaluate(() => vexaTest.runtime.active.microphone.media.getTracks()[0].dispatchEvent(new Event("ended")));
    const stopped = await page.audio({ stopped: 1 });
    assert.equal(stopped.stopped, 1);
    assert.equal(await user.page.evaluate(() => vexaTest.runtime.active.microphone.media), null);
  });
});
