// The page shell around the lobby, in Chromium against the local room server and the test market:
// preferences seeded at start, toasts, the back and disconnect hooks the hosts call, host events,
// the room list's own rules, failures shown as the host's text, and the start on Android.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, EACH_TEST } from "./harness.mjs";
import { LOBBY_WAIT_MS, Lobby, lobbySuite } from "./lobby-page.mjs";

const lobbies = lobbySuite();
const open = (host, options) => lobbies.open(host, options);
const GAME = "房间测试游戏";

async function createRoom(lobby, name) {
  await lobby.openCreate(GAME);
  await lobby.page.fill("#room-name", name);
  await lobby.click("#create-submit");
  await lobby.untilMode(true);
  await lobby.untilPluginState("房主");
}

const stored = (lobby) =>
  lobby.page.evaluate(() => Object.fromEntries(["nickname", "sound", "motion"].map((k) => [k, localStorage.getItem(`vexa.${k}`)])));

// The calls of one host method so far, as [name, ...arguments].
const hostCalls = async (lobby, name) => (await lobby.user.desktop.calls()).filter(([method]) => method === name);

describe("lobby: page shell", () => {
  test("preferences are seeded from the host once and never overwritten", EACH_TEST, async () => {
    // The browser has no host settings: the defaults.
    const browser = await open(BROWSER);
    assert.deepEqual(await stored(browser), { nickname: '""', sound: "true", motion: "true" });

    const desktop = await open(DESKTOP_TCP, { ready: false, settings: { nickname: "老朋友", sound: true, motion: false } });
    await desktop.page.evaluate(() => localStorage.setItem("vexa.sound", "false"));
    await desktop.page.reload();
    await desktop.ready();
    // Only absent keys are seeded: the stored false stays although the host says true.
    assert.deepEqual(await stored(desktop), { nickname: '"老朋友"', sound: "false", motion: "false" });
  });

  test("a newer toast replaces the shown one and stays 5500 ms from its own start", EACH_TEST, async () => {
    const lobby = await open(BROWSER, { clock: true });
    await lobby.click("#settings-open");
    await lobby.page.fill("#market-url", "ftp://market.example/");
    await lobby.click("#settings-form button.primary");
    await lobby.toast("市场地址无效");
    await lobby.page.clock.runFor(3000);
    await lobby.page.fill("#market-url", "http://127.0.0.1:1/?query");
    await lobby.click("#settings-form button.primary");
    await lobby.toast("市场地址无效");
    await lobby.page.fill("#nickname", "x");
    await lobby.page.fill("#market-url", `http://127.0.0.1:${lobbies.suite.server.ports.http}/plugins/`);
    await lobby.click("#settings-form button.primary");
    await lobby.toast("设置已保存");
    await lobby.page.clock.runFor(5499);
    assert.equal(await lobby.visible("#toast"), true);
    await lobby.page.clock.runFor(1);
    await lobby.until(() => document.getElementById("toast").hidden, null, "toast hidden");
  });

  test("the back hook: a dialog first, then the plugin, then the host's exit", EACH_TEST, async () => {
    const lobby = await open(DESKTOP_TCP);
    // A dialog is closed, and the lobby stays.
    await lobby.click("#settings-open");
    await lobby.page.evaluate(() => window.vexaBack());
    await lobby.until(() => !document.getElementById("settings-dialog").open, null, "settings closed");
    assert.deepEqual(await hostCalls(lobby, "exitApp"), []);

    // A confirmation answers false to Escape, to "取消" and to the back hook alike.
    await lobby.install(GAME);
    const uninstall = lobby.card("#installed", GAME).locator("button.quiet-button");
    for (const answer of ["Escape", "取消", "back"]) {
      await uninstall.click();
      await lobby.until(() => document.getElementById("action-dialog").open, null, "confirmation");
      if (answer === "Escape") await lobby.page.keyboard.press("Escape");
      else if (answer === "取消") await lobby.click("#action-dialog .dialog-close");
      else await lobby.page.evaluate(() => window.vexaBack());
      await lobby.until(() => !document.getElementById("action-dialog").open, null, `closed by ${answer}`);
      assert.equal(await lobby.card("#installed", GAME).count(), 1, answer);
    }

    // With a plugin open and no dialog, the plugin gets "back".
    await createRoom(lobby, "返回键");
    await lobby.page.evaluate(() => window.vexaBack());
    assert.equal(await lobby.untilPluginState("· 返回"), "房主 返回键 · 返回");
    // The leave dialog closes on the back hook while no leave runs.
    await lobby.click("#close-plugin");
    await lobby.until(() => document.getElementById("leave-dialog").open, null, "leave dialog");
    await lobby.page.evaluate(() => window.vexaBack());
    await lobby.until(() => !document.getElementById("leave-dialog").open, null, "leave dialog closed by back");
    assert.equal(await lobby.inPluginMode(), true);
    await lobby.leave();

    // At the lobby with no dialog, the host's exit.
    await lobby.page.evaluate(() => window.vexaBack());
    await lobby.until(() => RedoviZaza.fake.calls.some(([m]) => m === "exitApp"), null, "exitApp");
  });

  test("the create dialog refuses to close while its submission runs", EACH_TEST, async () => {
    const lobby = await open(BROWSER);
    await lobby.install(GAME);
    await lobby.openCreate(GAME);
    // The submission waits for the market, which the test holds back.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await lobby.page.route("**/plugins/catalog.json", async (route) => {
      await held;
      await route.continue();
    });
    await lobby.click("#create-submit");
    await lobby.until(() => document.getElementById("create-submit").disabled, null, "submitting");
    assert.equal(await lobby.page.locator("#create-dialog .dialog-close").isDisabled(), true);
    await lobby.page.evaluate(() => window.vexaBack());
    await lobby.page.keyboard.press("Escape");
    assert.equal(await lobby.page.evaluate(() => document.getElementById("create-dialog").open), true);
    release();
    await lobby.untilMode(true);
    assert.equal(await lobby.page.evaluate(() => document.getElementById("create-dialog").open), false);
    await lobby.page.unroute("**/plugins/catalog.json");
    await lobby.leave();
  });

  test("the disconnect hook closes the plugin, leaves its room and disconnects for good", EACH_TEST, async () => {
    const from = lobbies.suite.server.view.mark();
    const lobby = await open(DESKTOP_TCP);
    await lobby.install(GAME);
    await createRoom(lobby, "关窗");
    const [room] = lobbies.suite.server.snapshot().rooms.filter((r) => r.name === "关窗");
    await lobby.page.evaluate(() => window.vexaDisconnect());
    assert.equal(await lobby.inPluginMode(), false);
    await lobbies.suite.server.view.waitFor({ event: "room", action: "dissolved", roomId: room.roomId }, { from, timeoutMs: LOBBY_WAIT_MS });
    assert.equal(await lobby.text("#status"), "已断开连接");
    assert.equal(await lobby.page.evaluate(() => localStorage.getItem("vexa.activePlugin")), "null");

    // Joining needs a connection; the host's "foreground" brings it back.
    await lobby.page.evaluate(() => RedoviZaza.fake.emit({ type: "foreground" }));
    await lobby.connected();
    await createRoom(lobby, "又开了");
    await lobby.leave();
  });

  // A disconnect inside the wait for a reconnect, in the same turn as the end of the connection, so
  // that the reconnect cannot have started: by the disconnect hook, or by a settings save that
  // disconnects and is then refused by the host.
  for (const how of ["the disconnect hook", "a refused settings save"]) {
    test(`${how} inside the reconnect wait leaves the last end without the reconnect notice`, EACH_TEST, async () => {
      const lobby = await open(DESKTOP_TCP);
      await lobby.page.evaluate(async (cancel) => {
        RedoviZaza.fake.emit({ type: "closed", reason: "读取失败" });
        if (document.getElementById("status").textContent !== "读取失败；3 秒后自动重连") throw new Error("no reconnect notice");
        if (cancel === "the disconnect hook") {
          await window.vexaDisconnect();
        } else {
          RedoviZaza.fake.failures.configure = "设置保存失败";
          document.getElementById("settings-open").click();
          document.getElementById("settings-form").requestSubmit();
        }
      }, how);
      if (how !== "the disconnect hook") await lobby.toast("设置保存失败");
      assert.equal(await lobby.text("#status"), "读取失败");
    });
  }

  test("a join while disconnected, and a failed room list, show their texts", EACH_TEST, async () => {
    const lobby = await open(BROWSER);
    await lobby.page.evaluate(() => window.vexaDisconnect());
    await lobby.install(GAME);
    await lobby.card("#installed", GAME).locator("button.primary").click();
    await lobby.toast("请先连接服务器");

    const other = await open(BROWSER);
    lobbies.suite.server.setFaults({ replies: { 101: { refuse: "SERVER_BUSY" } } });
    await other.click("#refresh");
    await other.untilText("#rooms-empty", "服务器繁忙");
    assert.equal(await other.visible("#rooms-empty"), true);
  });

  test("rooms the lobby cannot offer are left out; outdated and unknown plugins say so", EACH_TEST, async () => {
    const current = lobbies.market.releases.find((r) => r.id === "test.room-game");
    const binding = (changes) => JSON.stringify({ id: current.id, version: "1.0.0", release: current.release, protocol: "p", ...changes });
    // [room name prefix, metadata, what the card's small line reads, or null when not listed]
    const ROWS = [
      ["当前", binding({}), `${GAME} · 欢迎加入`],
      ["旧版", binding({ release: "a".repeat(64) }), `${GAME} · 需房主更新并重建`],
      ["未知", binding({ id: "test.gone", release: "b".repeat(64) }), "test.gone · 欢迎加入"],
      ["无名", binding({ id: "", release: "b".repeat(64) }), "未知插件 · 欢迎加入"],
      ["非JSON", "{not json", null],
      ["空", "null", null],
      ["无ID", JSON.stringify({ release: current.release }), null],
      ["大写", binding({ release: "A".repeat(64) }), null],
      ["短", binding({ release: "c".repeat(63) }), null],
    ];
    for (const [prefix, metadata] of ROWS) lobbies.suite.server.command({ cmd: "seedRooms", count: 1, namePrefix: prefix, metadata });
    const lobby = await open(BROWSER);
    await lobby.click("#refresh");
    await lobby.roomCard("当前1").waitFor({ timeout: LOBBY_WAIT_MS });
    for (const [prefix, , line] of ROWS) {
      const card = lobby.roomCard(`${prefix}1`);
      if (line === null) {
        assert.equal(await card.count(), 0, prefix);
        continue;
      }
      assert.equal(await card.locator("small").textContent(), line, prefix);
    }
    const outdated = lobby.roomCard("旧版1");
    assert.equal(await outdated.locator(".join-room").textContent(), "需更新");
    assert.equal(await outdated.getAttribute("title"), "该房间使用旧版插件，请房主升级插件并重新创建房间。");
    await outdated.click();
    await lobby.toast("该房间使用旧版或已下架插件，请房主升级插件并重新创建房间。");
    await lobby.roomCard("未知1").click();
    await lobby.toast("该房间使用旧版或已下架插件，请房主升级插件并重新创建房间。");
  });

  test("a failed install shows the host's own text, in the toast and in the download box", EACH_TEST, async () => {
    const lobby = await open(DESKTOP_TCP);
    await lobby.page.evaluate(() => {
      RedoviZaza.fake.replies.marketDownload = () => Promise.reject("插件下载连接失败，重试可继续");
    });
    await lobby.openMarket();
    await lobby.card("#market-list", GAME).locator("button").click();
    await lobby.toast("插件下载连接失败，重试可继续");
    assert.equal(await lobby.text("#download-name"), `${GAME} · 下载未完成`);
    assert.equal(await lobby.text("#download-detail"), "插件下载连接失败，重试可继续");
    assert.equal(await lobby.page.locator("#download-progress").getAttribute("class"), "download-progress download-error");
    // Shown above the market dialog; dismissed once the dialog is closed.
    assert.equal(await lobby.page.evaluate(() => document.getElementById("download-progress").matches(":popover-open")), true);
    await lobby.closeDialog("market-dialog");
    await lobby.click("#download-dismiss");
    assert.equal(await lobby.visible("#download-progress"), false);
  });
});

// The Android host: the page waits for the bridge's settings before anything responds.
describe("lobby on the Android host", () => {
  test("nothing responds until ready has settled", EACH_TEST, async () => {
    const context = await lobbies.suite.browser.newContext();
    try {
      await context.route("**/plugin-trust.json", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(lobbies.market.trust) }));
      const page = await context.newPage();
      await page.addInitScript(() => {
        window.bridgeRequests = [];
        window.VexaBridge = { onmessage: null, postMessage: (text) => window.bridgeRequests.push(JSON.parse(text)) };
      });
      await page.goto(`http://127.0.0.1:${lobbies.suite.server.ports.http}/`);
      const lobby = new Lobby({ page, host: { name: "android" } });
      await lobby.until(() => window.bridgeRequests.length === 1, null, "settings request");
      await page.click("#settings-open");
      assert.equal(await page.evaluate(() => document.getElementById("settings-dialog").open), false);
      assert.equal(await lobby.text("#version"), "维克萨房间");
      const settings = { host: "127.0.0.1", port: 1, transport: "TCP", nickname: "", sound: true, motion: true, version: "2.1.0", platform: "ANDROID" };
      await page.evaluate((s) => VexaBridge.onmessage({ data: JSON.stringify({ id: 1, value: JSON.stringify(s) }) }), settings);
      await lobby.untilText("#version", "维克萨房间 2.1.0");
      await lobby.until(() => window.bridgeRequests.some((r) => r.method === "connect"), null, "connect request");
      assert.equal(await lobby.visible("#download-app"), false);
      await page.click("#settings-open");
      assert.equal(await page.evaluate(() => document.getElementById("native-settings").hidden), false);
    } finally {
      await context.close();
    }
  });
});
