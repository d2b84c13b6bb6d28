// Page benchmarks of the plugin store, run in Chromium against a market served by the local room
// server:
// - a refresh of the largest catalog the fetch accepts (4 MiB) beside the work it cannot avoid,
//   done with the bare platform: the same fetch, one crypto.subtle.verify of the same signature,
//   JSON.parse of the envelope and of its payload, and one IndexedDB put of the same text;
// - latest plus a trust test of every release of a catalog of 10,000 beside one pass over the
//   releases.
// Each pair is measured in the same page, taking turns; each ratio is the median of the
// repetitions' ratios, the lowest and highest beside it.
//   node bench/plugin_store_bench.mjs [repetitions]
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { signCatalog } from "../tools/market/lib/build.mjs";
import { makeKeyPair, trustList } from "../tools/market/lib/keys.mjs";
import { startRoomServer } from "../tools/room-server/server.mjs";
import { launchChromium } from "../tests/e2e/harness.mjs";
import { atMost, median, pairedRatios, printRatio } from "./ratio-table.mjs";

const RELEASES = 10000;
const CATALOG_LIMIT = 4194304;
const repetitions = Number(process.argv[2] ?? 7);

// The smallest valid release of plugin number n; versions vary so the current-release choice
// compares them.
function release(n) {
  const id = `b.p${n}`;
  const version = `1.${n % 17}.0`;
  const hash = n.toString(16).padStart(64, "0");
  return {
    id,
    version,
    release: hash,
    manifest: {
      schemaVersion: 1, id, key: "b", name: "N", version, hostApi: 1, protocol: "b",
      roomFeature: "0".repeat(32), room: { minMembers: 1, maxMembers: 8 },
      targets: { web: { entry: "main.js" } }, permissions: [], description: "",
    },
    artifacts: { web: { path: `${id}/${version}/web-${hash}.json`, sha256: hash, size: 4096 } },
  };
}

const catalogText = (count, privateKey) =>
  JSON.stringify(signCatalog({ schemaVersion: 1, releases: Array.from({ length: count }, (_, n) => release(n)) }, privateKey));

// Valid releases need three 64-digit hashes each, so 10,000 of them cannot fit the 4 MiB limit
// of a catalog fetch; the refresh runs on as many as fit.
function largestFetchableCatalog(privateKey) {
  const per = Buffer.byteLength(catalogText(2, privateKey)) - Buffer.byteLength(catalogText(1, privateKey));
  let count = Math.floor(CATALOG_LIMIT / per);
  let text = catalogText(count, privateKey);
  while (Buffer.byteLength(text) > CATALOG_LIMIT) text = catalogText(--count, privateKey);
  return { text, count };
}

// Runs in the page: interleaved repetitions of each pair, each side's times in milliseconds in the
// order taken.
async function measure([repeat, many]) {
  const plugins = await import("./plugin-store.js");
  const time = async (work) => {
    const start = performance.now();
    await work();
    return performance.now() - start;
  };
  const encoder = new TextEncoder();
  const [jwk] = (await (await fetch("./plugin-trust.json")).json()).keys;
  const key = await crypto.subtle.importKey("jwk", jwk, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
  const db = await new Promise((resolve, reject) => {
    const request = indexedDB.open("bench-baseline", 1);
    request.onupgradeneeded = () => request.result.createObjectStore("state");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  let sink = 0;
  const bare = async () => {
    const text = await (await fetch("./plugins/catalog.json", { cache: "no-store" })).text();
    const envelope = JSON.parse(text);
    const signature = Uint8Array.from(atob(envelope.signature), (c) => c.charCodeAt(0));
    if (!(await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signature, encoder.encode(envelope.payload)))) {
      throw new Error("the catalog's signature did not verify");
    }
    sink += JSON.parse(envelope.payload).releases.length;
    await new Promise((resolve, reject) => {
      const tx = db.transaction("state", "readwrite");
      tx.objectStore("state").put(text, "catalog");
      tx.oncomplete = resolve;
      tx.onabort = () => reject(tx.error);
    });
  };
  const store = new plugins.PluginStore();
  await store.refresh();
  await bare();
  const refresh = [];
  const baseline = [];
  for (let i = 0; i < repeat; i++) {
    const ours = () => time(() => store.refresh()).then((ms) => refresh.push(ms));
    const theirs = () => time(bare).then((ms) => baseline.push(ms));
    if (i % 2 === 0) {
      await ours();
      await theirs();
    } else {
      await theirs();
      await ours();
    }
  }
  // The trust tests run on a catalog of 10,000 releases, put in use as a refresh would.
  const refreshed = store.catalog;
  const large = await store.verify(many);
  const collator = new Intl.Collator("en", { numeric: true });
  const checks = [];
  const pass = [];
  // The first round of each is left out: it compiles the code it runs. A round takes a few
  // milliseconds, so it runs three times as often as the refresh, for a steadier median.
  for (let i = -1; i < 3 * repeat; i++) {
    // A catalog object of its own each round, so the current releases are worked out anew.
    const releases = large.releases;
    store.catalog = { ...large };
    const checked = await time(() => {
      for (const record of store.latest()) store.trusted(record);
    });
    const passed = await time(() => {
      const kept = new Map();
      for (const r of releases) {
        const held = kept.get(r.id);
        if (!held || collator.compare(r.version, held.version) >= 0) kept.set(r.id, r);
      }
      sink += kept.size;
    });
    if (i < 0) continue;
    checks.push(checked);
    pass.push(passed);
  }
  store.catalog = refreshed;
  db.close();
  return { refresh, baseline, checks, pass, bytes: (await (await fetch("./plugins/catalog.json", { cache: "no-store" })).text()).length, count: refreshed.releases.length, sink };
}

const dir = await mkdtemp(join(tmpdir(), "store-bench-"));
const { privateKey } = makeKeyPair();
const fetchable = largestFetchableCatalog(privateKey);
await writeFile(join(dir, "catalog.json"), fetchable.text);
const many = JSON.parse(catalogText(RELEASES, privateKey));
const server = await startRoomServer({ https: false, marketDir: dir, keepEvents: false });
const browser = await launchChromium();
try {
  const context = await browser.newContext();
  const trust = JSON.stringify(trustList([privateKey]));
  await context.route("**/plugin-trust.json", (route) => route.fulfill({ status: 200, contentType: "application/json", body: trust }));
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.ports.http}/`, { waitUntil: "domcontentloaded" });
  const r = await page.evaluate(measure, [repetitions, many]);
  const ms = (values, digits) => median(values).toFixed(digits);
  console.log(`refresh: catalog of ${r.count} releases, ${r.bytes} bytes; trust tests: ${RELEASES} releases; medians of ${repetitions} refresh and ${3 * repetitions} trust test runs`);
  console.log(`  refresh ${ms(r.refresh, 1)} ms, bare fetch + verify + parse + put ${ms(r.baseline, 1)} ms, latest + trusted ${ms(r.checks, 2)} ms, one pass ${ms(r.pass, 2)} ms`);
  printRatio("refresh (fetch, verify, parse, validate, store)", "fetch, verify, JSON.parse and IndexedDB put of the same text", pairedRatios(r.refresh, r.baseline), atMost(1.5));
  printRatio("latest + trusted of every release", "one pass over the releases", pairedRatios(r.checks, r.pass), atMost(2));
} finally {
  await browser.close();
  await server.close();
  await rm(dir, { recursive: true, force: true });
}
