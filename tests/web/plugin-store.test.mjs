// The store's catalog side that needs no database, on the desktop host: the current release per
// plugin, the trust rule, the market address and market fetches through the host.
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";
import { fakeWindow } from "./fakes.mjs";

let plugins;
let win;
before(async () => {
  // The store module reads the host object once, through the transport module it imports.
  win = fakeWindow({ native: true });
  globalThis.window = win;
  plugins = await import("../../web/plugin-store.js");
});

const MARKET = "https://market.orvane.tech/plugins/";

function release(id, version, extra = {}) {
  return { id, version, release: `${version.replaceAll(".", "")}${id.length}`.padEnd(64, "0"), ...extra };
}

// A store with `releases` in use as the verified catalog of the current market.
function storeWith(releases, url = MARKET) {
  const store = new plugins.PluginStore();
  store.catalog = { schemaVersion: 1, releases };
  store.catalogURL = url;
  return store;
}

describe("latest", () => {
  test("one release per plugin, the greatest version winning and the later of equal ones, in first-seen order", () => {
    const a1 = release("a.a", "1.9.0");
    const b1 = release("b.b", "2.0.0");
    const a2 = release("a.a", "1.10.0");
    const a3 = release("a.a", "1.10.0", { note: "later" });
    const b0 = release("b.b", "1.99.99");
    assert.deepEqual(storeWith([a1, b1, a2, a3, b0]).latest(), [a3, b1]);
  });

  test("a plugin whose newest release is revoked drops out, even with an older one standing", () => {
    const older = release("a.a", "1.0.0");
    const newest = release("a.a", "1.1.0", { revoked: true });
    const other = release("b.b", "1.0.0", { revoked: 0 });
    assert.deepEqual(storeWith([older, newest, other]).latest(), [other]);
  });

  test("a catalog of another market counts as none, and so does none", () => {
    assert.deepEqual(storeWith([release("a.a", "1.0.0")], "https://elsewhere.example/plugins/").latest(), []);
    assert.deepEqual(new plugins.PluginStore().latest(), []);
  });

  test("is worked out once per catalog, not again for every trust test", () => {
    const releases = [release("a.a", "1.0.0"), release("b.b", "1.0.0")];
    let reads = 0;
    const counted = new Proxy(releases, {
      get(target, key, receiver) {
        if (key === Symbol.iterator) reads += 1;
        return Reflect.get(target, key, receiver);
      },
    });
    const store = storeWith(counted);
    for (let i = 0; i < 50; i++) for (const r of releases) store.trusted(r);
    assert.equal(reads, 1);
    store.catalog = { schemaVersion: 1, releases: counted };
    store.latest();
    assert.equal(reads, 2, "a new catalog is worked out anew");
  });
});

describe("the market address behind the trust tests", () => {
  const OTHER = "https://elsewhere.example/plugins/";
  const record = release("a.a", "1.0.0");

  test("is read from storage only after it may have changed, and every change is seen at once", () => {
    win.localStorage.items.clear();
    const store = storeWith([record]);
    let reads = 0;
    const getItem = win.localStorage.getItem;
    win.localStorage.getItem = function (key) {
      if (key === "vexa.market") reads += 1;
      return getItem.call(this, key);
    };
    const otherDocument = (key, value) => {
      if (value === undefined) win.localStorage.items.clear();
      else win.localStorage.setItem(key, JSON.stringify(value));
      win.dispatchEvent(Object.assign(new Event("storage"), { key }));
    };
    try {
      store.latest();
      reads = 0;
      for (let i = 0; i < 100; i++) store.trusted(record);
      assert.equal(reads, 0, "an unchanged address is not read again");

      const steps = [
        ["the settings store another market", () => plugins.storeMarketAddress(OTHER), []],
        ["the settings store this market again", () => plugins.storeMarketAddress(MARKET), [record]],
        ["another document changes it", () => otherDocument("vexa.market", OTHER), []],
        ["another document clears the storage", () => otherDocument(null), [record]],
        ["another document changes another key", () => win.dispatchEvent(Object.assign(new Event("storage"), { key: "vexa.sound" })), [record]],
      ];
      for (const [what, change, expected] of steps) {
        change();
        assert.deepEqual(store.latest(), expected, what);
        if (expected.length === 0) assert.throws(() => store.trusted(record), { message: "发布记录未通过当前市场签名校验" }, what);
        else assert.equal(store.trusted(record), undefined, what);
      }
      assert.equal(reads, 4, "one read per change that may have moved the address");
      assert.equal(win.localStorage.getItem("vexa.market"), null);
    } finally {
      win.localStorage.getItem = getItem;
      win.localStorage.items.clear();
    }
  });
});

describe("restoring the stored catalog at start", () => {
  test("asks for the trust list while the database has not answered yet", async () => {
    const saved = { fetch: globalThis.fetch, indexedDB: globalThis.indexedDB };
    const asked = [];
    globalThis.indexedDB = { open: () => ({}) };
    globalThis.fetch = (url) => {
      asked.push(String(url));
      return new Promise(() => {});
    };
    try {
      new plugins.PluginStore().cached();
      await new Promise((resolve) => setTimeout(resolve, 0));
      assert.deepEqual(asked, ["http://rooms.example:8080/plugin-trust.json"]);
    } finally {
      Object.assign(globalThis, saved);
    }
  });
});

describe("trusted and find", () => {
  const current = release("a.a", "1.2.0", { manifest: { name: "x" } });
  let store;
  before(() => {
    store = storeWith([release("a.a", "1.0.0"), current]);
  });
  const cases = [
    ["the current release itself", current, null],
    ["an equal copy", structuredClone(current), null],
    ["an older release", release("a.a", "1.0.0"), "插件已更新，请升级至最新版本 1.2.0"],
    ["the same fields in another key order", { version: current.version, ...current }, "发布记录未通过当前市场签名校验"],
    ["an extra field", { ...current, cover: "data:," }, "发布记录未通过当前市场签名校验"],
    ["a plugin the catalog does not name", release("z.z", "1.0.0"), "发布记录未通过当前市场签名校验"],
    ["nothing", undefined, "发布记录未通过当前市场签名校验"],
  ];
  for (const [what, record, expected] of cases) {
    test(`trusted: ${what}`, () => {
      if (expected === null) assert.equal(store.trusted(record), undefined);
      else assert.throws(() => store.trusted(record), { message: expected });
    });
  }

  test("find gives the current release, only with a matching identifier when one is given", async () => {
    assert.equal(await store.find("a.a"), current);
    assert.equal(await store.find("a.a", current.release), current);
    assert.equal(await store.find("a.a", "0".repeat(64)), null);
    assert.equal(await store.find("z.z"), null);
  });
});

describe("market address and fetch on the desktop host", () => {
  test("the platform is windows and the default market is the maker's, read anew at every call", () => {
    assert.equal(plugins.platform(), "windows");
    win.localStorage.items.clear();
    assert.equal(plugins.marketURL().href, MARKET);
    win.localStorage.setItem("vexa.market", JSON.stringify("http://127.0.0.1:9000/m"));
    assert.equal(plugins.marketURL().href, "http://127.0.0.1:9000/m/");
    win.localStorage.setItem("vexa.market", "not json");
    assert.equal(plugins.marketURL().href, MARKET);
    win.localStorage.items.clear();
  });

  test("fetch asks the host for files under the market and checks its answer", async () => {
    const store = new plugins.PluginStore();
    const host = win.host;
    const answers = [
      ["catalog.json", 10, "0123456789", { value: "0123456789" }],
      ["catalog.json", 10, "01234567890", { error: "插件响应无效" }],
      ["catalog.json", 5, "汉字", { error: "插件响应无效" }],
      ["catalog.json", 10, { not: "a text" }, { error: "插件响应无效" }],
      ["../catalog.json", 10, "x", { error: "插件下载地址越界" }],
      ["//elsewhere.example/plugins/catalog.json", 10, "x", { error: "插件下载地址越界" }],
    ];
    for (const [path, limit, answer, expected] of answers) {
      host.replies.marketFetch = answer;
      const outcome = await store.fetch(path, limit).then((value) => ({ value }), (error) => ({ error: error.message }));
      assert.deepEqual(outcome, expected, path);
    }
    const asked = host.calls.filter(([name]) => name === "marketFetch");
    assert.deepEqual(asked[0], ["marketFetch", `${MARKET}catalog.json`, 10]);
    assert.equal(asked.length, 4, "refused paths never reach the host");
  });

  test("a host failure reaches the caller with the host's own text", async () => {
    const store = new plugins.PluginStore();
    win.host.replies.marketFetch = undefined;
    win.host.failures.marketFetch = "插件市场连接失败";
    await assert.rejects(store.fetch("catalog.json", 10), { message: "插件市场连接失败" });
    delete win.host.failures.marketFetch;
  });
});
