// The page's look at the window's default and smallest sizes, read with getComputedStyle in
// Chromium: bar heights, grid tracks, type sizes, dialog widths, the plugin mode, the focus ring
// and the state hooks. Screenshots of every screen go to the build's "screenshots" folder (or a
// temporary one) for people to look at.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, test } from "node:test";
import { BROWSER, EACH_TEST } from "./harness.mjs";
import { lobbySuite } from "./lobby-page.mjs";

const SHOTS = join(process.env.VEXA_BUILD_DIR ?? tmpdir(), "screenshots", "lobby");
const GAME = "房间测试游戏";

const lobbies = lobbySuite();

// Runs in the page: the computed values the look promises, by name.
function measure() {
  const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
  const px = (value) => Math.round(parseFloat(value) * 10) / 10;
  const tracks = (selector) => style(selector).gridTemplateColumns.split(" ").map(px);
  const width = (id) => {
    const dialog = document.getElementById(id);
    dialog.showModal();
    const value = px(getComputedStyle(dialog).width);
    dialog.close();
    return value;
  };
  return {
    topbar: px(style(".topbar").height),
    h1: px(style("h1").fontSize),
    sectionH2: px(style(".section-heading h2").fontSize),
    installedTracks: tracks("#installed"),
    roomTracks: tracks("#rooms > div"),
    dialog: width("settings-dialog"),
    wideDialog: width("market-dialog"),
    introPadding: style(".intro").padding,
    eyebrow: style(".intro .eyebrow").display,
    background: style("body").backgroundColor,
    button: [style("#refresh").fontSize, style("#refresh").minHeight, style("#refresh").borderRadius],
    hiddenRow: style("#load-row").display,
  };
}

// [viewport, expected values]
const SIZES = [
  [{ width: 1120, height: 800 }, {
    topbar: 64, h1: 33.6, sectionH2: 21, installedTracks: 3, roomTracks: 2, dialog: 440, wideDialog: 1080,
    introPadding: "24px 0px 36px", eyebrow: "block", pluginBar: 44, container: 756,
  }],
  [{ width: 420, height: 620 }, {
    topbar: 56, h1: 25, sectionH2: 18, installedTracks: 1, roomTracks: 1, dialog: 388, wideDialog: 396,
    introPadding: "10px 0px 22px", eyebrow: "none", pluginBar: 44, container: 576,
  }],
];

const equalTracks = (tracks) => tracks.every((track) => track === tracks[0]);

describe("lobby: look", () => {
  for (const [viewport, expected] of SIZES) {
    test(`${viewport.width} x ${viewport.height}`, EACH_TEST, async () => {
      await mkdir(SHOTS, { recursive: true });
      const shot = (name, fullPage = false) =>
        lobby.page.screenshot({ path: join(SHOTS, `${name}-${viewport.width}x${viewport.height}.png`), fullPage });
      const metadata = JSON.stringify({ id: "test.room-game", version: "1.0.0", release: "a".repeat(64), protocol: "p" });
      const current = lobbies.market.releases.find((r) => r.id === "test.room-game");
      lobbies.suite.server.command({ cmd: "seedRooms", count: 2, namePrefix: `${viewport.width} 号桌 `, locked: true,
        metadata: JSON.stringify({ id: current.id, version: "1.0.0", release: current.release, protocol: "p" }) });
      lobbies.suite.server.command({ cmd: "seedRooms", count: 1, namePrefix: `${viewport.width} 旧桌 `, metadata });

      const lobby = await lobbies.open(BROWSER, { viewport });
      await lobby.install("网页测试插件");
      await lobby.install(GAME);
      await lobby.untilRoom(`${viewport.width} 号桌 1`);
      await lobby.until(() => document.getElementById("download-progress").hidden, null, "download box gone");
      await shot("lobby", true);

      const seen = await lobby.page.evaluate(measure);
      assert.equal(seen.topbar, expected.topbar);
      assert.equal(seen.h1, expected.h1);
      assert.equal(seen.sectionH2, expected.sectionH2);
      for (const name of ["installedTracks", "roomTracks"]) {
        assert.equal(seen[name].length, expected[name], name);
        assert.ok(equalTracks(seen[name]), `${name}: ${seen[name]}`);
      }
      assert.equal(seen.dialog, expected.dialog);
      assert.equal(seen.wideDialog, expected.wideDialog);
      assert.equal(seen.introPadding, expected.introPadding);
      assert.equal(seen.eyebrow, expected.eyebrow);
      assert.equal(seen.background, "rgb(12, 12, 15)");
      assert.equal(seen.hiddenRow, "none", "a hidden flex row stays hidden");

      // Keyboard focus shows the ring; the pointer's does not.
      await lobby.page.focus("#refresh");
      await lobby.page.keyboard.press("Shift+Tab");
      await lobby.page.keyboard.press("Tab");
      assert.deepEqual(
        await lobby.page.evaluate(() => {
          const style = getComputedStyle(document.activeElement);
          return [document.activeElement.id, style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
        }),
        ["refresh", "solid", "2px", "rgb(100, 173, 255)", "3px"],
      );

      // Disabled buttons: half transparent, except the market card's own button.
      await lobby.openMarket();
      await shot("market");
      // Read while shown: a grid that is not displayed has no tracks of its own.
      const marketTracks = await lobby.page.evaluate(() => getComputedStyle(document.getElementById("market-list")).gridTemplateColumns.split(" "));
      assert.equal(marketTracks.length, expected.installedTracks, `market tracks: ${marketTracks}`);
      assert.ok(marketTracks.every((track) => track === marketTracks[0]), `market tracks: ${marketTracks}`);
      assert.deepEqual(
        await lobby.page.evaluate(() => {
          const installed = [...document.querySelectorAll("#market-list article > button")].find((b) => b.textContent === "已安装");
          const style = getComputedStyle(installed);
          return [installed.disabled, style.opacity, style.backgroundColor, style.color];
        }),
        [true, "1", "rgb(44, 44, 46)", "rgb(161, 161, 170)"],
      );
      await lobby.closeDialog("market-dialog");

      await lobby.openCreate(GAME);
      await shot("create");
      await lobby.click("#create-submit");
      await lobby.untilMode(true);
      await lobby.untilPluginState("房主");
      await shot("plugin");
      const plugin = await lobby.page.evaluate(() => ({
        bar: parseFloat(getComputedStyle(document.querySelector(".topbar")).height),
        container: parseFloat(getComputedStyle(document.getElementById("plugin-container")).height),
        frame: document.getElementById("plugin-frame").getBoundingClientRect().height,
        brandLine: getComputedStyle(document.querySelector(".brand small")).display,
        settings: getComputedStyle(document.getElementById("settings-open")).display,
        scroll: getComputedStyle(document.body).overflow,
      }));
      assert.deepEqual(plugin, {
        bar: expected.pluginBar,
        container: expected.container,
        frame: expected.container,
        brandLine: "none",
        settings: "none",
        scroll: "hidden",
      });
      await lobby.click("#close-plugin");
      await lobby.until(() => document.getElementById("leave-dialog").open, null, "leave dialog");
      await shot("leave");
      await lobby.click("#leave-confirm");
      await lobby.untilMode(false);

      await lobby.click("#settings-open");
      await lobby.until(() => document.getElementById("settings-dialog").open, null, "settings");
      await shot("settings");
    });
  }
});
