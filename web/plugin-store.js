// The page's plugin store: the database of packages and state, the signed market catalog with its
// one current release per plugin, and installing, loading and uninstalling plugins. A release is
// used only while it is, as JSON text, the current release of its plugin in the verified catalog
// of the current market; package and component files are trusted only through that release.
import { native, nativeCall, storageGet, storageSet } from "./transport.js";
import { CATALOG_LIMIT, MAX_RELEASES, incompatibility, validReleases, validateManifest, validateRelease } from "./plugin-package.js";
import { downloadPackage } from "./plugin-download.js";

const DATABASE = "vexa-plugins";
const DATABASE_VERSION = 1;
const PACKAGES = "packages";
const STATE = "state";
const INSTALLED = "installed";
const CATALOG = "catalog";
const PARTIAL = "partial:";
const LOCK_PREFIX = "vexa.plugin.";

const MARKET_KEY = "vexa.market";
// The maker's market server, used by the desktop and Android hosts until the user picks another.
const DEFAULT_MARKET = "https://market.orvane.tech/plugins/";
const CATALOG_FILE = "catalog.json";
const FETCH_LIMIT_MS = 35000;

const STORE_FAILED = "插件存储失败";
const SELECT_FAILED = "安装记录保存失败";

const encoder = new TextEncoder();
const versions = new Intl.Collator("en", { numeric: true });

const pageWindow = () => globalThis.window ?? globalThis;
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
// Compared as JSON text: compact, keys in the order they were parsed.
const sameJson = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const fail = (text) => {
  throw new Error(text);
};

// The UTF-8 bytes of a text. encodeInto into a buffer of the largest size is many times faster than
// encode on the multi-megabyte texts of catalogs and packages.
function utf8(text) {
  const bytes = new Uint8Array(text.length * 3);
  return bytes.subarray(0, encoder.encodeInto(text, bytes).written);
}

async function digest(text) {
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-256", utf8(text)));
  return Array.from(hash, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function cancel(stream) {
  stream?.cancel().catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Host and market address

export function platform() {
  if (!native) return "web";
  return native.platform === "WINDOWS" ? "windows" : "android";
}

// The last address text read and the market address it gives; the stored text is read at every
// call, the parse is reused while the text is the same.
let lastMarket = { text: null, href: null };
const UNSET = Symbol("unset");

let lastDefault = { page: null, href: DEFAULT_MARKET };

// The default address: the maker's market on a native host, else "/plugins/" on the page's own
// origin, which a document keeps for its whole life.
function defaultMarket() {
  if (native) return DEFAULT_MARKET;
  const page = pageWindow();
  if (lastDefault.page !== page) lastDefault = { page, href: new URL("/plugins/", page.location.href).href };
  return lastDefault.href;
}

// What the last reading of the stored address gave: its market address, or null when it was not
// usable.
let knownMarket = null;

function currentMarket() {
  knownMarket = null;
  const stored = storageGet(MARKET_KEY, UNSET);
  const text = stored === UNSET ? defaultMarket() : String(stored);
  if (lastMarket.text !== text) {
    const url = new URL(text);
    if ((url.protocol !== "https:" && url.protocol !== "http:") || url.username || url.password || url.search || url.hash) {
      fail("插件市场地址无效");
    }
    // An empty query or fragment mark counts as none and is dropped with it.
    url.search = "";
    url.hash = "";
    if (!url.pathname.endsWith("/")) url.pathname += "/";
    lastMarket = { text, href: url.href };
  }
  knownMarket = lastMarket.href;
  return lastMarket.href;
}

export function marketURL() {
  return new URL(currentMarket());
}

// The current market's address as text, or null when the stored address is not usable.
function marketText() {
  try {
    return currentMarket();
  } catch {
    return null;
  }
}

// The trust tests of `latest`, `find` and `trusted` run for every release a list shows, and a
// storage read each would cost more than the test. They take the address as last read, and read
// it again only after it may have changed: through `storeMarketAddress` (the settings dialog),
// or in another document of this origin, whose `storage` event this page gets.
let marketChanges = 0;
let marketChangesSeen = -1;
let watchedPage = null;

function watchMarket(page) {
  watchedPage = page;
  marketChanges += 1;
  page.addEventListener?.("storage", (event) => {
    if (event.key === MARKET_KEY || event.key === null) marketChanges += 1;
  });
}

function knownMarketText() {
  const page = pageWindow();
  if (page !== watchedPage) watchMarket(page);
  if (marketChangesSeen !== marketChanges) {
    marketChangesSeen = marketChanges;
    marketText();
  }
  return knownMarket;
}

// Stores the market address the user chose; the store's trust tests see it at once.
export function storeMarketAddress(text) {
  const stored = storageSet(MARKET_KEY, text);
  marketChanges += 1;
  return stored;
}

// ---------------------------------------------------------------------------------------------
// Market files in a plain browser

async function browserFetch(url, limit) {
  const response = await fetch(url, { cache: "no-store", redirect: "error", signal: AbortSignal.timeout(FETCH_LIMIT_MS) });
  if (response.status < 200 || response.status > 299) {
    cancel(response.body);
    fail(`插件市场请求失败：${response.status}`);
  }
  if (Number(response.headers.get("content-length") ?? 0) > limit) {
    cancel(response.body);
    fail("插件文件过大");
  }
  const chunks = [];
  let total = 0;
  const reader = response.body?.getReader();
  try {
    for (;;) {
      const { done, value } = reader ? await reader.read() : { done: true };
      if (done) break;
      total += value.byteLength;
      if (total > limit) fail("插件文件过大");
      chunks.push(value);
    }
  } finally {
    reader?.cancel().catch(() => {});
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

// ---------------------------------------------------------------------------------------------
// The catalog's current releases

// One release per plugin id, in the order the ids first occur: a release replaces the kept one
// when its version is greater or equal, so of equal versions the later entry wins. A plugin whose
// newest release is revoked drops out altogether.
function currentReleases(releases) {
  const kept = new Map();
  let revoked = false;
  for (const release of releases) {
    const held = kept.get(release.id);
    if (!held || versions.compare(release.version, held.version) >= 0) kept.set(release.id, release);
    if (release.revoked) revoked = true;
  }
  // Deleting while iterating a Map is safe, and the others keep their first-seen order.
  if (revoked) for (const [id, release] of kept) if (release.revoked) kept.delete(id);
  return { list: [...kept.values()], byId: kept };
}

// `gone` is called once the connection can serve no more: closed for another page's upgrade or
// deletion (which would otherwise wait for this page for ever), or closed by the browser.
function openDatabase(gone) {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DATABASE, DATABASE_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const name of [PACKAGES, STATE]) {
        if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
      }
    };
    request.onsuccess = () => {
      const db = request.result;
      db.onversionchange = () => {
        db.close();
        gone();
      };
      db.onclose = gone;
      resolve(db);
    };
    request.onerror = () => reject(request.error ?? new Error(STORE_FAILED));
  });
}

export class PluginStore {
  db = null;
  queues = new Map();
  trust = null;
  refreshing = null;
  catalog = null;
  catalogURL = null;
  onProgress = null;
  // The current releases of the catalog in use, worked out once per catalog.
  #current = { catalog: null, list: [], byId: new Map() };

  // -------------------------------------------------------------------------------------------
  // Database

  #database() {
    if (!this.db) {
      // A connection that is gone is opened again at the next access.
      const held = openDatabase(() => {
        if (this.db === held) this.db = null;
      });
      this.db = held;
      // A failed open is held: every later access fails the same way.
      held.catch(() => {});
    }
    return this.db;
  }

  async #run(name, mode, action, failure) {
    const db = await this.#database();
    return new Promise((resolve, reject) => {
      let request;
      let tx;
      try {
        tx = db.transaction(name, mode);
        tx.oncomplete = () => resolve(request?.result);
        tx.onabort = () => reject(tx.error ?? new Error(failure));
        request = action(tx.objectStore(name));
      } catch (error) {
        try {
          tx?.abort();
        } catch {
          // Already finished.
        }
        reject(error);
      }
    });
  }

  transaction(name, mode, action) {
    return this.#run(name, mode, action, STORE_FAILED);
  }

  get(name, key) {
    return this.transaction(name, "readonly", (store) => store.get(key));
  }

  put(name, key, value) {
    return this.transaction(name, "readwrite", (store) => store.put(value, key));
  }

  async select(id, release) {
    await this.#run(STATE, "readwrite", (store) => {
      const read = store.get(INSTALLED);
      read.onsuccess = () => {
        const map = isRecord(read.result) ? read.result : {};
        if (release) map[id] = release;
        else delete map[id];
        store.put(map, INSTALLED);
      };
    }, SELECT_FAILED);
  }

  async installed() {
    const map = await this.get(STATE, INSTALLED);
    return isRecord(map) ? map : {};
  }

  async lock(id, action) {
    const locks = globalThis.navigator?.locks;
    if (locks?.request) return locks.request(LOCK_PREFIX + id, { mode: "exclusive" }, () => action());
    // Without Web Locks: one chain per id in this store.
    const previous = this.queues.get(id) ?? Promise.resolve();
    const run = previous.then(() => action());
    const settled = run.then(() => {}, () => {});
    this.queues.set(id, settled);
    settled.then(() => {
      if (this.queues.get(id) === settled) this.queues.delete(id);
    });
    return run;
  }

  // -------------------------------------------------------------------------------------------
  // Catalog

  async fetch(path, limit) {
    const base = marketURL().href;
    const url = new URL(path, base).href;
    if (!url.startsWith(base)) fail("插件下载地址越界");
    if (!native) return browserFetch(url, limit);
    const text = await nativeCall("marketFetch", url, limit);
    if (typeof text !== "string" || utf8(text).byteLength > limit) fail("插件响应无效");
    return text;
  }

  #trustList() {
    if (!this.trust) {
      this.trust = (async () => {
        const response = await fetch(new URL("./plugin-trust.json", pageWindow().location.href));
        if (response.status < 200 || response.status > 299) {
          cancel(response.body);
          fail("缺少插件信任配置");
        }
        return response.json();
      })();
      this.trust.catch(() => {});
    }
    return this.trust;
  }

  async verify(envelope) {
    const trust = await this.#trustList();
    const payload = envelope?.payload;
    const signature = envelope?.signature;
    if (typeof payload !== "string" || typeof signature !== "string") fail("插件市场签名缺失");
    const signed = Uint8Array.from(atob(signature), (c) => c.charCodeAt(0));
    const data = utf8(payload);
    let verified = false;
    let imported = false;
    let importError = null;
    for (const jwk of Array.isArray(trust?.keys) ? trust.keys : []) {
      let key;
      try {
        key = await crypto.subtle.importKey("jwk", jwk, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
      } catch (error) {
        // One unusable key in the list must not hide the keys after it.
        importError ??= error;
        continue;
      }
      imported = true;
      if (await crypto.subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signed, data)) {
        verified = true;
        break;
      }
    }
    if (!verified) {
      if (!imported && importError) throw importError;
      fail("插件市场签名无效");
    }
    const catalog = JSON.parse(payload);
    if (!isRecord(catalog) || catalog.schemaVersion !== 1 || !Array.isArray(catalog.releases) || catalog.releases.length > MAX_RELEASES) {
      fail("插件市场格式无效");
    }
    const { valid, faults } = validReleases(catalog.releases);
    if (faults.length > 0) console.warn("plugin market: releases left out of the catalog", faults);
    catalog.releases = valid;
    return catalog;
  }

  refresh() {
    let url;
    try {
      url = marketURL().href;
    } catch (error) {
      return Promise.reject(error);
    }
    if (this.refreshing?.url === url) return this.refreshing.promise;
    const run = { url };
    run.promise = this.#refresh(run).finally(() => {
      if (this.refreshing === run) this.refreshing = null;
    });
    this.refreshing = run;
    return run.promise;
  }

  async #refresh(run) {
    const guard = () => {
      if (this.refreshing !== run || marketText() !== run.url) fail("插件市场已切换，请重试");
    };
    const envelope = JSON.parse(await this.fetch(CATALOG_FILE, CATALOG_LIMIT));
    const catalog = await this.verify(envelope);
    guard();
    await this.put(STATE, CATALOG, { ...envelope, marketURL: run.url });
    guard();
    this.catalog = catalog;
    this.catalogURL = run.url;
    await this.prune();
    return catalog;
  }

  async cached() {
    const url = marketURL().href;
    // The page's start waits for this: the trust list is read while the database answers.
    this.#trustList();
    const stored = await this.get(STATE, CATALOG);
    const empty = { schemaVersion: 1, releases: [] };
    if (!stored || (Object.hasOwn(stored, "marketURL") && stored.marketURL !== url)) return empty;
    const catalog = await this.verify(stored);
    if (!this.catalog && marketText() === url) {
      this.catalog = catalog;
      this.catalogURL = url;
    }
    return this.catalog ?? empty;
  }

  // The current releases of the catalog in use; a catalog of another market counts as none.
  #currentOf() {
    if (!this.catalog || this.catalogURL !== knownMarketText()) return null;
    if (this.#current.catalog !== this.catalog) this.#current = { catalog: this.catalog, ...currentReleases(this.catalog.releases) };
    return this.#current;
  }

  latest() {
    return [...(this.#currentOf()?.list ?? [])];
  }

  async prune() {
    const catalog = this.catalog;
    // Without a catalog nothing is known to be stale.
    if (!catalog) return;
    const url = this.catalogURL ?? marketText();
    const current = this.latest();
    const liveKeys = new Set(current.map((release) => `${release.id}@${release.release}`));
    const liveHashes = new Set();
    for (const release of current) {
      for (const artifact of Object.values(release.artifacts ?? {})) {
        if (typeof artifact?.sha256 === "string") liveHashes.add(artifact.sha256);
        if (typeof artifact?.native?.sha256 === "string") liveHashes.add(artifact.native.sha256);
      }
    }
    const owned = () => this.catalog === catalog && marketText() === url;
    const stale = {
      [PACKAGES]: (key) => !liveKeys.has(key),
      [STATE]: (key) => typeof key === "string" && key.startsWith(PARTIAL) && !liveHashes.has(key.slice(PARTIAL.length)),
    };
    for (const name of [PACKAGES, STATE]) {
      if (!owned()) return;
      const keys = await this.transaction(name, "readonly", (store) => store.getAllKeys());
      for (const key of keys) {
        if (!owned()) return;
        if (!stale[name](key)) continue;
        await this.transaction(name, "readwrite", (store) => {
          if (owned()) store.delete(key);
        });
      }
    }
  }

  // -------------------------------------------------------------------------------------------
  // Installed plugins

  async find(id, release) {
    const current = this.#currentOf()?.byId.get(id);
    if (!current) return null;
    if (release !== undefined && release !== null && current.release !== release) return null;
    return current;
  }

  trusted(record) {
    const current = this.#currentOf()?.byId.get(record?.id);
    if (current && current.release !== record.release) fail(`插件已更新，请升级至最新版本 ${current.version}`);
    if (!current || (current !== record && !sameJson(current, record))) fail("发布记录未通过当前市场签名校验");
  }

  async install(record) {
    validateRelease(record);
    this.trusted(record);
    return this.lock(record.id, () => this.#install(record));
  }

  async #install(record) {
    this.trusted(record);
    const host = platform();
    const unfit = incompatibility(record.manifest, host);
    if (unfit) fail(unfit);
    const artifact = record.artifacts[host];
    const component = artifact.native || null;
    const key = `${record.id}@${record.release}`;
    const total = artifact.size + (component ? component.size : 0);
    const { id } = record;
    const { name } = record.manifest;
    let phase = "下载插件";
    let last = 0;
    const report = (count) => {
      last = count;
      this.onProgress?.({ id, name, received: count, total, phase });
    };
    const listener = (event) => {
      const detail = event.detail;
      if (!isRecord(detail) || detail.type !== "pluginDownload" || !Number.isFinite(detail.received)) return;
      // A component may raise events of any type; its events are never download progress.
      if (Object.hasOwn(detail, "componentSession")) return;
      if (detail.sha256 === artifact.sha256) report(Math.min(detail.received, artifact.size));
      else if (component && detail.sha256 === component.sha256) report(artifact.size + Math.min(detail.received, component.size));
    };
    const page = pageWindow();
    page.addEventListener("native-room", listener);
    try {
      report(0);
      const stored = await this.get(PACKAGES, key);
      const reusable = isRecord(stored) && sameJson(stored.record, record) && typeof stored.raw === "string"
        && (await digest(stored.raw)) === artifact.sha256;
      if (!reusable) {
        const text = await this.#download(artifact, report);
        phase = "校验插件";
        report(artifact.size);
        if (typeof text !== "string" || utf8(text).byteLength !== artifact.size || (await digest(text)) !== artifact.sha256) {
          await this.put(STATE, PARTIAL + artifact.sha256, null);
          fail("插件文件校验失败，请重新下载");
        }
        const pkg = JSON.parse(text);
        validateManifest(pkg?.manifest);
        const fields = [pkg.script, pkg.html, pkg.style];
        if (!sameJson(pkg.manifest, record.manifest) || fields.some((field) => typeof field !== "string")) fail("插件包与发布信息不一致");
        this.trusted(record);
        await this.put(PACKAGES, key, { record, raw: text });
        await this.put(STATE, PARTIAL + artifact.sha256, null);
      }
      phase = component ? "下载播放组件" : "安装插件";
      report(artifact.size);
      this.trusted(record);
      await this.prepareNative(record);
      this.trusted(record);
      await this.select(id, record.release);
      const result = await this.load(id, record.release);
      phase = "安装完成";
      report(total);
      return result;
    } catch (error) {
      await this.#forget(record, artifact);
      this.onProgress?.({ id, name, received: last, total, phase: "下载未完成", error: error?.message });
      throw error;
    } finally {
      page.removeEventListener("native-room", listener);
    }
  }

  async #download(artifact, report) {
    const url = new URL(artifact.path, marketURL()).href;
    if (!native) return downloadPackage(url, artifact, this, (received) => report(received));
    if (!native.marketDownload) fail("请更新客户端以支持插件下载进度和续传");
    return nativeCall("marketDownload", JSON.stringify({ ...artifact, url }));
  }

  // After a failed install: a release that is no longer current leaves nothing behind, unless it
  // became current again meanwhile; its checkpoint goes unless a current release uses that file.
  async #forget(record, artifact) {
    const isCurrent = () => this.latest().some((r) => r.id === record.id && r.release === record.release);
    if (isCurrent()) return;
    const host = platform();
    const fileInUse = () => this.latest().some((r) => r.artifacts?.[host]?.sha256 === artifact.sha256);
    try {
      await this.transaction(PACKAGES, "readwrite", (store) => {
        if (!isCurrent()) store.delete(`${record.id}@${record.release}`);
      });
    } catch {
      // Clean-up is best effort.
    }
    if (fileInUse()) return;
    try {
      await this.transaction(STATE, "readwrite", (store) => {
        if (!fileInUse()) store.delete(PARTIAL + artifact.sha256);
      });
    } catch {
      // Clean-up is best effort.
    }
  }

  async prepareNative(record) {
    const component = record.artifacts?.[platform()]?.native;
    if (!component) return;
    const url = new URL(component.path, marketURL()).href;
    const answer = await nativeCall("extensionPrepare", JSON.stringify({ ...component, url }));
    // The desktop answers a JSON text; a host that answers an object is taken as it is.
    const state = typeof answer === "string" ? JSON.parse(answer) : answer;
    if (!state?.ready) fail("请在系统界面允许并安装原生组件，然后返回这里重试");
  }

  async load(id, release) {
    let wanted = release;
    if (wanted === undefined || wanted === null) {
      const map = await this.installed();
      wanted = Object.hasOwn(map, id) ? map[id] : null;
      if (!wanted) return null;
    }
    const current = await this.find(id, wanted);
    if (!current) {
      const other = await this.find(id);
      if (other) fail(`插件已更新，请升级至最新版本 ${other.version}`);
      fail("该插件已停止使用，请刷新市场");
    }
    const stored = await this.get(PACKAGES, `${id}@${wanted}`);
    if (!stored) return null;
    validateRelease(stored.record);
    this.trusted(stored.record);
    const host = platform();
    const unfit = incompatibility(current.manifest, host);
    if (unfit) fail(unfit);
    const artifact = stored.record.artifacts[host];
    if (typeof stored.raw !== "string" || (await digest(stored.raw)) !== artifact.sha256) fail("本地插件文件损坏，请重新安装");
    this.trusted(stored.record);
    return { record: stored.record, payload: JSON.parse(stored.raw) };
  }

  async uninstall(id) {
    return this.lock(id, async () => {
      await this.select(id, null);
      const keys = await this.transaction(PACKAGES, "readonly", (store) => store.getAllKeys());
      for (const key of keys) {
        if (typeof key === "string" && key.startsWith(`${id}@`)) {
          await this.transaction(PACKAGES, "readwrite", (store) => store.delete(key));
        }
      }
    });
  }
}
