// Texts from the market, the room server and its rooms reach the lobby's document as text only:
// markup in them shows as written and runs nothing, wherever the lobby shows it.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, EACH_TEST } from "./harness.mjs";
import { LOBBY_SOURCES, PLUGINS, lobbySuite, variantSource } from "./lobby-page.mjs";

// Each piece of markup reports itself if it ever runs.
const runs = (name) => `<img src=x-${name} onerror="window.ran='${name}'">`;
const HOSTILE = {
  id: "test.hostile",
  key: "hostile",
  name: runs("name"),
  description: `<script>window.ran='script'</script><b>${runs("description")}</b>`,
  license: `<svg onload="window.ran='license'"></svg>`,
  protocol: "test.hostile/1",
  roomFeature: "7e570005000000057e57000500000005",
};
const ROOM_NAME = runs("room");
const REFUSAL = runs("refusal");

const lobbies = lobbySuite({
  sources: async (dir) => [...LOBBY_SOURCES, await variantSource(dir, `${PLUGINS}/web-only`, { ...HOSTILE, cover: undefined })],
});
const hostile = () => lobbies.market.releases.find((r) => r.id === HOSTILE.id);

// What ran, and what the document holds that only markup could have made.
const damage = (lobby) =>
  lobby.page.evaluate(() => ({
    ran: window.ran ?? null,
    elements: [...document.querySelectorAll("b, svg, script:not([src]), img[src^='x-']")].map((node) => node.outerHTML),
  }));

describe("lobby: outside texts are shown as text", () => {
  [BROWSER, DESKTOP_TCP].forEach((host, index) => {
    test(`${host.name}: plugin texts, room names and refusal codes`, EACH_TEST, async () => {
      const { id, version, release } = hostile();
      const metadata = JSON.stringify({ id, version, release, protocol: HOSTILE.protocol });
      // Named apart per test: the seeded rooms stay on the server.
      const roomName = `${ROOM_NAME}${index}-1`;
      lobbies.suite.server.command({ cmd: "seedRooms", count: 1, namePrefix: `${ROOM_NAME}${index}-`, metadata, locked: true });
      const lobby = await lobbies.open(host);

      // The market card, its licence line and the cover's initial.
      await lobby.openMarket();
      const card = lobby.card("#market-list", HOSTILE.name);
      assert.equal(await card.locator("h3").textContent(), HOSTILE.name);
      assert.equal(await card.locator("p").textContent(), HOSTILE.description);
      assert.equal(await card.locator("small").last().textContent(), `${HOSTILE.license} · 房间通信、私有存档`);
      assert.equal(await card.locator(".cover-fallback span").first().textContent(), "<");

      // The install: download box, toast, installed card, create dialog.
      await card.locator("button").click();
      await lobby.untilText("#download-name", `${HOSTILE.name} · 安装完成`);
      await lobby.toast(`${HOSTILE.name}已更新至最新版`);
      await lobby.closeDialog("market-dialog");
      assert.equal(await lobby.card("#installed", HOSTILE.name).locator("p").textContent(), HOSTILE.description);
      await lobby.card("#installed", HOSTILE.name).locator("button.primary").click();
      await lobby.untilText("#create-title", `${HOSTILE.name} · 创建房间`);
      assert.equal(await lobby.page.inputValue("#room-name"), `旅人的${HOSTILE.name}`);
      await lobby.closeDialog("create-dialog");

      // A room whose name is markup, of the hostile plugin.
      await lobby.untilRoom(roomName);
      const room = lobby.roomCard(roomName);
      assert.deepEqual(await room.locator("strong, small").allTextContents(), [`🔒 ${roomName}`, `${HOSTILE.name} · 密码房间`]);

      // The server refuses the room list with a code that is markup.
      lobbies.suite.server.setFaults({ replies: { 101: { refuse: REFUSAL } } });
      await lobby.click("#refresh");
      await lobby.untilText("#rooms-empty", REFUSAL);

      assert.deepEqual(await damage(lobby), { ran: null, elements: [] });
    });
  });
});
