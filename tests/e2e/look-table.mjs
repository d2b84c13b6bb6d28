// The lobby's look as one table that every engine must pass: the real program's web view and
// Chromium run the same steps on the same plugins and rooms and read the same boxes and computed
// styles. The window starts at its default size, is made as small as it may be while scrolled to
// the bottom, and grows back the same way; in each size the lobby, the market, the settings and
// create dialogs, an uninstall confirmation and a failed download over an open dialog are read
// and photographed.
//
// A driver is what an engine's suite hands in: `evaluate(fn, arg)` runs `fn(arg)` in the page and
// answers its (awaited) JSON result, `waitFor(what, fn, arg)` waits until it answers a truthy
// value, `resize(width, height)` gives the window that inner size, `shot(name)` keeps a picture.
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { ROOM_GAME, PLUGINS, variantSource } from "./lobby-page.mjs";

export const LOOK_SIZES = Object.freeze([
  Object.freeze({ width: 1120, height: 800 }),
  Object.freeze({ width: 420, height: 620 }),
]);

// The longest name a manifest may carry, with no place to break it.
export const LONG_NAME = "Vexa".repeat(15);
// A plugin of the market whose package is missing, so that its install fails and the download
// box stays with its error until it is dismissed.
export const BROKEN_NAME = "下载失败测试";
export const INSTALLED_NAMES = Object.freeze(["网页测试插件", "房间测试游戏", "网络测试插件", "接口练习插件", LONG_NAME]);

// The plugin sources of the look's market, made in `root` (the market card of the one with a
// native component is seen only; its component is a stand-in, NATIVE_COMPONENT below). Every
// description takes one line in a market card at both sizes: a card not laid out yet is as high
// as such a card, and the table checks that it is.
export async function lookSources(root) {
  const webOnly = join(PLUGINS, "web-only");
  const variant = (source, changes) => variantSource(root, source, changes);
  return [
    webOnly,
    await variant(ROOM_GAME, { description: "按大厅的命令建房或入房的测试游戏。" }),
    join(PLUGINS, "network"),
    await variant(join(PLUGINS, "api-exerciser"), { description: "调用插件接口的测试插件。" }),
    await variant(join(PLUGINS, "native"), { description: "带原生组件的测试插件。" }),
    await variant(webOnly, { id: "test.long-name", key: "long-name", name: LONG_NAME }),
    await variant(webOnly, { id: "test.broken", key: "broken", name: BROKEN_NAME }),
  ];
}

export const NATIVE_COMPONENT = "test.native/windows";

// Removes the broken plugin's package files from a built market folder.
export async function breakMarket(marketDir, releases) {
  const broken = releases.find((release) => release.manifest.name === BROKEN_NAME);
  for (const artifact of Object.values(broken.artifacts)) await rm(join(marketDir, artifact.path), { force: true });
}

// Four rooms per installed plugin, more than a window shows at either size.
export function seedLookRooms(server, releases) {
  for (const release of releases) {
    if (release.manifest.name === BROKEN_NAME) continue;
    const metadata = JSON.stringify({ id: release.id, version: release.version, release: release.release, protocol: release.manifest.protocol });
    server.command({ cmd: "seedRooms", count: 4, namePrefix: `${release.manifest.name.slice(0, 6)} 桌 `, metadata });
  }
  return 4 * (releases.length - 1);
}

// ---------------------------------------------------------------------------------------------
// In the page (each function is sent on its own, so it holds what it uses)

// Two painted frames: what was scrolled or opened has been laid out and drawn.
async function settle() {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}

async function scrollPage(where) {
  const scroller = document.scrollingElement;
  scroller.scrollTop = where === "top" ? 0 : scroller.scrollHeight;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return scroller.scrollTop;
}

// The lobby, or the open market dialog, from the top: reads the card heights, scrolls through and
// back (so that every card has been near the view once), and reads its boxes again.
async function listLook(part) {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const round = (value) => Math.round(value * 10) / 10;
  const ratio = (box) => Math.round((box.width / box.height) * 100) / 100;
  const unique = (values) => [...new Set(values)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const box = (node) => node.getBoundingClientRect();
  const all = (selector) => [...document.querySelectorAll(selector)];
  // One-line texts that run past their box without being cut.
  const uncut = (selector) =>
    all(selector)
      .filter((node) => {
        const style = getComputedStyle(node);
        const cut = style.overflowX === "hidden" && style.textOverflow === "ellipsis" && style.whiteSpace === "nowrap";
        return node.scrollWidth > node.clientWidth + 1 && !cut;
      })
      .map((node) => node.textContent.slice(0, 12));
  const market = part === "market";
  const scroller = market ? document.getElementById("market-dialog") : document.scrollingElement;
  const heights = market
    ? () => all("#market-list article").map((card) => round(box(card).height))
    : () => ({
        installed: unique(all("#installed article").map((card) => round(box(card).height))),
        rooms: unique(all("#rooms .room-card").map((card) => round(box(card).height))),
      });
  scroller.scrollTop = 0;
  await frame();
  // Cards the view has not reached since the list was drawn or the window changed: placeholders.
  const first = heights();
  const before = scroller.scrollHeight;
  for (let top = 0; top < scroller.scrollHeight; top += scroller.clientHeight / 2) {
    scroller.scrollTop = top;
    await frame();
  }
  scroller.scrollTop = 0;
  await frame();
  const seen = { heightsAtFirst: first, heightsAfterScrolling: heights(), scrollHeight: [before, scroller.scrollHeight] };
  if (market) {
    const view = box(scroller);
    const covers = all("#market-list .plugin-cover").map(box).filter((cover) => cover.top >= view.top && cover.bottom <= view.bottom);
    return {
      ...seen,
      columns: getComputedStyle(document.getElementById("market-list")).gridTemplateColumns.split(" ").length,
      coverRatios: unique(covers.map(ratio)),
      uncut: uncut("#market-list h3"),
    };
  }
  const installed = all("#installed article");
  const covers = installed.map((card) => box(card.querySelector(".plugin-cover")));
  return {
    ...seen,
    installedColumns: getComputedStyle(document.getElementById("installed")).gridTemplateColumns.split(" ").length,
    installedDisplay: unique(installed.map((card) => getComputedStyle(card).display)),
    installedHeights: seen.heightsAfterScrolling.installed,
    coverRatios: unique(covers.map(ratio)),
    coverSizes: unique(covers.map((cover) => `${round(cover.width)}x${round(cover.height)}`)),
    roomHeights: seen.heightsAfterScrolling.rooms,
    rooms: all("#rooms .room-card").length,
    uncut: uncut("#installed h3, #installed p, .room-copy strong, .room-copy small"),
  };
}

// An open form dialog: its box, whether its submit button takes a click where it is drawn, and
// its list field beside its text field.
async function formDialogLook(id) {
  const round = (value) => Math.round(value * 10) / 10;
  const dialog = document.getElementById(id);
  dialog.scrollTop = 0;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const outer = dialog.getBoundingClientRect();
  const submit = dialog.querySelector("form > button[type=submit]").getBoundingClientRect();
  const hit = document.elementFromPoint(submit.left + submit.width / 2, submit.top + submit.height / 2);
  const select = dialog.querySelector("select");
  const input = dialog.querySelector("input:not([type=checkbox])");
  const style = getComputedStyle(select);
  return {
    width: round(outer.width),
    height: round(outer.height),
    withinWindow: outer.top >= 16 - 0.5 && outer.bottom <= innerHeight - 16 + 0.5,
    submitReachable: hit?.type === "submit" && dialog.contains(hit),
    select: {
      height: round(select.getBoundingClientRect().height),
      inputHeight: round(input.getBoundingClientRect().height),
      appearance: style.appearance,
      background: style.backgroundColor,
      border: `${style.borderTopWidth} ${style.borderTopColor}`,
      radius: style.borderTopLeftRadius,
      color: style.color,
    },
  };
}

// The open confirmation: it does not run wider than itself.
function confirmLook() {
  const dialog = document.getElementById("action-dialog");
  return { title: document.getElementById("action-title").textContent.slice(0, 12), overflows: dialog.scrollWidth > dialog.clientWidth };
}

// The download box: whether it is drawn and its dismiss button takes a click where it is drawn
// (over an open dialog too); with `click`, what a click there did.
function downloadBox(click) {
  const box = document.getElementById("download-progress");
  const button = document.getElementById("download-dismiss");
  const { left, top, width, height } = button.getBoundingClientRect();
  const shown = !box.hidden && width > 0;
  const hit = document.elementFromPoint(left + width / 2, top + height / 2);
  if (click) hit?.click();
  return { shown, reachable: hit === button, hidden: box.hidden, dialogs: [...document.querySelectorAll("dialog[open]")].map((dialog) => dialog.id) };
}

// ---------------------------------------------------------------------------------------------
// Steps

// Clicks the element that matches `selector` and holds `text` (when given), once it is there and enabled.
function clickWhenThere(driver, selector, text = null) {
  return driver.waitFor(`${selector} ${text ?? ""}`, ([sel, label]) => {
    const node = [...document.querySelectorAll(sel)].find((n) => (label === null || n.textContent === label) && !n.disabled);
    node?.click();
    return Boolean(node);
  }, [selector, text]);
}

async function openMarket(driver) {
  await clickWhenThere(driver, "#market-open");
  await driver.waitFor("the market checked", () =>
    document.getElementById("market-dialog").open &&
    document.getElementById("market-status").textContent === "仅支持最新版本，旧插件需更新后使用。" &&
    document.querySelectorAll("#market-list article").length > 0);
}

async function closeDialog(driver, id) {
  await driver.evaluate((dialogId) => document.getElementById(dialogId).close() ?? true, id);
  await driver.waitFor(`${id} closed`, (dialogId) => !document.getElementById(dialogId).open, id);
}

// Clicks the main button of the market card named `name`.
function clickMarketCard(driver, name, label) {
  return driver.waitFor(`"${label}" of ${name}`, ([n, l]) => {
    const card = [...document.querySelectorAll("#market-list article")].find((c) => c.querySelector("h3")?.textContent === n);
    const button = card?.querySelector("button.primary");
    if (!button || button.disabled || button.textContent !== l) return false;
    button.click();
    return true;
  }, [name, label]);
}

// Installs the look's plugins from the market, one after the other.
export async function installLookPlugins(driver) {
  await openMarket(driver);
  for (const name of INSTALLED_NAMES) {
    await clickMarketCard(driver, name, "安装");
    await driver.waitFor(`${name} installed`, (n) => [...document.querySelectorAll("#installed h3")].some((h) => h.textContent === n), name);
  }
  await driver.waitFor("the download box gone", () => document.getElementById("download-progress").hidden);
  await closeDialog(driver, "market-dialog");
}

// Waits until the room list shows `count` rooms (asking again while it does not).
export function untilRooms(driver, count) {
  return driver.waitFor(`${count} rooms`, (n) => {
    if (document.querySelectorAll("#rooms .room-card").length >= n) return true;
    document.getElementById("refresh").click();
    return false;
  }, count);
}

// What the table holds for a window of this width.
export function expectedLook(width) {
  const narrow = width <= 600;
  return {
    lobby: {
      installedColumns: narrow ? 1 : 3,
      installedDisplay: [narrow ? "grid" : "flex"],
      // The compact row: a 60 x 72 cover and two button rows inside 12px padding.
      ...(narrow ? { installedHeights: [98], coverSizes: ["60x72"] } : { coverRatios: [1.78] }),
      roomHeights: [narrow ? 72 : 88],
      uncut: [],
    },
    market: { columns: narrow ? 1 : 3, coverRatios: [narrow ? 2.1 : 1.78], uncut: [] },
    dialog: { width: narrow ? 388 : 440, withinWindow: true, submitReachable: true },
    select: { appearance: "none", background: "rgb(17, 17, 20)", border: "1px rgba(255, 255, 255, 0.15)", radius: "10px", color: "rgb(245, 245, 247)" },
    confirm: { overflows: false },
    download: { shown: true, reachable: true, hidden: false, dialogs: ["market-dialog"] },
  };
}

const pick = (record, keys) => Object.fromEntries(keys.map((key) => [key, record[key]]));

// Runs the whole table through `driver`; answers [{size, state, expected, seen}] rows for the
// suite to assert (and every box read, in `seen`). `snap(state)` photographs a state.
export async function runLookTable(driver) {
  const rows = [];
  let shots = 0;
  const path = [...LOOK_SIZES, LOOK_SIZES[0]];
  for (const [step, size] of path.entries()) {
    const label = `${size.width}x${size.height}${step === 0 ? "" : `-after-${step}`}`;
    const expected = expectedLook(size.width);
    const snap = (state) => driver.shot(`${String(++shots).padStart(2, "0")}-${label}-${state}`);
    // As a user shrinks or widens the window while reading the bottom of the lobby.
    if (step > 0) await driver.evaluate(scrollPage, "bottom");
    await driver.resize(size.width, size.height);
    await driver.evaluate(settle);

    const lobby = await driver.evaluate(listLook, "lobby");
    await snap("lobby");
    await driver.evaluate(scrollPage, "bottom");
    await snap("lobby-end");
    await driver.evaluate(scrollPage, "top");
    rows.push({ size: label, state: "lobby", expected: expected.lobby, seen: lobby });
    rows.push({ size: label, state: "lobby card heights before scrolling through", expected: lobby.heightsAfterScrolling, seen: lobby.heightsAtFirst });
    rows.push({ size: label, state: "lobby scroll height before and after scrolling through", expected: [lobby.scrollHeight[1], lobby.scrollHeight[1]], seen: lobby.scrollHeight });
    if (step === path.length - 1) break;

    await openMarket(driver);
    const market = await driver.evaluate(listLook, "market");
    await snap("market");
    rows.push({ size: label, state: "market", expected: expected.market, seen: market });
    // The placeholder adds up the lines' heights as written; one engine lays lines out at whole
    // pixels, and its cards come out up to 3px lower.
    const largest = Math.max(...market.heightsAtFirst.map((height, i) => Math.abs(height - market.heightsAfterScrolling[i])));
    rows.push({ size: label, state: "market card heights before scrolling through", expected: { withinThreePixels: true }, seen: { withinThreePixels: largest <= 3, largest, ...market } });

    // A failed install over the open market: the box keeps its error until dismissed.
    await clickMarketCard(driver, BROKEN_NAME, "安装");
    await driver.waitFor("the failed download", (name) => {
      const box = document.getElementById("download-progress");
      return !box.hidden && box.classList.contains("download-error") && document.getElementById("download-name").textContent.startsWith(name);
    }, BROKEN_NAME);
    await driver.waitFor("the market card again", (name) =>
      [...document.querySelectorAll("#market-list article")].some((c) => c.querySelector("h3")?.textContent === name && c.querySelector("button.primary")?.textContent === "安装"), BROKEN_NAME);
    await snap("download-over-dialog");
    rows.push({ size: label, state: "download box over the dialog it was shown in", expected: expected.download, seen: await driver.evaluate(downloadBox, false) });
    await closeDialog(driver, "market-dialog");
    rows.push({ size: label, state: "download box after that dialog closed", expected: { ...expected.download, dialogs: [] }, seen: await driver.evaluate(downloadBox, false) });
    await clickWhenThere(driver, "#settings-open");
    await driver.waitFor("the settings dialog", () => document.getElementById("settings-dialog").open);
    await snap("download-over-later-dialog");
    rows.push({ size: label, state: "download box over a dialog opened later, clicked", expected: { ...expected.download, hidden: true, dialogs: ["settings-dialog"] }, seen: await driver.evaluate(downloadBox, true) });
    await closeDialog(driver, "settings-dialog");
    await driver.evaluate(() => document.getElementById("download-progress").hidden || (document.getElementById("download-dismiss").click() ?? true));

    // The two form dialogs, each opened by its button.
    for (const [name, opener, text] of [["settings", "#settings-open", null], ["create", "#installed article button.primary", "创建房间"]]) {
      const id = `${name}-dialog`;
      await clickWhenThere(driver, opener, text);
      await driver.waitFor(`the ${name} dialog`, (dialogId) => document.getElementById(dialogId).open, id);
      const dialog = await driver.evaluate(formDialogLook, id);
      await snap(name);
      rows.push({ size: label, state: `${name} dialog`, expected: expected.dialog, seen: dialog });
      rows.push({ size: label, state: `${name} dialog: list field`, expected: { ...expected.select, height: dialog.select.inputHeight }, seen: dialog.select });
      await closeDialog(driver, id);
    }

    // The uninstall confirmation of the plugin with the longest name.
    await driver.evaluate((name) => {
      const card = [...document.querySelectorAll("#installed article")].find((c) => c.querySelector("h3")?.textContent === name);
      card.querySelector(".quiet-button").click();
      return true;
    }, LONG_NAME);
    await driver.waitFor("the confirmation", () => document.getElementById("action-dialog").open);
    const confirm = await driver.evaluate(confirmLook);
    await snap("confirm");
    rows.push({ size: label, state: "uninstall confirmation", expected: expected.confirm, seen: confirm });
    await closeDialog(driver, "action-dialog");
  }
  // What each row expects, out of all it read.
  return rows.map((row) => ({ ...row, picked: Array.isArray(row.expected) ? row.seen : pick(row.seen, Object.keys(row.expected)) }));
}
