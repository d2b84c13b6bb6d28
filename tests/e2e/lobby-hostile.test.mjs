// The lobby in Chromium against a room server and a signed market that send what the page cannot
// use: room records of other types, a room id twice, a room list that is no list, releases whose
// files are malformed, names with bidi and control characters. The bad record is passed over (or
// shown safely) and everything beside it keeps working.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { signCatalog } from "../../tools/market/lib/build.mjs";
import { BROWSER, DESKTOP_TCP, EACH_TEST } from "./harness.mjs";
import { LOBBY_SOURCES, PLUGINS, ROOM_GAME, lobbySuite, variantSource } from "./lobby-page.mjs";
import { programLobby } from "./lobby-user.mjs";
import { hostileCatalog, hostileRooms, outsideTexts } from "./hostile-lobby.mjs";

const GAME = "房间测试游戏";
// A plugin name that starts with a right-to-left override and holds a control character.
const BIDI_NAME = "\u202e反向\u0007插件";

const lobbies = lobbySuite({
  sources: async (dir) => [
    ...LOBBY_SOURCES,
    await variantSource(dir, `${PLUGINS}/web-only`, {
      id: "test.bidi", key: "bidi", name: BIDI_NAME, protocol: "test.bidi/1", roomFeature: "7e570006000000067e57000600000006",
    }),
  ],
});
const release = (id) => lobbies.market.releases.find((r) => r.id === id);

// Installs the room game and opens its create dialog, then creates a room and leaves it: the
// whole of a room operation, which needs a market refresh that succeeds.
async function createAndLeave(lobby, room) {
  await lobby.openCreate(GAME);
  await lobby.page.fill("#room-name", room);
  await lobby.click("#create-submit");
  await lobby.untilMode(true);
  assert.equal(await lobby.untilPluginState("房主"), `房主 ${room}`);
  await lobby.leave();
}

const MARKET_OK = "仅支持最新版本，旧插件需更新后使用。";

describe("lobby: a bad record among good ones", () => {
  [BROWSER, DESKTOP_TCP].forEach((host, index) => {
    test(`${host.name}: room records the page cannot use are passed over; the list, the market and room creation keep working`, EACH_TEST, async (t) => {
      const { server } = lobbies.suite;
      const rooms = hostileRooms(server, release("test.room-game"), `好房间${index}-`);
      t.after(rooms.remove);
      const lobby = await lobbies.open(host);
      await lobby.install(GAME);
      await lobby.click("#refresh");
      await lobby.until((n) => document.querySelectorAll("#rooms .room-card").length === n, rooms.shown.length, "the usable rooms");
      assert.deepEqual(await lobby.texts("#rooms .room-card strong"), rooms.shown);
      assert.equal(await lobby.text("#market-status"), MARKET_OK);
      await createAndLeave(lobby, `建房${index}`);

      // A reply whose rooms are no list: the user reads what went wrong, the console the detail.
      const logged = [];
      lobby.page.on("console", (message) => logged.push(message.text()));
      server.setFaults({ replies: { 101: { body: { rooms: "none", next: "" } } } });
      await lobby.click("#refresh");
      await lobby.untilText("#rooms-empty", "服务器返回的房间列表无效");
      assert.equal(await lobby.page.locator("#rooms .room-card").count(), rooms.shown.length);
      assert.ok(logged.some((line) => line.includes("rooms")), logged.join("\n"));
    });

    test(`${host.name}: a release with malformed files is dropped by itself; the market and the installed plugin keep working, also from the stored catalog`, EACH_TEST, async () => {
      const lobby = await lobbies.open(host);
      await lobby.install(GAME);
      const before = await lobby.texts("#market-list h3");
      const { payload, shown } = hostileCatalog(lobbies.market.envelope.payload, before);
      await lobbies.market.publish(payload);
      try {
        for (const start of ["refresh", "reload"]) {
          if (start === "reload") await lobby.page.reload();
          await lobby.openMarket();
          await lobby.until((n) => document.querySelectorAll("#market-list article").length === n, shown.length, `${start}: the market`);
          assert.deepEqual(await lobby.texts("#market-list h3"), shown, start);
          assert.equal(await lobby.text("#market-status"), MARKET_OK, start);
          await lobby.closeDialog("market-dialog");
          await createAndLeave(lobby, `${start}${index}`);
        }
      } finally {
        await lobbies.market.publish(lobbies.market.envelope.payload);
      }
    });
  });
});

describe("lobby: a bad record among good ones, in the real program", () => {
  let lobby = null;
  after(() => lobby?.close());

  test("the usable rooms and releases show, the market reads as checked and a room is created and left, after each", { timeout: 5 * 60 * 1000 }, async () => {
    let rooms = null;
    lobby = await programLobby({
      name: "hostile",
      market: async () => ({ sources: [ROOM_GAME] }),
      ready: async ({ server, releases }) => {
        rooms = hostileRooms(server, releases[0], "好房间P-");
      },
    });
    const { program, user, marketDir, privateKey, envelope } = lobby;
    await user.install(GAME);
    const texts = (selector) => program.evaluate((sel) => [...document.querySelectorAll(sel)].map((node) => node.textContent), selector);
    const createAndLeave = async (room) => {
      await user.createRoom({ room });
      await user.leave();
      assert.equal(await program.evaluate(() => document.getElementById("market-status").textContent), MARKET_OK, room);
    };

    const titles = JSON.stringify(rooms.shown);
    await program.waitFor("the usable rooms", (expected) => {
      document.getElementById("refresh").click();
      return JSON.stringify([...document.querySelectorAll("#rooms .room-card strong")].map((node) => node.textContent)) === expected;
    }, [titles]);
    await createAndLeave("建房P");

    const { payload, shown } = hostileCatalog(envelope.payload, [GAME]);
    await writeFile(join(marketDir, "catalog.json"), JSON.stringify(signCatalog(payload, privateKey)));
    await user.click("#market-open");
    await program.waitFor("the market with the releases that pass", (expected) => {
      const names = [...document.querySelectorAll("#market-list h3")].map((node) => node.textContent);
      return JSON.stringify(names) === expected;
    }, [JSON.stringify(shown)]);
    await program.evaluate(() => document.getElementById("market-dialog").close() ?? true);
    await createAndLeave("市场P");
    // The rooms this test created come after them in the server's order, while the server lists them.
    assert.deepEqual((await texts("#rooms .room-card strong")).slice(0, rooms.shown.length), rooms.shown);
  });
});

describe("lobby: outside texts", () => {
  test("names are isolated from the text around them and shown without control characters", EACH_TEST, async () => {
    const { id, version, release: hash } = release("test.bidi");
    const metadata = JSON.stringify({ id, version, release: hash, protocol: "test.bidi/1" });
    lobbies.suite.server.command({ cmd: "seedRooms", count: 1, namePrefix: "\u202e倒序\u0001房间", metadata, locked: true });
    const lobby = await lobbies.open(BROWSER);
    await lobby.install(BIDI_NAME.replace("\u0007", ""));
    await lobby.openCreate("反向插件");
    await lobby.closeDialog("create-dialog");
    await lobby.openMarket();
    await lobby.until(() => document.querySelector("#rooms .room-card"), null, "the room card");

    const texts = await lobby.page.evaluate(outsideTexts, ["反向", "倒序"]);
    assert.deepEqual(texts.unisolated, []);
    assert.deepEqual(texts.controls, []);
    const shown = (where) => texts.isolated.filter((entry) => entry.where === where).map((entry) => entry.text);
    assert.deepEqual(shown("#rooms"), ["\u202e倒序房间1", "\u202e反向插件"]);
    assert.ok(shown("#market-list").includes("\u202e反向插件"));
    assert.ok(shown("#installed").includes("\u202e反向插件"));
    assert.deepEqual(shown("#create-title"), ["\u202e反向插件"]);
    assert.deepEqual(shown("#download-name"), ["\u202e反向插件"]);
  });
});
