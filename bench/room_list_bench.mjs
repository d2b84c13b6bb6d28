// Page benchmarks of a long room list, in Chromium and in the real program (its demo build under a
// virtual display of its own), against the local room server holding 10,000 rooms at 150 a page:
// - a refresh in which 1% of the rooms changed (90 renamed or locked, 5 gone, 5 new), from the list
//   in hand to the laid-out document, beside drawing the cards of the changed rooms alone into an
//   empty list, by the same page;
// - the longest gap between two frames over 15 s in which the lobby refreshes on its 5 s timer and
//   1% of the rooms change before each listing, beside 15 s of the same lobby left idle.
// Pairs are taken in turn; each ratio is the median of the repetitions' ratios, the lowest and
// highest beside it.
//   node bench/room_list_bench.mjs [repetitions] [chromium|program|both]
import { startRoomServer } from "../tools/room-server/server.mjs";
import { launchChromium } from "../tests/e2e/harness.mjs";
import { Program } from "../tests/e2e/program.mjs";
import { atMost, median, pairedRatios, recordRatio, summaryText } from "./ratio-table.mjs";

const ROOMS = 10000;
const PAGE_SIZE = 150;
const SPAN_MS = 15000;
const repetitions = Number(process.argv[2] ?? 3);
const engines = process.argv[3] ?? "both";
const METADATA = JSON.stringify({ id: "bench.rooms", version: "1.0.0", release: "b".repeat(64), protocol: "p" });

// The server's rooms change by 1% at the start of each listing, spread over the whole list: 90
// edits (names and locks), 5 rooms gone, 5 new at its end. `last` holds the ids of the changed and
// the new rooms.
function churnOnEachListing(server) {
  const churn = { round: 0, last: [] };
  server.view.on((event) => {
    if (event.event !== "frame" || !event.control?.startsWith("op:101\n") || event.body?.includes('"after"')) return;
    churn.round += 1;
    const rooms = [...server.service.rooms.values()];
    const ids = rooms.map((room) => room.roomId);
    const edits = Array.from({ length: 90 }, (_, k) =>
      k % 2 === 0 ? { roomId: ids[k * 111], name: `房间 ${k} · 第 ${churn.round} 轮` } : { roomId: ids[k * 111], locked: !rooms[k * 111].locked });
    server.command({ cmd: "editRooms", edits });
    server.command({ cmd: "removeRooms", roomIds: Array.from({ length: 5 }, (_, k) => ids[k * 2000 + 1055]) });
    server.command({ cmd: "seedRooms", count: 5, metadata: METADATA, namePrefix: `新房间 ${churn.round}-` });
    churn.last = [...edits.map((edit) => edit.roomId), ...[...server.service.rooms.keys()].slice(-5)];
  });
  return churn;
}

// Runs in the page, once: the room client's listing as the benchmark steers it. It lists from the
// server when `bench.live` or `bench.fetch` is set (the latter once), else it gives `bench.list`
// at once; while `bench.hold` is set, a listing waits for it. When `bench.expect` is set, it notes
// there, before it answers, what the answer is to show: the title elements of cards whose title
// changes with their new titles, the number of new rooms, and the cards there are now.
// `bench.settled()` waits until no listing is under way (or one waits for the hold) and the room
// cards have not changed for a second.
async function steerListing() {
  const { RoomClient } = await import(new URL("./transport.js", document.baseURI).href);
  const listRooms = RoomClient.prototype.listRooms;
  const bench = { live: false, fetch: false, list: null, last: null, given: [], expect: null, hold: null, held: false, listings: 0, listedAt: 0 };
  window.bench = bench;
  const title = (room) => `${room.locked ? "🔒 " : ""}${room.name}`;
  RoomClient.prototype.listRooms = async function (...args) {
    if (bench.hold) {
      bench.held = true;
      await bench.hold;
      bench.held = false;
    }
    if (bench.live || bench.fetch || !bench.list) {
      bench.fetch = false;
      bench.list = bench.last = await listRooms.apply(this, args);
    }
    if (bench.expect) {
      const before = new Map(bench.given.map((room) => [room.roomId, title(room)]));
      const shown = new Map([...document.querySelectorAll("#rooms .room-card strong")].map((strong) => [strong.textContent, strong]));
      for (const room of bench.list) {
        if (!before.has(room.roomId)) bench.expect.fresh += 1;
        else if (before.get(room.roomId) !== title(room)) bench.expect.titles.push([shown.get(before.get(room.roomId)), title(room)]);
      }
      bench.expect.known = new WeakSet(document.getElementsByClassName("room-card"));
    }
    bench.given = bench.list;
    bench.listings += 1;
    bench.listedAt = performance.now();
    return bench.list;
  };
  bench.refresh = () => {
    // A refresh under way ignores the button: it is clicked until a listing was taken.
    const listings = bench.listings;
    const click = () => (bench.listings === listings ? document.getElementById("refresh").click() : clearInterval(clicks));
    const clicks = setInterval(click, 200);
    click();
  };
  bench.settled = () =>
    new Promise((resolve) => {
      let changed = performance.now();
      const observer = new MutationObserver(() => (changed = performance.now()));
      observer.observe(document.getElementById("rooms"), { childList: true, subtree: true });
      const poll = setInterval(() => {
        const idle = !document.getElementById("refresh").disabled || bench.held;
        if (!idle || performance.now() - changed < 1000) return;
        clearInterval(poll);
        observer.disconnect();
        resolve();
      }, 100);
    });
  // The list shown from now on is one the benchmark gave.
  bench.refresh();
  await bench.settled();
  return true;
}

// Runs in the page: gives `list` ("last" for the last one listed from the server, or room ids of
// it, or none), or with `fetch` a new list from the server, through the refresh button; answers
// the time from the list in hand to the laid-out document once the room list shows the new title
// of every card whose title changed and a card for every new room (or, for an empty list, no
// card). The watch costs little per change and reads no count of the whole list, so that it weighs
// alike on drawings of few and of many changes. (The page takes off the cards of rooms that went
// before it fills or adds any.)
async function drawing({ list, fetch = false }) {
  const { bench } = window;
  bench.live = false;
  if (list === "last") bench.list = bench.last;
  else if (list) bench.list = bench.last.filter((room) => list.includes(room.roomId));
  bench.fetch = fetch;
  const expect = { titles: [], fresh: 0, known: null };
  bench.expect = expect;
  const rooms = document.getElementById("rooms");
  const empty = Array.isArray(list) && list.length === 0;
  let fresh = 0;
  const end = new Promise((resolve) => {
    new MutationObserver((records, observer) => {
      if (!expect.known) return;
      for (const record of records) {
        // New cards arrive on the shelves, the list's children.
        if (record.type !== "childList" || record.target.parentNode !== rooms) continue;
        for (const node of record.addedNodes) {
          if (expect.known.has(node)) continue;
          expect.known.add(node);
          fresh += 1;
        }
      }
      if (fresh < expect.fresh || !expect.titles.every(([strong, text]) => strong.textContent === text)) return;
      if (empty && rooms.childElementCount > 0) return;
      observer.disconnect();
      document.body.offsetHeight;
      resolve(performance.now());
    }).observe(rooms, { childList: true, characterData: true, subtree: true });
  });
  bench.refresh();
  const done = await end;
  bench.expect = null;
  return done - bench.listedAt;
}

// Runs in the page: the longest gap between two frames over `ms`, with the lobby refreshing on its
// own timer against the changing server (`live`), or idle: its listing held, after the drawing
// under way has ended (no change to the room cards for a second).
async function longestGap({ live, ms }) {
  const { bench } = window;
  let release = null;
  if (live) {
    bench.live = true;
  } else {
    bench.hold = new Promise((resolve) => (release = resolve));
    await bench.settled();
  }
  const longest = await new Promise((resolve) => {
    let last = null;
    let gap = 0;
    const start = performance.now();
    const frame = (now) => {
      if (last !== null) gap = Math.max(gap, now - last);
      last = now;
      if (now - start < ms) requestAnimationFrame(frame);
      else resolve(gap);
    };
    requestAnimationFrame(frame);
  });
  if (release) {
    bench.hold = null;
    release();
  }
  bench.live = false;
  return longest;
}

// One engine's measurements through `run(fn, arg)` (runs a function in its page) and `until(n)`
// (waits until its lobby shows n room cards).
async function measure(name, { run, until }, churn) {
  await until(ROOMS);
  await run(steerListing);
  // Once unmeasured, so that the page's code runs optimised as it does in a lobby that has been
  // open a while.
  await run(drawing, { fetch: true });
  const refreshes = [];
  const alone = [];
  const live = [];
  const idle = [];
  for (let i = 0; i < repetitions; i += 1) {
    refreshes.push(await run(drawing, { fetch: true }));
    const changed = churn.last;
    await run(drawing, { list: [] });
    alone.push(await run(drawing, { list: changed }));
    await run(drawing, { list: "last" });
    live.push(await run(longestGap, { live: true, ms: SPAN_MS }));
    idle.push(await run(longestGap, { live: false, ms: SPAN_MS }));
    await until(ROOMS);
  }
  const rows = [
    [`${name}: refresh of ${ROOMS} rooms, 1% changed`, "drawing the changed rooms' cards alone", refreshes, alone, 5],
    [`${name}: longest frame gap, ${SPAN_MS / 1000} s of refreshes`, `the same span of the idle lobby`, live, idle, 3],
  ];
  for (const [what, against, measured, baseline, target] of rows) {
    const ratios = pairedRatios(measured, baseline);
    console.log(`${what} / ${against}: ${median(measured).toFixed(1)} / ${median(baseline).toFixed(1)} ms = ${summaryText(ratios)} (target at most ${target}x)`);
    recordRatio(what, against, ratios, atMost(target));
  }
}

async function chromiumEngine(server) {
  const browser = await launchChromium();
  const page = await (await browser.newContext({ viewport: { width: 1120, height: 800 } })).newPage();
  await page.goto(`http://127.0.0.1:${server.ports.http}/`);
  return {
    run: (fn, arg) => page.evaluate(fn, arg),
    until: (count) => page.waitForFunction((n) => document.querySelectorAll("#rooms .room-card").length === n, count, { timeout: 120000, polling: 200 }),
    close: () => browser.close(),
  };
}

async function programEngine(server) {
  const program = await Program.start({ name: "room-list-bench", settings: { host: "127.0.0.1", port: server.ports.tcp, transport: "TCP" } });
  return {
    run: (fn, arg) => program.evaluate(fn, arg),
    until: (count) => program.waitFor("the room cards", (n) => document.querySelectorAll("#rooms .room-card").length === n, [count], 120000),
    close: () => program.stop(),
  };
}

async function main() {
  const server = await startRoomServer({ https: false, pageSize: PAGE_SIZE });
  server.command({ cmd: "seedRooms", count: ROOMS, metadata: METADATA, namePrefix: "房间 " });
  const churn = churnOnEachListing(server);
  try {
    const chosen = { chromium: [["Chromium", chromiumEngine]], program: [["program", programEngine]] }[engines]
      ?? [["Chromium", chromiumEngine], ["program", programEngine]];
    for (const [name, start] of chosen) {
      const engine = await start(server);
      try {
        await measure(name, engine, churn);
      } finally {
        await engine.close();
      }
    }
  } finally {
    await server.close();
  }
}

await main();
