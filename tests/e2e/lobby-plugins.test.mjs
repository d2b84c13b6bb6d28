// The lobby's plugin side as a user meets it, in Chromium against the local room server and a
// market built by the market tool: start-up, the installed list, the market with its search,
// install with the progress box, the update of an outdated plugin and the uninstall.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, EACH_TEST } from "./harness.mjs";
import { LOBBY_SOURCES, LOBBY_WAIT_MS, lobbySuite, variantSource } from "./lobby-page.mjs";

const lobbies = lobbySuite();
// The tests watch the start themselves.
const open = (host, options = {}) => lobbies.open(host, { ready: false, ...options });

// What each host offers of the test plugins: the native one runs on the desktop only.
const HOSTS = [
  { host: BROWSER, version: "维克萨房间 0.9.4", downloads: true, native: "当前端不可用" },
  { host: DESKTOP_TCP, version: "维克萨房间 0.9.6", downloads: false, native: "安装" },
];

// Holds back the page's requests for `pattern` until the returned function is called; counts them.
async function holdRequests(page, pattern) {
  const held = { count: 0 };
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  await page.route(pattern, async (route) => {
    held.count += 1;
    await gate;
    await route.continue();
  });
  held.release = release;
  return held;
}

describe("lobby: installed plugins and market", () => {
  for (const { host, version, downloads, native } of HOSTS) {
    test(`${host.name}: start, market and search`, EACH_TEST, async () => {
      const lobby = await open(host);
      await lobby.ready();
      assert.equal(await lobby.text("#version"), version);
      assert.equal(await lobby.visible("#download-app"), downloads);
      assert.equal(await lobby.visible("#download-desktop"), downloads);
      assert.equal(await lobby.visible("#installed-empty"), true);
      assert.equal(await lobby.page.locator("#installed article").count(), 0);
      // The first market refresh draws the still empty room list.
      await lobby.untilText("#rooms-empty", "还没有房间。创建一个，邀请朋友加入。");

      await lobby.openMarket();
      const names = await lobby.texts("#market-list h3");
      assert.deepEqual(names, ["网页测试插件", "网络测试插件", "原生组件测试插件", "房间测试游戏"]);
      const nativeCard = lobby.card("#market-list", "原生组件测试插件");
      assert.equal(await nativeCard.locator("button").textContent(), native);
      if (native === "当前端不可用") {
        const reason = "此插件不支持当前平台，支持：windows";
        assert.equal(await nativeCard.locator("button").isDisabled(), true);
        assert.equal(await nativeCard.locator("button").getAttribute("title"), reason);
        assert.equal(await nativeCard.locator("small").last().textContent(), reason);
      }
      const webOnly = lobby.card("#market-list", "网页测试插件");
      assert.deepEqual(await webOnly.locator("small").allTextContents(), [
        "web / android / windows · 1.0.0",
        "0.0 MB",
        "MIT · 房间通信、私有存档",
      ]);
      assert.equal(await webOnly.locator(".cover-tag").textContent(), "1–4 人同玩");
      assert.equal(await webOnly.locator(".plugin-cover img").count(), 1);
      assert.equal(await lobby.card("#market-list", "网络测试插件").locator(".cover-fallback span").first().textContent(), "网");

      // Search: name and description, any letter case, spaces around ignored.
      const SEARCHES = [
        ["  WINDOWS ", ["原生组件测试插件"]],
        ["网络", ["网络测试插件"]],
        ["核对密码", ["房间测试游戏"]],
        ["测试插件", ["网页测试插件", "网络测试插件", "原生组件测试插件"]],
        ["没有这个插件", []],
        ["", names],
      ];
      for (const [query, expected] of SEARCHES) {
        await lobby.page.fill("#market-search", query);
        await lobby.until(
          (n) => document.querySelectorAll("#market-list article").length === n,
          expected.length,
          `search "${query}"`,
        );
        assert.deepEqual(await lobby.texts("#market-list h3"), expected, query);
      }
    });

    test(`${host.name}: install with the progress box, update an outdated plugin, uninstall`, EACH_TEST, async (t) => {
      t.after(() => lobbies.market.rebuild(LOBBY_SOURCES));
      const lobby = await open(host);
      await lobby.ready();
      await lobby.openMarket();
      const card = () => lobby.card("#market-list", "网页测试插件");
      await card().locator("button").click();
      await lobby.untilText("#download-name", "网页测试插件 · 安装完成");
      assert.match(await lobby.text("#download-detail"), /^100% · 0\.0 MB \/ 0\.0 MB$/);
      assert.equal(await lobby.page.locator("#download-progress").getAttribute("class"), "download-progress");
      await lobby.toast("网页测试插件已更新至最新版");
      await lobby.until(() => document.querySelector("#market-list article button")?.textContent === "已安装", null, "已安装");
      assert.equal(await card().locator("button").isDisabled(), true);
      // The box goes away by itself after the install.
      await lobby.until(() => document.getElementById("download-progress").hidden, null, "download box hidden");
      await lobby.closeDialog("market-dialog");

      const installed = () => lobby.card("#installed", "网页测试插件");
      assert.equal(await lobby.visible("#installed-empty"), false);
      assert.deepEqual(await installed().locator("small, h3, p").allTextContents(), [
        "1–4 人 · 1.0.0",
        "网页测试插件",
        "只有网页代码的测试插件。",
      ]);
      assert.deepEqual(await installed().locator("button").allTextContents(), ["创建房间", "卸载"]);

      // The market moves on: the installed release is outdated and can only be updated.
      const updated = await variantSource(lobbies.scratch.dir, LOBBY_SOURCES[0], { version: "1.0.1" });
      await lobbies.market.rebuild([updated, ...LOBBY_SOURCES.slice(1)]);
      await lobby.openMarket();
      await lobby.closeDialog("market-dialog");
      assert.deepEqual(await installed().locator("small, h3, p").allTextContents(), [
        "需更新至 1.0.1",
        "网页测试插件",
        "旧版插件已停止使用，请更新后创建或加入房间。",
      ]);
      await installed().locator("button.primary").click();
      await lobby.toast("网页测试插件已更新至最新版");
      await lobby.until(
        () => document.querySelector("#installed article small")?.textContent === "1–4 人 · 1.0.1",
        null,
        "updated card",
      );

      // Uninstall asks first; refusing keeps the plugin.
      await installed().locator("button.quiet-button").click();
      await lobby.confirm("卸载 网页测试插件？", false);
      assert.equal(await installed().count(), 1);
      await installed().locator("button.quiet-button").click();
      assert.equal(await lobby.text("#action-message"), "本地存档会保留，下次安装可继续使用。");
      assert.equal(await lobby.page.locator("#action-confirm").getAttribute("class"), "danger");
      await lobby.confirm("卸载 网页测试插件？", true);
      await lobby.until(() => !document.getElementById("installed-empty").hidden, null, "empty installed list");
      await lobby.openMarket();
      assert.equal(await card().locator("button").textContent(), "安装");
    });
  }

  // A recovery at start opens the plugin while its uninstall question is open: the answer "卸载"
  // must find it running, or still starting its component, and keep its package.
  const UNINSTALL_RACES = [
    { state: "running", name: "网页测试插件", id: "test.web-only", holdComponent: false },
    { state: "starting its component", name: "原生组件测试插件", id: "test.native", holdComponent: true },
  ];
  for (const { state, name, id, holdComponent } of UNINSTALL_RACES) {
    test(`an uninstall confirmed while the recovered plugin is ${state} is refused`, EACH_TEST, async () => {
      const lobby = await open(DESKTOP_TCP);
      await lobby.ready();
      await lobby.install(name);
      const { release } = lobbies.market.releases.find((r) => r.id === id);
      await lobby.page.evaluate((saved) => localStorage.setItem("vexa.activePlugin", JSON.stringify(saved)), { id, release });
      const catalog = await holdRequests(lobby.page, "**/plugins/catalog.json");
      await lobby.page.reload();
      await lobby.card("#installed", name).waitFor({ timeout: LOBBY_WAIT_MS });
      await lobby.page.evaluate((hold) => {
        if (!hold) return;
        const activation = new Promise((resolve) => (window.activate = resolve));
        RedoviZaza.fake.replies.extensionActivate = () => activation;
      }, holdComponent);
      await lobby.card("#installed", name).locator("button.quiet-button").click();
      await lobby.until(() => document.getElementById("action-dialog").open, null, "uninstall question");
      catalog.release();
      if (holdComponent) {
        await lobby.until(() => RedoviZaza.fake.calls.some(([method]) => method === "extensionActivate"), null, "component starting");
      } else {
        await lobby.untilMode(true);
      }
      await lobby.click("#action-confirm");
      await lobby.toast("请先退出该插件或等待更新完成");
      if (holdComponent) await lobby.page.evaluate(() => window.activate({ ready: true, session: "1" }));
      await lobby.untilMode(true);
      await lobby.leave();
      assert.equal(await lobby.card("#installed", name).count(), 1);
      assert.deepEqual(await lobby.card("#installed", name).locator("button").allTextContents(), ["创建房间", "卸载"]);
    });
  }

  test("two openings of the market share one catalog request, and two quick clicks make one install", EACH_TEST, async () => {
    const lobby = await open(BROWSER);
    await lobby.ready();
    const catalog = await holdRequests(lobby.page, "**/plugins/catalog.json");
    await lobby.click("#market-open");
    await lobby.closeDialog("market-dialog");
    await lobby.click("#market-open");
    await lobby.untilText("#market-status", "正在核对插件最新版本…");
    const packages = await holdRequests(lobby.page, "**/plugins/test.web-only/**");
    // A second install would reuse the first one's package: count the store's installs instead.
    await lobby.page.evaluate(async () => {
      const { PluginStore } = await import("./plugin-store.js");
      const install = PluginStore.prototype.install;
      window.installs = 0;
      PluginStore.prototype.install = function (...args) {
        window.installs += 1;
        return install.apply(this, args);
      };
    });
    const install = lobby.card("#market-list", "网页测试插件").locator("button");
    await install.click();
    await install.click();
    catalog.release();
    await lobby.until(() => document.querySelector("#download-progress:not([hidden])"), null, "download box");
    packages.release();
    await lobby.untilText("#download-name", "网页测试插件 · 安装完成");
    assert.equal(catalog.count, 1, "catalog requests");
    assert.equal(packages.count, 1, "package downloads");
    assert.equal(await lobby.page.evaluate(() => window.installs), 1, "installs");
  });
});
