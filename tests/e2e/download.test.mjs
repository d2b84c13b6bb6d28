// The plain browser's own package download in Chromium, against the room server's market serving
// and its `market` switch: resume from the checkpoint in the database (also after a reload), a
// server that ignores Range, and the answers that must not be resumed.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { cp, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, test } from "node:test";
import { BROWSER, EACH_TEST, browserSuite } from "./harness.mjs";
import { TEST_PLUGINS, makeTestMarket } from "./market-fixture.mjs";

const BIG = "test.big";
let market;
let bigScript;
let sourceDir;
const suite = browserSuite({
  server: async () => {
    // A plugin of about 1 MiB with multi-byte text, so checkpoints fall inside characters.
    sourceDir = await mkdtemp(join(tmpdir(), "big-plugin-"));
    await cp(join(TEST_PLUGINS[0]), sourceDir, { recursive: true });
    const manifest = JSON.parse(await readFile(join(sourceDir, "manifest.json"), "utf8"));
    Object.assign(manifest, { id: BIG, key: "big", name: "大插件" });
    await writeFile(join(sourceDir, "manifest.json"), JSON.stringify(manifest));
    bigScript = `// ${"维克萨房间 plugin bytes ".repeat(40000)}\n`;
    await writeFile(join(sourceDir, "main.js"), bigScript);
    market = await makeTestMarket({ sources: [...TEST_PLUGINS, sourceDir] });
    return { marketDir: market.dir };
  },
});
after(async () => {
  await market?.remove();
  if (sourceDir) await rm(sourceDir, { recursive: true, force: true });
});

const big = () => market.releases.find((r) => r.id === BIG).artifacts.web;

// Runs in the page: the store and download modules, one store with the market's catalog in use.
async function openStore() {
  window.plugins = await import("./plugin-store.js");
  window.downloads = await import("./plugin-download.js");
  window.store = new plugins.PluginStore();
  await store.refresh();
  window.outcome = async (work) => {
    try {
      return { value: await work() };
    } catch (error) {
      return { error: error.message, name: error.name };
    }
  };
  window.checkpoint = async (sha) => {
    const value = await store.get("state", `partial:${sha}`);
    return value instanceof Blob ? value.size : value;
  };
  window.fetchPackage = (artifact) =>
    outcome(() => downloads.downloadPackage(new URL(artifact.path, plugins.marketURL()).href, artifact, store));
}

async function open() {
  const user = await suite.open(BROWSER, { trust: market.trust, lobby: false });
  await user.page.evaluate(openStore);
  return user;
}

// The Range header of each request for `path`, as the server saw it.
function ranges(from, path) {
  return suite.server.view.events.slice(from).filter((e) => e.event === "market" && e.path === path).map((e) => e.range);
}

const digest = (text) => createHash("sha256").update(text, "utf8").digest("hex");

describe("browser package download", () => {
  test("a download cut off midway resumes after a reload from its checkpoint and ends byte-identical", EACH_TEST, async () => {
    const artifact = big();
    const cut = 700 * 1024;
    const user = await open();
    suite.server.setFaults({ market: { cutAfter: cut } });
    const failed = await user.page.evaluate((id) => outcome(() => store.install(store.latest().find((r) => r.id === id))), BIG);
    assert.ok(failed.error, "the cut download fails");
    const held = await user.page.evaluate((sha) => checkpoint(sha), artifact.sha256);
    assert.ok(held > 0 && held <= cut, `checkpoint of ${held} bytes`);

    suite.server.resetFaults();
    const from = suite.server.view.mark();
    await user.page.reload({ waitUntil: "domcontentloaded" });
    await user.page.evaluate(openStore);
    const result = await user.page.evaluate(async (id) => {
      const { payload } = await store.install(store.latest().find((r) => r.id === id));
      return { script: payload.script, checkpoint: await checkpoint((await store.find(id)).artifacts.web.sha256) };
    }, BIG);
    assert.deepEqual(ranges(from, artifact.path), [`bytes=${held}-`]);
    assert.equal(result.script, bigScript);
    assert.equal(result.checkpoint, null, "the installer clears the finished checkpoint");
  });

  test("a server that ignores Range sends the whole file again, which replaces the held bytes", EACH_TEST, async () => {
    const artifact = big();
    const user = await open();
    // Held bytes that are not the file's: kept, they would spoil the result.
    await user.page.evaluate((sha) => store.put("state", `partial:${sha}`, new Blob(["x".repeat(1000)])), artifact.sha256);
    suite.server.setFaults({ market: { range: "ignore" } });
    const from = suite.server.view.mark();
    const text = await user.page.evaluate((a) => fetchPackage(a), artifact);
    assert.equal(digest(text.value), artifact.sha256);
    assert.deepEqual(ranges(from, artifact.path), ["bytes=1000-"]);
    assert.equal(await user.page.evaluate((sha) => checkpoint(sha), artifact.sha256), artifact.size);
  });

  test("answers that cannot be resumed: each text, and what becomes of the checkpoint", EACH_TEST, async () => {
    const artifact = big();
    // [what, rule, text, checkpoint afterwards, bytes held before (the browser itself refuses
    // a 206 body longer than its range, so the long body comes whole)]
    const cases = [
      ["a range that starts elsewhere", { contentRange: `bytes 0-${artifact.size - 1}/${artifact.size}` }, "插件续传范围无效，请重试", null, 1000],
      ["a range of another complete length", { contentRange: `bytes 1000-${artifact.size - 1}/${artifact.size + 1}` }, "插件续传范围无效，请重试", null, 1000],
      ["no content-range on a 206", { contentRange: false }, "插件续传范围无效，请重试", null, 1000],
      ["a body longer than the file", { extraBytes: 1, chunked: true }, "插件文件超过声明大小", null, 0],
      ["a declared length above the missing bytes", { lengthDelta: 1, cutAfter: 0 }, "插件文件大小异常", 1000, 1000],
      ["a server error", { status: 500 }, "插件下载失败：500，重试可继续下载", 1000, 1000],
    ];
    const user = await open();
    const prefix = (await readFile(join(market.dir, artifact.path))).subarray(0, 1000);
    for (const [what, rule, text, kept, held] of cases) {
      await user.page.evaluate(([sha, bytes]) => store.put("state", `partial:${sha}`, bytes.length ? new Blob([new Uint8Array(bytes)]) : null),
        [artifact.sha256, [...prefix.subarray(0, held)]]);
      suite.server.setFaults({ market: rule });
      const result = await user.page.evaluate((a) => fetchPackage(a), artifact);
      assert.equal(result.error, text, what);
      assert.equal(await user.page.evaluate((sha) => checkpoint(sha), artifact.sha256), kept, what);
    }
  });

  test("a complete checkpoint is returned without a request; one longer than the file is ignored", EACH_TEST, async () => {
    const artifact = big();
    const user = await open();
    // The page holds the whole file first, fetched before the requests that count.
    await user.page.evaluate(async (a) => {
      window.whole = await (await fetch(new URL(a.path, plugins.marketURL()))).blob();
    }, artifact);
    const from = suite.server.view.mark();
    const whole = await user.page.evaluate(async (a) => {
      await store.put("state", `partial:${a.sha256}`, whole);
      return fetchPackage(a);
    }, artifact);
    assert.equal(digest(whole.value), artifact.sha256);
    assert.deepEqual(ranges(from, artifact.path), []);

    const longer = await user.page.evaluate(async (a) => {
      await store.put("state", `partial:${a.sha256}`, new Blob([whole, new Uint8Array(1)]));
      return fetchPackage(a);
    }, artifact);
    assert.equal(digest(longer.value), artifact.sha256);
    assert.deepEqual(ranges(from, artifact.path), [null]);
  });
});
