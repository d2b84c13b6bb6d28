// Page benchmarks of the lobby, run in Chromium against the local room server and a market built
// by the market tool, each beside a baseline measured in the same page or the same run:
// - start to an interactive lobby (the first room list of 20 rooms drawn and the installed plugin
//   restored from the stored catalog) beside loading a bare page that fetches and compiles the
//   same files and makes the same three round trips to the same server over a plain WebSocket:
//   connect, confirm the identity, list the rooms;
// - drawing a room list of 1,000 rooms, and a market of 1,000 plugins, beside creating the same
//   number of bare elements; each is timed from the moment its data is in hand to the laid-out
//   document.
// Pairs are interleaved; each ratio is the median of the repetitions' ratios, the lowest and
// highest beside it.
//   node bench/lobby_bench.mjs [repetitions]
import { cp, mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildMarket, signCatalog } from "../tools/market/lib/build.mjs";
import { makeKeyPair, trustList } from "../tools/market/lib/keys.mjs";
import { startRoomServer } from "../tools/room-server/server.mjs";
import { launchChromium } from "../tests/e2e/harness.mjs";
import { atMost, median, pairedRatios, recordRatio, summaryText } from "./ratio-table.mjs";
import { smallRelease } from "../tests/e2e/market-fixture.mjs";

const COUNT = 1000;
const START_ROOMS = 20;
const repetitions = Number(process.argv[2] ?? 7);
const WEB = new URL("../web/", import.meta.url).pathname;
const ROOM_GAME = new URL("../tests/plugins/room-game", import.meta.url).pathname;
const MODULES = [
  "app.js", "transport.js", "plugin-store.js", "plugin-runtime.js", "legacy-data.js", "plugin-package.js",
  "plugin-download.js", "microphone.js",
];
// What the bare page does over a plain WebSocket once its document is read, as the page's module
// would: connect, send the stored identity and keep the confirmed one, list the rooms. Resolves
// with the moment the room list arrived.
function bareRoundTrips() {
  const encoder = new TextEncoder();
  const frame = (kind, control, body) => {
    const head = encoder.encode(control);
    const data = encoder.encode(body);
    const bytes = new Uint8Array(17 + head.length + data.length);
    const view = new DataView(bytes.buffer);
    view.setUint16(0, 0xfcfc);
    view.setUint32(2, bytes.length);
    view.setUint32(6, head.length);
    view.setUint32(10, data.length);
    bytes.set([3, kind, 0], 14);
    bytes.set(head, 17);
    bytes.set(data, 17 + head.length);
    return bytes;
  };
  const identityKey = `vexa.identity.${location.host}`;
  window.bareRooms = new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://${location.host}/ws`);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => socket.send(frame(3, "", localStorage.getItem(identityKey) ?? "{}"));
    socket.onmessage = ({ data }) => {
      const bytes = new Uint8Array(data);
      const view = new DataView(data);
      if (bytes[15] === 4) {
        localStorage.setItem(identityKey, new TextDecoder().decode(bytes.subarray(17 + view.getUint32(6))));
        socket.send(frame(16, `op:101\nrequestId:${"0".repeat(31)}1\n`, "{}"));
      } else if (bytes[15] === 18) {
        resolve(performance.now());
        socket.close();
      }
    };
    socket.onerror = () => reject(new Error("the bare WebSocket failed"));
  });
}

// The page's own head, with the modules fetched and compiled but not run, and the round trips of
// the start made by a module of its own.
const BARE = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title>
<link rel="icon" href="./icon.svg"><link rel="stylesheet" href="./style.css"><script src="./android-bridge.js"></script>
${MODULES.map((name) => `<link rel="modulepreload" href="./${name}">`).join("")}
<script type="module" src="./bare-round-trips.js"></script></head><body></body></html>`;

// Plugin number n of a market of many, with what a market card shows.
const release = (n) =>
  smallRelease(n, { name: `插件 ${n}`, permissions: ["room.messaging"], description: "基准测试用的插件。", license: "MIT" });

// Runs in the page before its scripts: the moment the lobby is interactive (a room card and an
// installed card drawn), and the timing hooks of the drawing benchmarks.
function instrument() {
  window.bench = { interactive: null };
  const done = () => document.querySelector("#rooms .room-card") && document.querySelector("#installed article");
  new MutationObserver((_, observer) => {
    if (window.bench.interactive === null && done()) {
      document.body.offsetHeight;
      window.bench.interactive = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

// Runs in the page: times each drawing of `list` from `bench.trigger()` (which resolves when the
// drawing's data is in hand) to the laid-out document, and beside it the same number of bare
// elements grouped as the cards are: per card a plain div holding plain spans with a short text,
// with no classes, styles or listeners. Before each, `bench.clear()` empties the list (or the
// list is emptied behind the page's back); `selector` picks the cards in it.
async function drawings([listId, selector, cards, repeat]) {
  const list = document.getElementById(listId);
  const laidOut = () =>
    new Promise((resolve) => {
      new MutationObserver((_, observer) => {
        if (list.querySelectorAll(selector).length < cards) return;
        observer.disconnect();
        document.body.offsetHeight;
        resolve(performance.now());
      }).observe(list, { childList: true, subtree: true });
    });
  const target = document.createElement("div");
  list.after(target);
  const bare = (perCard) => {
    const start = performance.now();
    const fragment = document.createDocumentFragment();
    for (let i = 0; i < cards; i += 1) {
      const card = document.createElement("div");
      for (let j = 1; j < perCard; j += 1) {
        const part = document.createElement("span");
        part.textContent = `文字 ${j}`;
        card.append(part);
      }
      fragment.append(card);
    }
    target.replaceChildren(fragment);
    document.body.offsetHeight;
    return performance.now() - start;
  };
  const drawn = [];
  const bareTimes = [];
  let perCard = 0;
  for (let i = 0; i < repeat; i += 1) {
    if (window.bench.clear) await window.bench.clear();
    else list.replaceChildren();
    const end = laidOut();
    const start = await window.bench.trigger();
    drawn.push((await end) - start);
    perCard = list.querySelectorAll(`${selector}, ${selector} *`).length / cards;
    bareTimes.push(bare(perCard));
    target.replaceChildren();
  }
  return { drawn, bare: bareTimes, perCard };
}

async function main() {
  const root = await mkdtemp(join(tmpdir(), "lobby-bench-"));
  const web = join(root, "web");
  const market = join(root, "market");
  try {
    const { privateKey } = makeKeyPair();
    await cp(WEB, web, { recursive: true });
    await writeFile(join(web, "plugin-trust.json"), JSON.stringify(trustList([privateKey])));
    await writeFile(join(web, "bare.html"), BARE);
    await writeFile(join(web, "bare-round-trips.js"), `(${bareRoundTrips})();\n`);
    const game = await buildMarket({ sources: [ROOM_GAME], out: market, privateKey });
    await mkdir(join(market, "many"), { recursive: true });
    const many = { schemaVersion: 1, releases: Array.from({ length: COUNT }, (_, n) => release(n)) };
    await writeFile(join(market, "many", "catalog.json"), JSON.stringify(signCatalog(many, privateKey)));

    const server = await startRoomServer({ https: false, webDir: web, marketDir: market, pageSize: 100 });
    const browser = await launchChromium();
    try {
      const origin = `http://127.0.0.1:${server.ports.http}`;
      const [record] = game.releases;
      const metadata = JSON.stringify({ id: record.id, version: record.version, release: record.release, protocol: record.manifest.protocol });
      // One page of rooms for the start; the rest before the room list is drawn.
      server.command({ cmd: "seedRooms", count: START_ROOMS, metadata, namePrefix: "基准房间 " });

      const context = await browser.newContext({ viewport: { width: 1120, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(instrument);
      // Once: install the game, so that each start restores it from the stored catalog.
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => window.bench.interactive === null && document.getElementById("market-status").textContent.startsWith("仅支持"));
      await page.click("#market-open");
      await page.click("#market-list button.primary");
      await page.waitForFunction(() => document.querySelector("#installed article button.primary")?.textContent === "创建房间", null, { timeout: 60000 });

      const starts = [];
      const bares = [];
      for (let i = 0; i < repetitions; i += 1) {
        await page.goto(`${origin}/`);
        starts.push(await page.waitForFunction(() => window.bench.interactive, null, { timeout: 60000 }).then((h) => h.jsonValue()));
        await page.goto(`${origin}/bare.html`, { waitUntil: "load" });
        bares.push(await page.evaluate(async () => Math.max(await window.bareRooms, performance.getEntriesByType("navigation")[0].loadEventEnd)));
      }

      // The room list: its data is in hand when the room client's list resolves.
      server.command({ cmd: "seedRooms", count: COUNT - START_ROOMS, metadata, namePrefix: "基准房间 " });
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => window.bench.interactive, null, { timeout: 60000 });
      await page.evaluate(async () => {
        const { RoomClient } = await import("./transport.js");
        const list = RoomClient.prototype.listRooms;
        let resolveStart = null;
        let empty = false;
        // The lobby keeps the cards of rooms it drew before: a drawing from nothing follows a
        // listing of no rooms.
        RoomClient.prototype.listRooms = async function (...args) {
          if (empty) return [];
          const rooms = await list.apply(this, args);
          resolveStart?.(performance.now());
          resolveStart = null;
          return rooms;
        };
        window.bench.clear = async () => {
          empty = true;
          const refresh = document.getElementById("refresh");
          while (document.querySelector("#rooms .room-card")) {
            if (!refresh.disabled) refresh.click();
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
          while (refresh.disabled) await new Promise((resolve) => setTimeout(resolve, 50));
          empty = false;
        };
        window.bench.trigger = () =>
          new Promise((resolve) => {
            resolveStart = resolve;
            document.getElementById("refresh").click();
          });
      });
      const rooms = await page.evaluate(drawings, ["rooms", ".room-card", COUNT, repetitions]);
      await page.evaluate(() => delete window.bench.clear);

      // The market: its data is in hand when the installed map, read first by the drawing, arrives.
      await page.evaluate((address) => localStorage.setItem("vexa.market", JSON.stringify(address)), `${origin}/plugins/many/`);
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => document.getElementById("market-status").textContent.startsWith("仅支持"), null, { timeout: 60000 });
      // Drawn in the open dialog: a list that is not displayed is never laid out.
      await page.click("#market-open");
      await page.waitForFunction((n) => document.querySelectorAll("#market-list article").length === n, COUNT, { timeout: 60000 });
      await page.evaluate(async () => {
        const { PluginStore } = await import("./plugin-store.js");
        const installed = PluginStore.prototype.installed;
        let resolveStart = null;
        PluginStore.prototype.installed = async function (...args) {
          const map = await installed.apply(this, args);
          resolveStart?.(performance.now());
          resolveStart = null;
          return map;
        };
        window.bench.trigger = () =>
          new Promise((resolve) => {
            resolveStart = resolve;
            const search = document.getElementById("market-search");
            search.value = "";
            search.dispatchEvent(new Event("input"));
          });
      });
      const plugins = await page.evaluate(drawings, ["market-list", "article", COUNT, repetitions]);

      const rows = [
        ["start to interactive lobby", "bare page load with the same three WebSocket round trips", starts, bares, 1.5],
        [`room list of ${COUNT}`, `${COUNT * rooms.perCard} bare elements`, rooms.drawn, rooms.bare, 2],
        [`market of ${COUNT}`, `${COUNT * plugins.perCard} bare elements`, plugins.drawn, plugins.bare, 2],
      ];
      console.log(`repetitions: ${repetitions}, medians in ms`);
      for (const [measure, against, measured, baseline, target] of rows) {
        const ratios = pairedRatios(measured, baseline);
        console.log(`${measure} / ${against}: ${median(measured).toFixed(1)} / ${median(baseline).toFixed(1)} = ${summaryText(ratios)} (target at most ${target}x)`);
        recordRatio(measure, against, ratios, atMost(target));
      }
    } finally {
      await browser.close();
      await server.close();
    }
  } finally {
    await rm(root, { recursive: true, force: true });
  }
}

await main();
