// The lobby's rooms as two users meet them, each in a browser context of their own, against the
// local room server and the test market: create with and without a password, the second user's
// room list, the join with its install prompt and password, the host plugin's grant, leaving,
// and the recovery of the open plugin after a reload.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, DESKTOP_WS, EACH_TEST } from "./harness.mjs";
import { LOBBY_WAIT_MS, lobbySuite } from "./lobby-page.mjs";

const lobbies = lobbySuite();
const open = (host, options) => lobbies.open(host, options);
const GAME = "房间测试游戏";

// Fills and submits the create dialog of the installed game.
async function create(lobby, { name, password = "" } = {}) {
  await lobby.openCreate(GAME);
  if (name !== undefined) await lobby.page.fill("#room-name", name);
  await lobby.page.fill("#create-password", password);
  await lobby.click("#create-submit");
  await lobby.untilMode(true);
  return lobby.untilPluginState("房主");
}

const dissolved = (roomId, from) =>
  lobbies.suite.server.view.waitFor({ event: "room", action: "dissolved", roomId }, { from, timeoutMs: LOBBY_WAIT_MS });

const PAIRS = [
  { host: BROWSER, guest: DESKTOP_TCP },
  { host: DESKTOP_WS, guest: BROWSER },
];

// Runs in the page: true when the room cards in view sit as in one grid of two columns: the card
// at place i of the list in column i % 2, beside its pair and one row pitch below the pair before.
function inOneGrid() {
  const cards = [...document.querySelectorAll("#rooms .room-card")];
  const placed = [];
  cards.forEach((card, i) => {
    const box = card.getBoundingClientRect();
    if (box.bottom > 0 && box.top < innerHeight) placed.push({ i, left: Math.round(box.left), top: Math.round(box.top) });
  });
  if (placed.length < 4) return false;
  const columns = [...new Set(placed.map((card) => card.left))].sort((a, b) => a - b);
  if (columns.length !== 2) return false;
  const pitch = Math.round(cards[0].getBoundingClientRect().height) + 12;
  return placed.every((card) => {
    if (columns[card.i % 2] !== card.left) return false;
    const first = placed[0];
    return card.top - first.top === (Math.floor(card.i / 2) - Math.floor(first.i / 2)) * pitch;
  });
}

describe("lobby: rooms", () => {
  PAIRS.forEach(({ host, guest }, index) => {
    test(`${host.name} hosts a locked room, ${guest.name} installs, gives the password and joins`, EACH_TEST, async () => {
      // Named apart per test: a room left behind by a failed test must not be taken for this one.
      const ROOM = `周五夜 ${index}`;
      const from = lobbies.suite.server.view.mark();
      const alice = await open(host);
      await alice.install(GAME);
      await alice.openCreate(GAME);
      assert.equal(await alice.text("#create-title"), `${GAME} · 创建房间`);
      assert.equal(await alice.page.inputValue("#room-name"), `旅人的${GAME}`);
      assert.deepEqual(await alice.texts("#capacity option"), ["2 人", "3 人", "4 人", "5 人", "6 人"]);
      assert.equal(await alice.page.inputValue("#capacity"), "2");
      assert.equal(await alice.visible("#load-row"), false);
      await alice.page.selectOption("#capacity", "3");
      await alice.page.fill("#room-name", ROOM);
      await alice.page.fill("#create-password", "暗号");
      await alice.click("#create-submit");
      await alice.untilMode(true);
      assert.equal(await alice.untilPluginState("房主"), `房主 ${ROOM}`);
      assert.equal(await alice.visible("#home"), false);
      assert.equal(await alice.page.locator("#settings-open").isDisabled(), true);
      const [created] = lobbies.suite.server.snapshot().rooms.filter((r) => r.name === ROOM);
      assert.equal(created.locked, true);

      const bob = await open(guest);
      await bob.untilRoom(ROOM);
      const card = bob.roomCard(ROOM);
      assert.deepEqual(await card.locator("strong, small, .join-room").allTextContents(), [
        `🔒 ${ROOM}`,
        `${GAME} · 密码房间`,
        "加入房间  ↗",
      ]);
      assert.equal(await card.locator(".room-art").textContent(), "房");

      // Not installed: the join offers the install, refusing ends without a word.
      await card.click();
      await bob.confirm("安装最新版插件并加入？", false);
      assert.equal(await bob.text("#action-message"), `此房间需要 ${GAME} 1.0.0。`);
      assert.equal(await bob.inPluginMode(), false);
      await card.click();
      await bob.confirm("安装最新版插件并加入？", true);
      await bob.until(() => document.getElementById("password-dialog").open, null, "password dialog");
      assert.equal(await bob.text("#download-name"), `${GAME} · 安装完成`);
      // A wrong password reaches the host plugin, which refuses.
      await bob.page.fill("#password-value", "猜的");
      await bob.page.press("#password-value", "Enter");
      await bob.untilMode(true);
      assert.equal(await bob.untilPluginState("被拒绝"), "被拒绝：密码错误");
      await bob.leave();

      await card.click();
      await bob.until(() => document.getElementById("password-dialog").open, null, "password dialog, installed");
      assert.equal(await bob.page.inputValue("#password-value"), "");
      await bob.page.fill("#password-value", "暗号");
      await bob.click("#password-dialog button.primary");
      await bob.untilMode(true);
      assert.equal(await bob.untilPluginState("成员"), `成员 ${ROOM}`);
      const members = lobbies.suite.server.snapshot().rooms.find((r) => r.roomId === created.roomId).members;
      assert.equal(members.length, 2);

      // The host leaves: the room is gone for everyone.
      await alice.leave();
      await dissolved(created.roomId, from);
      await alice.untilText("#rooms-empty", "还没有房间。创建一个，邀请朋友加入。");
      await bob.leave();
    });
  });

  test("an open room without a password is joined straight away, and a cancelled password ends silently", EACH_TEST, async () => {
    const alice = await open(BROWSER);
    const bob = await open(BROWSER);
    await alice.install(GAME);
    await bob.install(GAME);
    assert.equal(await create(alice, { name: "开放房间" }), "房主 开放房间");
    await bob.untilRoom("开放房间");
    assert.equal(await bob.roomCard("开放房间").locator("small").textContent(), `${GAME} · 欢迎加入`);
    await bob.roomCard("开放房间").click();
    await bob.untilMode(true);
    assert.equal(await bob.untilPluginState("成员"), "成员 开放房间");
    await bob.leave();
    await alice.leave();

    assert.equal(await create(alice, { name: "锁住的", password: "x" }), "房主 锁住的");
    await bob.untilRoom("锁住的");
    // The install's own notice must be gone first, so what is seen after the cancel is the cancel's.
    await bob.until(() => document.getElementById("toast").hidden, null, "install notice gone");
    await bob.roomCard("锁住的").click();
    await bob.until(() => document.getElementById("password-dialog").open, null, "password dialog");
    await bob.page.keyboard.press("Escape");
    await bob.until(() => !document.getElementById("password-dialog").open, null, "password dialog closed");
    assert.equal(await bob.inPluginMode(), false);
    assert.equal(await bob.visible("#toast") ? await bob.text("#toast") : "", "");
    // The operation has ended: the card can be used again at once.
    await bob.roomCard("锁住的").click();
    await bob.until(() => document.getElementById("password-dialog").open, null, "password dialog again");
    await bob.click("#password-dialog .dialog-close");
    await alice.leave();
  });

  test("a plugin that quits by itself while the leave dialog is open takes the dialog with it", EACH_TEST, async () => {
    const alice = await open(BROWSER);
    await alice.install(GAME);
    await create(alice, { name: "自己退出" });
    await alice.click("#close-plugin");
    await alice.until(() => document.getElementById("leave-dialog").open, null, "leave dialog");
    await alice.page.evaluate(() =>
      document.getElementById("plugin-frame").contentWindow.postMessage({ type: "vexa:test", quit: true }, "*"));
    await alice.untilMode(false);
    assert.equal(await alice.page.evaluate(() => document.getElementById("leave-dialog").open), false);
    // The lobby answers again: nothing modal is left over it.
    await alice.openCreate(GAME);
    await alice.closeDialog("create-dialog");
  });

  test("an install that ends without a stored package stops the join with the reinstall text", EACH_TEST, async () => {
    // A prune from another page can take the package between the install's selection and its
    // final load: the install then gives nothing.
    const current = lobbies.market.releases.find((r) => r.id === "test.room-game");
    const metadata = JSON.stringify({ id: current.id, version: "1.0.0", release: current.release, protocol: "p" });
    lobbies.suite.server.command({ cmd: "seedRooms", count: 1, namePrefix: "无包", metadata });
    const bob = await open(BROWSER);
    await bob.page.evaluate(async () => {
      const { PluginStore } = await import("./plugin-store.js");
      const install = PluginStore.prototype.install;
      PluginStore.prototype.install = async function (...args) {
        await install.apply(this, args);
        return null;
      };
    });
    await bob.untilRoom("无包1");
    await bob.roomCard("无包1").click();
    await bob.confirm("安装最新版插件并加入？", true);
    await bob.toast("请重新安装最新版插件");
    assert.equal(await bob.inPluginMode(), false);
  });

  test("a refresh keeps each listed room's card, shows what changed in it, and adds and removes cards in the server's order", EACH_TEST, async (t) => {
    const { server } = lobbies.suite;
    const current = lobbies.market.releases.find((r) => r.id === "test.room-game");
    const metadata = JSON.stringify({ id: current.id, version: "1.0.0", release: current.release, protocol: current.manifest.protocol });
    server.command({ cmd: "seedRooms", count: 5, namePrefix: "保留", metadata });
    const seeded = () => server.snapshot().rooms.filter((room) => room.name.startsWith("保留"));
    t.after(() => server.command({ cmd: "removeRooms", roomIds: seeded().map((room) => room.roomId) }));
    const bob = await open(BROWSER);
    await bob.untilRoom("保留5");
    // Each card drawn so far carries its title as a mark of its own, which a new card lacks.
    const cards = () =>
      bob.page.evaluate(() =>
        [...document.querySelectorAll("#rooms .room-card")]
          .filter((card) => card.textContent.includes("保留"))
          .map((card) => [card.querySelector("strong").textContent, card.drawnAs ?? null]));
    await bob.page.evaluate(() => document.querySelectorAll("#rooms .room-card").forEach((card) => (card.drawnAs = card.querySelector("strong").textContent)));

    const [, second, , fourth] = seeded();
    server.command({ cmd: "editRooms", edits: [{ roomId: second.roomId, locked: true }] });
    server.command({ cmd: "removeRooms", roomIds: [fourth.roomId] });
    server.command({ cmd: "seedRooms", count: 1, namePrefix: "保留新", metadata });
    await bob.click("#refresh");
    await bob.roomCard("保留新1").waitFor({ timeout: LOBBY_WAIT_MS });
    assert.deepEqual(await cards(), [
      ["保留1", "保留1"], ["🔒 保留2", "保留2"], ["保留3", "保留3"], ["保留5", "保留5"], ["保留新1", null],
    ]);
  });

  test("through refreshes that add, change and remove rooms anywhere, the cards follow the server's order in the two columns of one grid, wherever the list is scrolled", EACH_TEST, async (t) => {
    const { server } = lobbies.suite;
    const current = lobbies.market.releases.find((r) => r.id === "test.room-game");
    const metadata = JSON.stringify({ id: current.id, version: "1.0.0", release: current.release, protocol: current.manifest.protocol });
    const mine = () => server.snapshot().rooms.filter((room) => room.name.startsWith("排"));
    t.after(() => server.command({ cmd: "removeRooms", roomIds: mine().map((room) => room.roomId) }));
    server.command({ cmd: "seedRooms", count: 300, namePrefix: "排", metadata });
    const bob = await open(BROWSER);
    // A fixed sequence of pseudo-random picks, so that a failure comes back the same.
    let seed = 7;
    const pick = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round <= 6; round += 1) {
      if (round > 0) {
        const rooms = mine();
        const ids = rooms.map((room) => room.roomId);
        const edits = Array.from({ length: 10 }, () => rooms[pick(rooms.length)]).map((room) => ({ roomId: room.roomId, name: `${room.name}改`, locked: !room.locked }));
        server.command({ cmd: "editRooms", edits: [...new Map(edits.map((edit) => [edit.roomId, edit])).values()] });
        server.command({ cmd: "removeRooms", roomIds: [...new Set(Array.from({ length: 7 }, () => ids[pick(ids.length)]))] });
        server.command({ cmd: "seedRooms", count: 1 + pick(4), namePrefix: `排新${round}-`, metadata });
        await bob.click("#refresh");
      }
      const expected = mine().map((room) => `${room.locked ? "🔒 " : ""}${room.name}`);
      await bob.until(
        (titles) => {
          const shown = [...document.querySelectorAll("#rooms .room-card strong")].map((strong) => strong.textContent).filter((title) => title.replace("🔒 ", "").startsWith("排"));
          return JSON.stringify(shown) === JSON.stringify(titles);
        },
        expected,
        `round ${round}: the cards in the server's order`,
      );
      for (const at of [0, 0.5, 1]) {
        await bob.page.evaluate((share) => scrollTo(0, share * (document.scrollingElement.scrollHeight - innerHeight)), at);
        await bob.until(inOneGrid, null, `round ${round}: one grid at ${at * 100}% of the list`);
      }
      await bob.page.evaluate(() => scrollTo(0, 0));
    }
  });

  test("the open plugin comes back after a reload, in its room", EACH_TEST, async () => {
    const alice = await open(BROWSER);
    await alice.install(GAME);
    await create(alice, { name: "恢复我" });
    const saved = await alice.page.evaluate(() => JSON.parse(localStorage.getItem("vexa.activePlugin")));
    assert.equal(saved.id, "test.room-game");
    await alice.page.reload();
    await alice.untilMode(true);
    assert.equal(await alice.untilPluginState("已恢复"), "已恢复 恢复我");
    await alice.leave();
    assert.equal(await alice.page.evaluate(() => localStorage.getItem("vexa.activePlugin")), "null");
  });
});
