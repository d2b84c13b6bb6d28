// Page benchmarks of the plugin store, run in Chromium against a market served by the local room
// server: a refresh of a 4 MiB catalog of 10,000 releases beside JSON.parse of the same text, and
// latest plus a trust test of every release beside one pass over the releases. Each pair is
// measured in the same page, interleaved, and reported as the ratio of the medians.
//   node bench/plugin_store_bench.mjs [repetitions]
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { signCatalog } from "../tools/market/lib/build.mjs";
import { makeKeyPair, trustList } from "../tools/market/lib/keys.mjs";
import { startRoomServer } from "../tools/room-server/server.mjs";
import { launchChromium } from "../tests/e2e/harness.mjs";
import { atMost, printRatio } from "./ratio-table.mjs";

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

// Runs in the page: interleaved repetitions of each pair, medians in milliseconds.
async function measure([repeat, many]) {
  const plugins = await import("./plugin-store.js");
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const time = async (work) => {
    const start = performance.now();
    await work();
    return performance.now() - start;
  };
  const text = await (await fetch("./plugins/catalog.json", { cache: "no-store" })).text();
  const store = new plugins.PluginStore();
  await store.refresh();
  const refresh = [];
  const parse = [];
  const checks = [];
  const pass = [];
  const collator = new Intl.Collator("en", { numeric: true });
  let sink = 0;
  for (let i = 0; i < repeat; i++) {
    refresh.push(await time(() => store.refresh()));
    parse.push(await time(() => {
      sink += JSON.parse(text).payload.length;
    }));
  }
  // The trust tests run on a catalog of 10,000 releases, put in use as a refresh would.
  const refreshed = store.catalog;
  const large = await store.verify(many);
  for (let i = 0; i < repeat; i++) {
    // A catalog object of its own each round, so the current releases are worked out anew.
    const releases = large.releases;
    store.catalog = { ...large };
    checks.push(await time(() => {
      for (const record of store.latest()) store.trusted(record);
    }));
    pass.push(await time(() => {
      const kept = new Map();
      for (const r of releases) {
        const held = kept.get(r.id);
        if (!held || collator.compare(r.version, held.version) >= 0) kept.set(r.id, r);
      }
      sink += kept.size;
    }));
  }
  store.catalog = refreshed;
  return { refresh: median(refresh), parse: median(parse), checks: median(checks), pass: median(pass), bytes: text.length, count: refreshed.releases.length, sink };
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
  console.log(`refresh: catalog of ${r.count} releases, ${r.bytes} bytes; trust tests: ${RELEASES} releases; medians of ${repetitions} runs`);
  console.log(`  refresh ${r.refresh.toFixed(1)} ms, JSON.parse ${r.parse.toFixed(1)} ms, latest + trusted ${r.checks.toFixed(2)} ms, one pass ${r.pass.toFixed(2)} ms`);
  printRatio("refresh (fetch, verify, parse, validate, store)", "JSON.parse of the same text", r.refresh / r.parse, atMost(3));
  printRatio("latest + trusted of every release", "one pass over the releases", r.checks / r.pass, atMost(2));
} finally {
  await browser.close();
  await server.close();
  await rm(dir, { recursive: true, force: true });
}
