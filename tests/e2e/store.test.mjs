// Installing, loading and uninstalling plugins in Chromium's IndexedDB, against a market built by
// the market tool. The desktop host is the fake host object, whose downloads fetch the market's
// files and report progress as the desktop does; the plain browser downloads by itself.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";
import { installFakeRedoviZaza } from "../web/fakes.mjs";
import { BROWSER, EACH_TEST, browserSuite } from "./harness.mjs";
import { makeTestMarket } from "./market-fixture.mjs";

let market;
const suite = browserSuite({
  server: async () => {
    market = await makeTestMarket();
    return { marketDir: market.dir };
  },
});
after(() => market?.remove());

const release = (id) => structuredClone(market.releases.find((r) => r.id === id));

// Another build of a plugin: a new version, or the same version rebuilt.
function rebuilt(id, version = "2.0.0") {
  const r = release(id);
  const text = JSON.stringify(r).replaceAll(`/${r.version}/`, `/${version}/`);
  const next = JSON.parse(text);
  next.version = version;
  next.manifest.version = version;
  next.release = "e".repeat(64);
  return next;
}

const catalogOf = (...releases) => ({ schemaVersion: 1, releases });

// Runs in the page: the store module and one store, progress reports in `reports`, and the
// desktop host's downloads served from the room server's market folder.
async function openStore() {
  window.plugins = await import("./plugin-store.js");
  window.store = new window.plugins.PluginStore();
  window.reports = [];
  store.onProgress = (report) => reports.push(report);
  window.outcome = async (work) => {
    try {
      return { value: await work() };
    } catch (error) {
      return { error: error.message };
    }
  };
  // Puts a signed catalog in use for the current market, as a refresh would.
  window.useCatalog = async (envelope) => {
    store.catalog = await store.verify(envelope);
    store.catalogURL = plugins.marketURL().href;
  };
  window.stored = async () => ({
    packages: await store.transaction("packages", "readonly", (s) => s.getAllKeys()),
    state: Object.fromEntries(await Promise.all(
      (await store.transaction("state", "readonly", (s) => s.getAllKeys())).map(async (key) => [key, key === "catalog" ? "…" : await store.get("state", key)]),
    )),
  });
  const host = window.RedoviZaza?.fake;
  if (!host) return;
  const get = async (url) => {
    const response = await fetch(url);
    if (!response.ok) throw `插件下载失败：${response.status}，重试可继续`;
    return response.text();
  };
  // Progress as the desktop pushes it: the start, the end, and a component's own event that
  // happens to look like progress.
  host.replies.marketFetch = (url) => get(url);
  host.replies.marketDownload = async (text) => {
    const { url, sha256, size } = JSON.parse(text);
    host.emit({ type: "pluginDownload", sha256, received: 0, total: size });
    const body = await get(url);
    host.emit({ type: "pluginDownload", sha256, received: size, total: size });
    return body;
  };
  host.replies.extensionPrepare = async (text) => {
    const { sha256, size } = JSON.parse(text);
    host.emit({ type: "pluginDownload", sha256, received: 1, total: size, componentSession: "7" });
    host.emit({ type: "pluginDownload", sha256, received: size, total: size });
    return JSON.stringify({ ready: true });
  };
}

async function open(host = "desktop") {
  const options = { trust: market.trust, lobby: false };
  let user;
  if (host === "desktop") {
    user = await suite.open(BROWSER, options);
    await user.page.addInitScript({ content: `if (window === window.top) (${installFakeRedoviZaza})(window, {});` });
    await user.page.reload({ waitUntil: "domcontentloaded" });
    await user.page.evaluate(() => localStorage.setItem("vexa.market", JSON.stringify(`${location.origin}/plugins/`)));
  } else {
    user = await suite.open(BROWSER, options);
  }
  await user.page.evaluate(openStore);
  await user.page.evaluate(() => store.refresh());
  return user.page;
}

const calls = (p, name) => p.evaluate((n) => RedoviZaza.fake.calls.filter(([m]) => m === n).map(([, ...args]) => args), name);

describe("install, load and uninstall", () => {
  test("desktop: a plugin with a native component goes in, loads and goes out", EACH_TEST, async () => {
    const p = await open();
    const r = release("test.native");
    const artifact = r.artifacts.windows;
    const component = artifact.native;
    const result = await p.evaluate(async (id) => {
      const record = store.latest().find((x) => x.id === id);
      const installed = await store.install(record);
      return { payload: installed.payload, same: JSON.stringify(installed.record) === JSON.stringify(record), map: await store.installed() };
    }, r.id);
    assert.equal(result.same, true);
    assert.deepEqual(result.map, { "test.native": r.release });
    assert.equal(typeof result.payload.script, "string");
    assert.equal(JSON.stringify(result.payload.manifest), JSON.stringify(r.manifest));

    const total = artifact.size + component.size;
    const reports = await p.evaluate(() => reports.map(({ received, phase }) => [received, phase]));
    assert.deepEqual(reports, [
      [0, "下载插件"],
      [0, "下载插件"],
      [artifact.size, "下载插件"],
      [artifact.size, "校验插件"],
      [artifact.size, "下载播放组件"],
      [total, "下载播放组件"],
      [total, "安装完成"],
    ]);
    const base = `http://127.0.0.1:${suite.server.ports.http}/plugins/`;
    const [[downloadText]] = await calls(p, "marketDownload");
    assert.equal(downloadText, JSON.stringify({ ...artifact, url: base + artifact.path }));
    const [[prepareText]] = await calls(p, "extensionPrepare");
    assert.equal(prepareText, JSON.stringify({ ...component, url: base + component.path }));

    const afterwards = await p.evaluate(async (id) => {
      const loaded = await store.load(id);
      const before = await stored();
      await store.uninstall(id);
      return { loaded: loaded.record.release, before, after: await stored(), load: await store.load(id) };
    }, r.id);
    assert.equal(afterwards.loaded, r.release);
    assert.deepEqual(afterwards.before.packages, [`test.native@${r.release}`]);
    assert.equal(afterwards.before.state[`partial:${artifact.sha256}`], null);
    assert.deepEqual(afterwards.after.packages, []);
    assert.deepEqual(afterwards.after.state.installed, {});
    assert.equal(afterwards.load, null);
  });

  test("plain browser: a web plugin downloads by itself; a windows-only plugin is refused before anything", EACH_TEST, async () => {
    const p = await open("browser");
    const result = await p.evaluate(async () => {
      const web = store.latest().find((x) => x.id === "test.web-only");
      const installed = await store.install(web);
      const first = reports.map(({ phase }) => phase);
      reports.length = 0;
      const windowsOnly = await outcome(() => store.install(store.latest().find((x) => x.id === "test.native")));
      return { id: installed.record.id, first, windowsOnly, reports: reports.length, map: await store.installed() };
    });
    assert.equal(result.id, "test.web-only");
    assert.deepEqual(result.first.at(-1), "安装完成");
    assert.deepEqual(result.windowsOnly, { error: "此插件不支持当前平台，支持：windows" });
    assert.equal(result.reports, 0);
    assert.deepEqual(Object.keys(result.map), ["test.web-only"]);
  });

  test("a stored package is reused: no download, the counts jump from 0 to the package size", EACH_TEST, async () => {
    const p = await open();
    const r = release("test.web-only");
    const phases = await p.evaluate(async (id) => {
      const record = store.latest().find((x) => x.id === id);
      await store.install(record);
      reports.length = 0;
      await store.select(id, null);
      await store.install(record);
      return reports.map(({ received, phase }) => [received, phase]);
    }, r.id);
    const size = r.artifacts.windows.size;
    assert.deepEqual(phases, [[0, "下载插件"], [size, "安装插件"], [size, "安装完成"]]);
    assert.equal((await calls(p, "marketDownload")).length, 1);
  });

  test("records that are not the current release are refused before anything is reported or fetched", EACH_TEST, async () => {
    const p = await open();
    const current = release("test.web-only");
    const reordered = { version: current.version, id: current.id, ...current };
    const older = rebuilt("test.web-only", "0.9.0");
    await p.evaluate((envelope) => useCatalog(envelope), market.sign(catalogOf(older, current)));
    const results = await p.evaluate(async (records) => {
      const seen = [];
      for (const record of records) seen.push((await outcome(() => store.install(record))).error);
      return { seen, reports: reports.length };
    }, [older, reordered]);
    assert.deepEqual(results, { seen: ["插件已更新，请升级至最新版本 1.0.0", "发布记录未通过当前市场签名校验"], reports: 0 });
    assert.deepEqual(await calls(p, "marketDownload"), []);
  });

  // The catalog moves on while the host works on one step; the install fails at the trust test
  // after that step and leaves no package, installed entry or checkpoint behind.
  for (const [step, method] of [["the package download", "marketDownload"], ["the component preparation", "extensionPrepare"]]) {
    test(`a catalog that stops naming the release during ${step} fails the install and leaves nothing`, EACH_TEST, async () => {
      const p = await open();
      const r = release("test.native");
      // The new build has a package file of its own, so the old file's checkpoint goes too.
      const newer = rebuilt("test.native");
      const file = newer.artifacts.windows;
      file.sha256 = "f".repeat(64);
      file.path = `test.native/2.0.0/windows-${file.sha256}.json`;
      const result = await p.evaluate(async ([m, envelope, id]) => {
        const answer = RedoviZaza.fake.replies[m];
        RedoviZaza.fake.replies[m] = async (...args) => {
          const value = await answer(...args);
          await useCatalog(envelope);
          return value;
        };
        const record = store.latest().find((x) => x.id === id);
        const failure = await outcome(() => store.install(record));
        return { failure, last: reports.at(-1), stored: await stored() };
      }, [method, market.sign(catalogOf(newer)), r.id]);
      assert.deepEqual(result.failure, { error: "插件已更新，请升级至最新版本 2.0.0" });
      assert.equal(result.last.phase, "下载未完成");
      assert.equal(result.last.error, "插件已更新，请升级至最新版本 2.0.0");
      assert.deepEqual(result.stored.packages, []);
      assert.equal(`partial:${r.artifacts.windows.sha256}` in result.stored.state, false);
      assert.deepEqual(result.stored.state.installed ?? {}, {});
    });
  }

  test("a failure while the release is still current keeps the stored package for the next attempt", EACH_TEST, async () => {
    const p = await open();
    const r = release("test.native");
    const result = await p.evaluate(async (id) => {
      RedoviZaza.fake.replies.extensionPrepare = () => Promise.reject("插件下载连接失败，重试可继续");
      const failure = await outcome(() => store.install(store.latest().find((x) => x.id === id)));
      return { failure, stored: await stored(), last: reports.at(-1) };
    }, r.id);
    assert.deepEqual(result.failure, { error: "插件下载连接失败，重试可继续" });
    assert.deepEqual(result.stored.packages, [`test.native@${r.release}`]);
    assert.deepEqual(result.last, {
      id: "test.native", name: r.manifest.name, received: r.artifacts.windows.size,
      total: r.artifacts.windows.size + r.artifacts.windows.native.size, phase: "下载未完成", error: "插件下载连接失败，重试可继续",
    });
  });

  test("downloaded texts that do not match the release are refused", EACH_TEST, async () => {
    const p = await open();
    const cases = [
      ["one byte short", "short", "插件文件校验失败，请重新下载"],
      ["another text of the same size", "swapped", "插件文件校验失败，请重新下载"],
      ["not a text", "object", "插件文件校验失败，请重新下载"],
    ];
    for (const [what, change, expected] of cases) {
      const result = await p.evaluate(async ([how, id]) => {
        const sha = store.latest().find((x) => x.id === id).artifacts.windows.sha256;
        await store.put("state", `partial:${sha}`, new Blob(["x"]));
        RedoviZaza.fake.replies.marketDownload = async (text) => {
          const body = await (await fetch(JSON.parse(text).url)).text();
          if (how === "short") return body.slice(0, -1);
          if (how === "swapped") return body.replace("test.web-only", "test.web-onlx");
          return { body };
        };
        const failure = await outcome(() => store.install(store.latest().find((x) => x.id === id)));
        return { failure, checkpoint: await store.get("state", `partial:${sha}`), packages: (await stored()).packages };
      }, [change, "test.web-only"]);
      assert.deepEqual(result, { failure: { error: expected }, checkpoint: null, packages: [] }, what);
    }
  });

  test("a package whose manifest differs from the release only in key order is refused", EACH_TEST, async () => {
    const p = await open();
    // A market whose package holds the manifest with two keys swapped, signed over the matching size and hash.
    const result = await p.evaluate(async (id) => {
      const record = store.latest().find((x) => x.id === id);
      const text = await (await fetch(new URL(record.artifacts.windows.path, plugins.marketURL()))).text();
      const pkg = JSON.parse(text);
      const { id: first, schemaVersion, ...rest } = pkg.manifest;
      const swapped = JSON.stringify({ ...pkg, manifest: { id: first, schemaVersion, ...rest } });
      const digest = [...new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(swapped)))]
        .map((b) => b.toString(16).padStart(2, "0")).join("");
      return { swapped, digest, size: new TextEncoder().encode(swapped).length };
    }, "test.web-only");
    const r = release("test.web-only");
    const artifact = { path: `${r.id}/${r.version}/windows-${result.digest}.json`, sha256: result.digest, size: result.size };
    const changed = { ...r, artifacts: { ...r.artifacts, windows: artifact } };
    await p.evaluate((envelope) => useCatalog(envelope), market.sign(catalogOf(changed)));
    const failure = await p.evaluate(async (text) => {
      RedoviZaza.fake.replies.marketDownload = () => text;
      return outcome(() => store.install(store.latest()[0]));
    }, result.swapped);
    assert.deepEqual(failure, { error: "插件包与发布信息不一致" });
  });

  test("host answers: no marketDownload, a component not ready, and a ready answer given as an object", EACH_TEST, async () => {
    const p = await open();
    const results = await p.evaluate(async () => {
      const find = (id) => store.latest().find((x) => x.id === id);
      const download = RedoviZaza.marketDownload;
      delete RedoviZaza.marketDownload;
      const missing = await outcome(() => store.install(find("test.web-only")));
      RedoviZaza.marketDownload = download;
      await store.install(find("test.web-only"));
      await store.select("test.web-only", null);
      delete RedoviZaza.marketDownload;
      const reused = await outcome(async () => (await store.install(find("test.web-only"))).record.id);
      RedoviZaza.marketDownload = download;
      RedoviZaza.fake.replies.extensionPrepare = () => JSON.stringify({ ready: false });
      const notReady = await outcome(() => store.install(find("test.native")));
      RedoviZaza.fake.replies.extensionPrepare = () => ({ ready: true });
      const objectAnswer = await outcome(async () => (await store.install(find("test.native"))).record.id);
      return { missing, reused, notReady, objectAnswer };
    });
    assert.deepEqual(results, {
      missing: { error: "请更新客户端以支持插件下载进度和续传" },
      reused: { value: "test.web-only" },
      notReady: { error: "请在系统界面允许并安装原生组件，然后返回这里重试" },
      objectAnswer: { value: "test.native" },
    });
  });

  test("load: an altered package, a changed release, a withdrawn plugin, nothing stored", EACH_TEST, async () => {
    const p = await open();
    const r = release("test.web-only");
    const newer = rebuilt("test.web-only");
    const results = await p.evaluate(async ([id, rel, newerEnvelope, emptyEnvelope]) => {
      await store.install(store.latest().find((x) => x.id === id));
      const key = `${id}@${rel}`;
      const saved = await store.get("packages", key);
      await store.put("packages", key, { ...saved, raw: saved.raw.replace("ready", "READY") });
      const altered = await outcome(() => store.load(id));
      await store.put("packages", key, saved);
      const intact = await outcome(async () => (await store.load(id)).record.release);
      await useCatalog(newerEnvelope);
      const changed = await outcome(() => store.load(id));
      await useCatalog(emptyEnvelope);
      const withdrawn = await outcome(() => store.load(id));
      return { altered, intact, changed, withdrawn, notInstalled: await store.load("test.network") };
    }, [r.id, r.release, market.sign(catalogOf(newer)), market.sign(catalogOf())]);
    assert.deepEqual(results, {
      altered: { error: "本地插件文件损坏，请重新安装" },
      intact: { value: r.release },
      changed: { error: "插件已更新，请升级至最新版本 2.0.0" },
      withdrawn: { error: "该插件已停止使用，请刷新市场" },
      notInstalled: null,
    });
  });

  test("prune removes only what the current catalog does not name", EACH_TEST, async () => {
    const p = await open();
    const web = release("test.web-only");
    const live = web.artifacts.web.sha256;
    const dead = "d".repeat(64);
    const left = await p.evaluate(async ([rel, liveHash, deadHash]) => {
      await store.put("packages", `test.web-only@${rel}`, { record: {}, raw: "" });
      await store.put("packages", `test.web-only@${"0".repeat(64)}`, { record: {}, raw: "" });
      await store.put("packages", `gone.plugin@${"1".repeat(64)}`, { record: {}, raw: "" });
      await store.put("state", `partial:${liveHash}`, new Blob(["a"]));
      await store.put("state", `partial:${deadHash}`, new Blob(["b"]));
      await store.select("gone.plugin", "1".repeat(64));
      await store.prune();
      const { packages, state } = await stored();
      return { packages, state: Object.keys(state).sort() };
    }, [web.release, live, dead]);
    assert.deepEqual(left, {
      packages: [`test.web-only@${web.release}`],
      state: ["catalog", "installed", `partial:${live}`],
    });
  });

  test("uninstall of a plugin leaves a plugin whose id merely begins the same", EACH_TEST, async () => {
    const p = await open();
    const left = await p.evaluate(async () => {
      await store.put("packages", "a.b@1", { record: {}, raw: "" });
      await store.put("packages", "a.bc@2", { record: {}, raw: "" });
      await store.select("a.b", "1");
      await store.select("a.bc", "2");
      await store.uninstall("a.b");
      return { packages: (await stored()).packages, installed: await store.installed() };
    });
    assert.deepEqual(left, { packages: ["a.bc@2"], installed: { "a.bc": "2" } });
  });
});

describe("one install per plugin at a time", () => {
  test("two installs of one plugin run one after the other; different plugins run side by side", EACH_TEST, async () => {
    const p = await open();
    const result = await p.evaluate(async () => {
      const find = (id) => store.latest().find((x) => x.id === id);
      const gates = [];
      const answer = RedoviZaza.fake.replies.marketDownload;
      RedoviZaza.fake.replies.marketDownload = (text) => new Promise((resolve) => gates.push(() => resolve(answer(text))));
      const waitFor = async (n) => {
        while (gates.length < n) await new Promise((resolve) => setTimeout(resolve, 10));
      };
      const sameA = store.install(find("test.web-only"));
      const sameB = store.install(find("test.web-only"));
      const other = store.install(find("test.network"));
      await waitFor(2);
      // Both downloads in flight belong to different plugins.
      const inFlight = RedoviZaza.fake.calls.filter(([m]) => m === "marketDownload").map(([, text]) => JSON.parse(text).path.split("/")[0]);
      gates.splice(0).forEach((open) => open());
      await Promise.all([sameA, sameB, other]);
      const downloads = RedoviZaza.fake.calls.filter(([m]) => m === "marketDownload").length;
      return { inFlight: inFlight.sort(), downloads };
    });
    // The second install of the same plugin waited, then reused the package the first stored.
    assert.deepEqual(result, { inFlight: ["test.network", "test.web-only"], downloads: 2 });
  });

  test("an install waiting for the lock tests the catalog again once it has the lock", EACH_TEST, async () => {
    const p = await open();
    const newer = rebuilt("test.web-only");
    const result = await p.evaluate(async (envelope) => {
      const record = store.latest().find((x) => x.id === "test.web-only");
      let release;
      const answer = RedoviZaza.fake.replies.marketDownload;
      RedoviZaza.fake.replies.marketDownload = (text) => new Promise((resolve) => {
        release = () => resolve(answer(text));
      });
      const first = outcome(() => store.install(record));
      while (!release) await new Promise((resolve) => setTimeout(resolve, 10));
      // Passes the first trust test, then waits behind the first install.
      const second = outcome(() => store.install(record));
      await useCatalog(envelope);
      release();
      return { first: await first, second: await second, downloads: RedoviZaza.fake.calls.filter(([m]) => m === "marketDownload").length };
    }, market.sign(catalogOf(newer)));
    assert.deepEqual(result, {
      first: { error: "插件已更新，请升级至最新版本 2.0.0" },
      second: { error: "插件已更新，请升级至最新版本 2.0.0" },
      downloads: 1,
    });
  });

  test("without Web Locks: one chain per id, kept going by failures, gone once it settles", EACH_TEST, async () => {
    const p = await open();
    const result = await p.evaluate(async () => {
      Object.defineProperty(navigator, "locks", { value: undefined, configurable: true });
      const local = new plugins.PluginStore();
      const order = [];
      const step = (name, fails) => async () => {
        order.push(`${name} start`);
        await new Promise((resolve) => setTimeout(resolve, 20));
        order.push(`${name} end`);
        if (fails) throw new Error(`${name} failed`);
        return name;
      };
      const results = await Promise.allSettled([
        local.lock("a.b", step("first", true)),
        local.lock("a.b", step("second")),
        local.lock("c.d", step("other")),
      ]);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { order, results: results.map((r) => r.value ?? r.reason.message), queues: local.queues.size };
    });
    assert.deepEqual(result.results, ["first failed", "second", "other"]);
    assert.deepEqual(result.order.slice(0, 2), ["first start", "other start"]);
    assert.ok(result.order.indexOf("second start") > result.order.indexOf("first end"));
    assert.equal(result.queues, 0);
  });
});

describe("the database connection", () => {
  test("another page's upgrade or deletion of the database never waits for this one, which opens it again", EACH_TEST, async () => {
    const p = await open();
    await p.evaluate(() => store.put("state", "probe", 1));
    const other = await p.context().newPage();
    await other.goto(p.url(), { waitUntil: "domcontentloaded" });
    // What a newer page does: the request succeeds, or is reported blocked at once.
    const newer = (step) =>
      other.evaluate((s) => new Promise((resolve) => {
        const request = s === "upgrade" ? indexedDB.open("vexa-plugins", 2) : indexedDB.deleteDatabase("vexa-plugins");
        request.onblocked = () => resolve("blocked");
        request.onerror = () => resolve(request.error.name);
        request.onsuccess = () => {
          request.result?.close();
          resolve("success");
        };
      }), step);
    const probe = () => p.evaluate(() => store.get("state", "probe"));
    assert.equal(await newer("upgrade"), "success");
    assert.equal(await newer("delete"), "success");
    // The next access opens a database of its own again.
    assert.equal(await probe(), undefined);
    await p.evaluate(() => store.put("state", "probe", 2));
    assert.equal(await probe(), 2);
    assert.equal(await newer("delete"), "success");
    assert.equal(await probe(), undefined);
  });
});
