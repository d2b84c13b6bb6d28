// The settings dialog and the update block, in Chromium against the local room server and the
// test market: what each host shows, what a save checks, stores, hands to the host and does to
// the connection, and the update notice.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, EACH_TEST } from "./harness.mjs";
import { LOBBY_SOURCES, lobbySuite } from "./lobby-page.mjs";

const lobbies = lobbySuite();
const open = (host) => lobbies.open(host);
const GAME = "房间测试游戏";
const UPDATE_TEXT = "Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。";

async function openSettings(lobby) {
  await lobby.click("#settings-open");
  await lobby.until(() => document.getElementById("settings-dialog").open, null, "settings dialog");
}

const save = (lobby) => lobby.click("#settings-form button.primary");
const storedText = (lobby, key) => lobby.page.evaluate((k) => localStorage.getItem(k), key);
const isOpen = (lobby) => lobby.page.evaluate(() => document.getElementById("settings-dialog").open);

describe("lobby: settings", () => {
  test("browser: preferences and the market address only; saving keeps the connection", EACH_TEST, async () => {
    const lobby = await open(BROWSER);
    const address = `http://127.0.0.1:${lobbies.suite.server.ports.http}/plugins/`;
    await openSettings(lobby);
    assert.equal(await lobby.visible("#native-settings"), false);
    assert.equal(await lobby.visible("#updates"), false);
    assert.deepEqual(
      await lobby.page.evaluate(() => ["nickname", "sound", "motion", "market-url"].map((id) => {
        const field = document.getElementById(id);
        return field.type === "checkbox" ? field.checked : field.value;
      })),
      ["", true, true, address],
    );
    await lobby.page.fill("#nickname", "  阿青  ");
    await lobby.page.uncheck("#sound");
    await save(lobby);
    await lobby.toast("设置已保存");
    assert.equal(await isOpen(lobby), false);
    assert.deepEqual(
      [await storedText(lobby, "vexa.nickname"), await storedText(lobby, "vexa.sound"), await storedText(lobby, "vexa.motion")],
      ['"阿青"', "false", "true"],
    );
    assert.equal(await storedText(lobby, "vexa.market"), JSON.stringify(address));
    assert.equal((await lobby.text("#status")).startsWith("已连接"), true);

    // The nickname names the next room.
    await lobby.install(GAME);
    await lobby.openCreate(GAME);
    assert.equal(await lobby.page.inputValue("#room-name"), `阿青的${GAME}`);
    await lobby.closeDialog("create-dialog");

    // Another market address: the market check fails there, its text says why.
    await openSettings(lobby);
    await lobby.page.fill("#market-url", `http://127.0.0.1:${lobbies.suite.server.ports.http}/plugins/elsewhere`);
    await save(lobby);
    await lobby.toast("设置已保存");
    assert.equal(await storedText(lobby, "vexa.market"), JSON.stringify(`http://127.0.0.1:${lobbies.suite.server.ports.http}/plugins/elsewhere`));
    await lobby.click("#market-open");
    await lobby.untilText("#market-status", "插件市场请求失败：404；无法核对最新版，暂不能创建、加入或恢复房间。");
    assert.equal(await lobby.page.locator("#market-list article").count(), 0);
    await lobby.closeDialog("market-dialog");
    // Stored as typed, without the final "/": the market reads it as a folder all the same.
    await openSettings(lobby);
    await lobby.page.fill("#market-url", address.slice(0, -1));
    await save(lobby);
    await lobby.openMarket();
    assert.equal(await lobby.page.locator("#market-list article").count(), LOBBY_SOURCES.length);
  });

  // Each row: a field and its value; the toast, or null when the browser's own form checks stop
  // the save before the page sees it.
  const REFUSALS = [
    ["#market-url", "ftp://127.0.0.1/plugins/", "市场地址无效"],
    ["#market-url", "http://user:secret@127.0.0.1/plugins/", "市场地址无效"],
    ["#market-url", "http://127.0.0.1/plugins/?from=mail", "市场地址无效"],
    ["#market-url", "http://127.0.0.1/plugins/#top", "市场地址无效"],
    ["#market-url", "plugins", null],
    ["#server-host", "", "服务器设置无效"],
    ["#server-host", "admin@rooms.example", "服务器设置无效"],
    ["#server-host", "rooms.example/path", "服务器设置无效"],
    ["#server-host", "rooms.example\\x", "服务器设置无效"],
    ["#server-host", "rooms example", "服务器设置无效"],
    ["#server-host", "rooms.example?x", "服务器设置无效"],
    ["#server-host", "rooms.example#x", "服务器设置无效"],
    ["#server-port", "", "服务器设置无效"],
    ["#server-port", "70000", null],
    ["#server-port", "0", null],
  ];

  // One page for all rows: the suite closes a test's pages after it, subtests included.
  test("desktop: a save is refused with its text, and nothing is stored or reconnected", EACH_TEST, async () => {
    const lobby = await open(DESKTOP_TCP);
    for (const [field, value, text] of REFUSALS) {
      const row = `${field} "${value}"`;
      await openSettings(lobby);
      await lobby.page.fill(field, value);
      // The previous row's toast must not pass for this row's.
      await lobby.page.evaluate(() => {
        const toast = document.getElementById("toast");
        toast.textContent = "";
        toast.hidden = true;
      });
      await save(lobby);
      if (text) await lobby.toast(text);
      else assert.equal(await lobby.page.evaluate(() => document.getElementById("toast").textContent), "", row);
      assert.equal(await isOpen(lobby), true, row);
      await lobby.closeDialog("settings-dialog");
    }
    const calls = (await lobby.user.desktop.calls()).map(([name]) => name);
    assert.equal(calls.includes("configure"), false);
    assert.equal(calls.includes("disconnect"), false);
    assert.equal(await storedText(lobby, "vexa.market"), JSON.stringify(`http://127.0.0.1:${lobbies.suite.server.ports.http}/plugins/`));
  });

  test("desktop: the server settings go to the host before the reconnect; a refusal leaves the page disconnected", EACH_TEST, async () => {
    const lobby = await open(DESKTOP_TCP);
    const { tcp, http } = lobbies.suite.server.ports;
    await openSettings(lobby);
    assert.equal(await lobby.visible("#native-settings"), true);
    assert.deepEqual(
      [await lobby.page.inputValue("#server-mode"), await lobby.page.inputValue("#server-host"), await lobby.page.inputValue("#server-port")],
      ["TCP", "127.0.0.1", String(tcp)],
    );
    // The default server fills the fields, and nothing is saved until the form is.
    await lobby.click("#restore-default");
    assert.deepEqual(
      [await lobby.page.inputValue("#server-mode"), await lobby.page.inputValue("#server-host"), await lobby.page.inputValue("#server-port")],
      ["TCP", "room.orvane.tech", "8888"],
    );
    await lobby.closeDialog("settings-dialog");

    // Over WebSocket now, with the host typed between spaces.
    await openSettings(lobby);
    await lobby.page.selectOption("#server-mode", "HTTP");
    await lobby.page.fill("#server-host", "  127.0.0.1 ");
    await lobby.page.fill("#server-port", String(http));
    await lobby.page.fill("#nickname", " 阿青 ");
    const from = lobbies.suite.server.view.mark();
    await save(lobby);
    await lobby.toast("设置已保存");
    const calls = await lobby.user.desktop.calls();
    const [configure] = calls.filter(([name]) => name === "configure");
    assert.equal(configure[1], JSON.stringify({ nickname: "阿青", sound: true, motion: true, host: "127.0.0.1", port: http, transport: "HTTP" }));
    const names = calls.map(([name]) => name);
    assert.ok(names.lastIndexOf("disconnect") < names.indexOf("configure"), "disconnected before configure");
    assert.ok(names.lastIndexOf("connect") > names.indexOf("configure"), "connected after configure");
    await lobbies.suite.server.view.waitFor({ event: "connection", transport: "ws" }, { from, timeoutMs: 30000 });
    await lobby.connected();
    assert.equal(JSON.parse(await lobby.page.evaluate(() => RedoviZaza.settings())).transport, "HTTP");

    // The host refuses: its own text, and no reconnect until a later save or "foreground".
    await lobby.page.evaluate(() => {
      RedoviZaza.fake.failures.configure = "设置保存失败";
    });
    await openSettings(lobby);
    await save(lobby);
    await lobby.toast("设置保存失败");
    assert.equal(await isOpen(lobby), true);
    await lobby.untilText("#status", "已断开连接");
    await lobby.closeDialog("settings-dialog");
    await lobby.page.evaluate(() => RedoviZaza.fake.emit({ type: "foreground" }));
    await lobby.connected();
  });

  test("desktop: the update notice stays in its line; only a ready update offers the install", EACH_TEST, async () => {
    const lobby = await open(DESKTOP_TCP);
    await openSettings(lobby);
    assert.equal(await lobby.visible("#updates"), true);
    assert.equal(await lobby.text("#update-status"), "");
    await lobby.click("#check-update");
    await lobby.untilText("#update-status", UPDATE_TEXT);
    assert.equal(await lobby.visible("#install-update"), false);
    await lobby.closeDialog("settings-dialog");
    await openSettings(lobby);
    assert.equal(await lobby.text("#update-status"), UPDATE_TEXT);

    // A host that has an update ready; events of a plugin's component never touch the line.
    await lobby.page.evaluate(() => {
      RedoviZaza.fake.emit({ type: "update", status: "组件伪装的更新", ready: true, componentSession: "9" });
      RedoviZaza.fake.emit({ type: "update", status: "新版本已下载", version: "0.9.7", busy: false, ready: true });
    });
    await lobby.untilText("#update-status", "新版本已下载");
    assert.equal(await lobby.visible("#install-update"), true);
    await lobby.click("#install-update");
    // The desktop maps the install to its check, whose answer is not ready.
    await lobby.untilText("#update-status", UPDATE_TEXT);
    assert.equal(await lobby.visible("#install-update"), false);
  });

  test("a save while a plugin is open is refused", EACH_TEST, async () => {
    const lobby = await open(BROWSER);
    await lobby.install(GAME);
    // Filled once, then shown again over the open plugin, as after a recovery at start-up.
    await openSettings(lobby);
    await lobby.closeDialog("settings-dialog");
    await lobby.openCreate(GAME);
    await lobby.click("#create-submit");
    await lobby.untilMode(true);
    await lobby.page.evaluate(() => document.getElementById("settings-dialog").showModal());
    await save(lobby);
    await lobby.toast("请退出房间后再修改设置");
    await lobby.page.evaluate(() => document.getElementById("settings-dialog").close());
    await lobby.leave();
  });
});
