// The signed market catalog in Chromium, against a market built by the market tool with a key made
// for this run: what verifies, what is refused with which text, refreshes per market, the stored
// catalog at start, and the Wycheproof ECDSA vectors through the same verification.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { makeKeyPair, trustList } from "../../tools/market/lib/keys.mjs";
import { signCatalog } from "../../tools/market/lib/build.mjs";
import { BROWSER, EACH_TEST, browserSuite } from "./harness.mjs";
import { makeTestMarket, smallRelease } from "./market-fixture.mjs";

let market;
const suite = browserSuite({
  server: async () => {
    market = await makeTestMarket();
    return { marketDir: market.dir };
  },
});
after(() => market?.remove());

// The shared test material lies beside the checkout (or beside its parent, for work trees), as
// the C++ build looks for it.
const REPOSITORY = join(dirname(fileURLToPath(import.meta.url)), "../..");
const SHARED = process.env.VEXA_SHARED_DIR ?? [join(REPOSITORY, "../shared"), join(REPOSITORY, "../../shared")].find((dir) => existsSync(dir));
const VECTORS = SHARED && join(SHARED, "vectors/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");

// Runs in the page: one PluginStore, kept as window.store, with the store module as window.plugins.
async function openStore() {
  window.plugins = await import("./plugin-store.js");
  window.store = new window.plugins.PluginStore();
  // A failure as {error, name}, so the test sees the page's text.
  window.outcome = async (work) => {
    try {
      return { value: await work() };
    } catch (error) {
      return { error: error.message, name: error.name };
    }
  };
}

async function page(options = {}) {
  const user = await suite.open(BROWSER, { trust: market.trust, lobby: false, ...options });
  await user.page.evaluate(openStore);
  return user.page;
}

const verify = (p, envelope) => p.evaluate((e) => outcome(async () => (await store.verify(e)).releases.map((r) => r.id)), envelope);

// A catalog text with one byte changed, still valid JSON.
const tamper = (payload) => payload.replace('"version":"1.0.0"', '"version":"1.0.1"');

function flipped(signature) {
  const bytes = Buffer.from(signature, "base64");
  bytes[10] ^= 1;
  return bytes.toString("base64");
}

// The raw r||s signature in DER form, as another signer might write it.
function der(signature) {
  const bytes = Buffer.from(signature, "base64");
  const integer = (part) => {
    let trimmed = part;
    while (trimmed.length > 1 && trimmed[0] === 0 && trimmed[1] < 0x80) trimmed = trimmed.subarray(1);
    if (trimmed[0] >= 0x80) trimmed = Buffer.concat([Buffer.from([0]), trimmed]);
    return Buffer.concat([Buffer.from([0x02, trimmed.length]), trimmed]);
  };
  const body = Buffer.concat([integer(bytes.subarray(0, 32)), integer(bytes.subarray(32))]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]).toString("base64");
}

describe("catalog verification", () => {
  test("a catalog built by the market tool verifies against the page's trust list", EACH_TEST, async () => {
    const p = await page();
    assert.deepEqual(await verify(p, market.envelope), { value: ["test.web-only", "test.network", "test.native"] });
  });

  test("refusals, each with its text", EACH_TEST, async () => {
    const good = market.envelope;
    const catalog = JSON.parse(good.payload);
    const other = makeKeyPair().privateKey;
    const cases = [
      ["a payload changed by one byte", { ...good, payload: tamper(good.payload) }, "插件市场签名无效"],
      ["a changed signature", { ...good, signature: flipped(good.signature) }, "插件市场签名无效"],
      ["a signature by a key the page does not trust", signCatalog(good.payload, other), "插件市场签名无效"],
      ["a signature in DER form", { ...good, signature: der(good.signature) }, "插件市场签名无效"],
      ["no signature", { payload: good.payload }, "插件市场签名缺失"],
      ["a payload that is not a text", { payload: catalog, signature: good.signature }, "插件市场签名缺失"],
      ["schemaVersion 2", market.sign({ ...catalog, schemaVersion: 2 }), "插件市场格式无效"],
      ["releases that are not a list", market.sign({ schemaVersion: 1, releases: {} }), "插件市场格式无效"],
      ["10,001 releases", market.sign({ schemaVersion: 1, releases: Array.from({ length: 10001 }, () => ({})) }), "插件市场格式无效"],
    ];
    const p = await page();
    for (const [what, envelope, text] of cases) {
      assert.equal((await verify(p, envelope)).error, text, what);
    }
    // Not base64 at all: the platform's own error, never taken for a signature.
    const notBase64 = await verify(p, { ...good, signature: "!!!!" });
    assert.equal(notBase64.name, "InvalidCharacterError");
  });

  test("an invalid release is left out by itself: the others verify, and the console names it", EACH_TEST, async () => {
    const broken = JSON.parse(market.envelope.payload);
    broken.releases[1].version = "2.0.0";
    const p = await page();
    const warnings = [];
    p.on("console", (message) => message.type() === "warning" && warnings.push(message));
    assert.deepEqual(await verify(p, market.sign(broken)), { value: ["test.web-only", "test.native"] });
    const [warning] = warnings;
    assert.deepEqual(await warning.args()[1].jsonValue(), [{ id: "test.network", error: "插件发布身份无效" }]);
  });

  test("a catalog of 10,000 releases passes", EACH_TEST, async () => {
    const p = await page();
    const envelope = market.sign({ schemaVersion: 1, releases: Array.from({ length: 10000 }, (_, n) => smallRelease(n)) });
    const result = await p.evaluate((e) => outcome(async () => (await store.verify(e)).releases.length), envelope);
    assert.deepEqual(result, { value: 10000 });
  });

  test("a trust-list key that cannot be imported does not stop the keys after it", EACH_TEST, async () => {
    const unusable = { kty: "EC", crv: "P-256", x: "AAAA", y: "AAAA" };
    const p = await page({ trust: { keys: [unusable, ...market.trust.keys] } });
    assert.deepEqual(await verify(p, market.envelope), { value: ["test.web-only", "test.network", "test.native"] });
    // With nothing usable the import failure itself is shown.
    const alone = await page({ trust: { keys: [unusable] } });
    const result = await verify(alone, market.envelope);
    assert.ok(result.error && !result.error.startsWith("插件"), JSON.stringify(result));
  });

  test("a second trusted key verifies what the first does not", EACH_TEST, async () => {
    const other = trustList([makeKeyPair().privateKey]);
    const p = await page({ trust: { keys: [...other.keys, ...market.trust.keys] } });
    assert.deepEqual(await verify(p, market.envelope), { value: ["test.web-only", "test.network", "test.native"] });
  });

  test("a page without its trust list refuses every catalog, and reads the list once", EACH_TEST, async () => {
    const user = await suite.open(BROWSER, { lobby: false });
    let asked = 0;
    await user.context.route("**/plugin-trust.json", (route) => {
      asked += 1;
      return route.fulfill({ status: 404, body: "" });
    });
    await user.page.evaluate(openStore);
    for (let i = 0; i < 2; i++) assert.equal((await verify(user.page, market.envelope)).error, "缺少插件信任配置");
    assert.equal(asked, 1);
  });

  test("the Wycheproof ECDSA P-256 SHA-256 vectors: valid signatures pass, invalid ones are refused", { ...EACH_TEST, skip: !VECTORS && "no shared test vectors" }, async () => {
    const { testGroups } = JSON.parse(readFileSync(VECTORS, "utf8"));
    const p = await page();
    // Groups without a JWK give the point's coordinates; the page's trust list holds JWKs.
    const coordinate = (hex) => Buffer.from(hex.padStart(64, "0").slice(-64), "hex").toString("base64url");
    const groups = testGroups.map((group) => ({
      jwk: group.publicKeyJwk ?? { kty: "EC", crv: "P-256", x: coordinate(group.publicKey.wx), y: coordinate(group.publicKey.wy) },
      tests: group.tests.map(({ tcId, msg, sig, result }) => ({
        tcId,
        result,
        // The messages are ASCII, so each is a payload text whose UTF-8 bytes are the message.
        payload: Buffer.from(msg, "hex").toString("latin1"),
        signature: Buffer.from(sig, "hex").toString("base64"),
      })),
    }));
    assert.ok(groups.every((g) => g.tests.every((t) => Buffer.from(t.payload, "utf8").toString("hex") === Buffer.from(t.payload, "latin1").toString("hex"))));
    const outcomes = await p.evaluate(async (all) => {
      const seen = [];
      for (const { jwk, tests } of all) {
        const vectorStore = new plugins.PluginStore();
        vectorStore.trust = Promise.resolve({ keys: [jwk] });
        for (const { tcId, result, payload, signature } of tests) {
          const { error } = await outcome(() => vectorStore.verify({ payload, signature }));
          seen.push({ tcId, result, error });
        }
      }
      return seen;
    }, groups);
    assert.equal(outcomes.length, 262);
    for (const { tcId, result, error } of outcomes) {
      // A valid signature gets past the signature check and fails later, on the payload.
      if (result === "valid") assert.notEqual(error, "插件市场签名无效", `tcId ${tcId}`);
      else assert.equal(error, "插件市场签名无效", `tcId ${tcId}`);
    }
  });
});

describe("refresh and the stored catalog", () => {
  test("refresh fetches, verifies and stores; a new page restores it with cached", EACH_TEST, async () => {
    const user = await suite.open(BROWSER, { trust: market.trust, lobby: false });
    await user.page.evaluate(openStore);
    const requests = [];
    user.page.on("request", (request) => {
      if (request.url().endsWith("/catalog.json")) requests.push(request.url());
    });
    const result = await user.page.evaluate(async () => {
      const [a, b] = await Promise.all([store.refresh(), store.refresh()]);
      return { same: a === b, ids: store.latest().map((r) => r.id), url: store.catalogURL };
    });
    const base = `http://127.0.0.1:${suite.server.ports.http}/plugins/`;
    assert.deepEqual(result, { same: true, ids: ["test.web-only", "test.network", "test.native"], url: base });
    assert.deepEqual(requests, [`${base}catalog.json`]);

    const restored = await user.page.evaluate(async () => {
      const fresh = new plugins.PluginStore();
      const catalog = await fresh.cached();
      const stored = await fresh.get("state", "catalog");
      return { ids: catalog.releases.map((r) => r.id), marketURL: stored.marketURL, keys: Object.keys(stored) };
    });
    assert.deepEqual(restored, { ids: ["test.web-only", "test.network", "test.native"], marketURL: base, keys: ["payload", "signature", "marketURL"] });
  });

  test("a market change during a refresh fails it and leaves the catalog in use", EACH_TEST, async () => {
    const p = await page();
    const result = await p.evaluate(async () => {
      await store.refresh();
      const before = store.catalog;
      const running = store.refresh.call(store);
      // Same market: joined; then the address changes before the first await returns.
      localStorage.setItem("vexa.market", JSON.stringify(`${location.origin}/elsewhere/`));
      store.refreshing = null;
      const late = store.refresh();
      localStorage.removeItem("vexa.market");
      const settled = await Promise.allSettled([running, late]);
      return { reasons: settled.map((s) => s.reason?.message ?? "ok"), kept: store.catalog === before, refreshing: store.refreshing };
    });
    assert.equal(result.kept, true);
    assert.equal(result.refreshing, null);
    assert.ok(result.reasons.includes("插件市场已切换，请重试"), JSON.stringify(result));
  });

  test("cached: nothing stored, another market's catalog, and a stored catalog that no longer verifies", EACH_TEST, async () => {
    const p = await page();
    const empty = await p.evaluate(async () => (await store.cached()).releases.length);
    assert.equal(empty, 0);
    const others = await p.evaluate(async (envelope) => {
      await store.put("state", "catalog", { ...envelope, marketURL: "https://elsewhere.example/plugins/" });
      const fromOther = (await new plugins.PluginStore().cached()).releases.length;
      await store.put("state", "catalog", { ...envelope, payload: envelope.payload.replace("1.0.0", "1.0.1") });
      const tampered = await outcome(() => new plugins.PluginStore().cached());
      return { fromOther, tampered: tampered.error };
    }, market.envelope);
    assert.deepEqual(others, { fromOther: 0, tampered: "插件市场签名无效" });
  });

  test("a market address with a query, fragment, user or another scheme is refused; a bare path gains its slash", EACH_TEST, async () => {
    const p = await page();
    const results = await p.evaluate(() => {
      const read = (text) => {
        localStorage.setItem("vexa.market", JSON.stringify(text));
        try {
          return plugins.marketURL().href;
        } catch (error) {
          return error.message;
        }
      };
      return [
        read("https://market.example/plugins"),
        read("https://market.example/plugins/?"),
        read("https://market.example/plugins/?a=1"),
        read("https://market.example/plugins/#x"),
        read("https://user@market.example/plugins/"),
        read("ftp://market.example/plugins/"),
      ];
    });
    assert.deepEqual(results, [
      "https://market.example/plugins/",
      "https://market.example/plugins/",
      "插件市场地址无效",
      "插件市场地址无效",
      "插件市场地址无效",
      "插件市场地址无效",
    ]);
  });

  test("plain browser fetch: only files under the market, limits before and while reading", EACH_TEST, async () => {
    const p = await page();
    const results = await p.evaluate(async () => {
      const read = async (path, limit) => (await outcome(() => store.fetch(path, limit))).error ?? "ok";
      return {
        inside: await read("catalog.json", 4194304),
        up: await read("../catalog.json", 4194304),
        elsewhere: await read("https://elsewhere.example/plugins/catalog.json", 4194304),
        small: await read("catalog.json", 100),
        missing: await read("nothing.json", 100),
      };
    });
    assert.deepEqual(results, {
      inside: "ok",
      up: "插件下载地址越界",
      elsewhere: "插件下载地址越界",
      small: "插件文件过大",
      missing: "插件市场请求失败：404",
    });
  });
});
