// Entry module of the page: the start sequence, the lobby (installed plugins, market, rooms), the
// settings dialog, the two page modes and the hooks the hosts call. Every text that comes from a
// server, a catalog, a room or a plugin reaches the document as text or an attribute value only.
import { RECONNECT_SUFFIX, RoomClient, native, nativeCall, settings, storageGet, storageSet } from "./transport.js";
import { PluginStore, marketURL, platform, storeMarketAddress } from "./plugin-store.js";
import { PluginRuntime } from "./plugin-runtime.js";
import { migrateLegacyData } from "./legacy-data.js";
import { incompatibility, targetArtifact } from "./plugin-package.js";

const ROOM_LIST_EVERY_MS = 5000;
const TOAST_MS = 5500;
const DOWNLOAD_HIDE_MS = 4000;
const COVER_LIMIT = 65536;
const COVER_PREFIXES = ["data:image/svg+xml;base64,", "data:image/png;base64,", "data:image/webp;base64,"];
const MEBIBYTE = 1048576;
// The browser's settings are empty, so its label keeps the page's own fallback version.
const VERSION_FALLBACK = "0.9.4";
// The same server the desktop host falls back to when it has no settings file.
const DEFAULT_SERVER = Object.freeze({ host: "room.orvane.tech", port: 8888, transport: "TCP" });
const NO_TEXT = "操作未完成";
const MARKET_FAILED = "；无法核对最新版，暂不能创建、加入或恢复房间。";
const PERMISSION_LABELS = Object.freeze({
  "room.messaging": "房间通信",
  "storage.private": "私有存档",
  network: "联网",
  voice: "麦克风",
  media: "媒体播放",
});

// ---------------------------------------------------------------------------------------------
// Module state

let store;
let client;
let runtime;
const installing = new Set();
let installedRender = 0;
let marketRender = 0;
let marketRequest = null;
let downloadTimer = null;
let rooms = [];
let refreshing = false;
let roomOperation = null;
let creating = null;
let createSubmitting = false;
let passwordResolve = null;
let leaving = false;
let toastTimer = null;
let actionResolve = null;

// ---------------------------------------------------------------------------------------------
// Helpers shared by all lobby code

const $ = (id) => document.getElementById(id);

function text(id, value) {
  $(id).textContent = value;
}

function el(tag, className = "", value) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (value !== undefined) node.textContent = String(value);
  return node;
}

// Control characters of a text from outside, as shown: line breaks and tabs become the space they
// look like, the others would show as boxes and are left out. The text itself stays as it came.
const displayed = (value) => (typeof value === "string" ? value.replace(/[\t\n\f\r]/g, " ").replace(/[\u0000-\u001f\u007f-\u009f]/g, "") : "");

// A text from a server, a catalog or a room, alone in an isolating element: its direction marks
// and characters cannot reorder the page's own text around it.
function outside(value) {
  const node = el("bdi", "", displayed(value));
  node.dir = "auto";
  return node;
}

// An element of `parts`: the page's own texts and outside texts made by `outside`.
function line(tag, className, ...parts) {
  const node = el(tag, className);
  node.append(...parts);
  return node;
}

// Shows the toast or the download box above every open dialog: the top layer stacks in the order
// of showing, and a modal dialog's backdrop would otherwise cover what the user must read.
function raise(node) {
  node.hidden = false;
  if (typeof node.showPopover !== "function") return;
  if (node.matches(":popover-open")) node.hidePopover();
  node.showPopover();
}

function lower(node) {
  node.hidden = true;
  if (typeof node.hidePopover === "function" && node.matches(":popover-open")) node.hidePopover();
}

// A modal dialog makes everything outside it inert, a raised popover included: the download box
// lives inside the topmost modal dialog while one is open, so that its dismiss button still takes
// a click, and goes back to the body when the last one closes. Moving it hides it, so a shown box
// is raised again.
function keepDownloadBoxReachable() {
  const modals = [];
  const box = $("download-progress");
  new MutationObserver((records) => {
    for (const { target } of records) {
      if (!(target instanceof HTMLDialogElement)) continue;
      const index = modals.indexOf(target);
      if (index >= 0) modals.splice(index, 1);
      if (target.open && target.matches(":modal")) modals.push(target);
    }
    const home = modals.at(-1) ?? document.body;
    if (box.parentNode === home) return;
    home.append(box);
    if (!box.hidden) raise(box);
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["open"] });
}

const messageOf = (error) => (typeof error?.message === "string" && error.message ? error.message : NO_TEXT);

// The message is a text, or the page's texts and outside texts in a row.
function toast(...message) {
  const node = $("toast");
  node.replaceChildren(...message);
  raise(node);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastTimer = null;
    lower(node);
  }, TOAST_MS);
}

function fail(error) {
  toast(messageOf(error));
}

// Title and message are texts, or lists of the page's texts and outside texts.
function confirmAction(title, message, label = "确认", danger = false) {
  if (actionResolve) return Promise.resolve(false);
  $("action-title").replaceChildren(...[title].flat());
  $("action-message").replaceChildren(...[message].flat());
  const confirm = $("action-confirm");
  confirm.textContent = label;
  confirm.className = danger ? "danger" : "primary";
  const dialog = $("action-dialog");
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    actionResolve = resolve;
  });
}

function installConfirmation() {
  const dialog = $("action-dialog");
  $("action-confirm").addEventListener("click", () => dialog.close("confirm"));
  dialog.addEventListener("close", () => {
    const resolve = actionResolve;
    actionResolve = null;
    resolve?.(dialog.returnValue === "confirm");
  });
}

// Own entries only: names from a catalog or a package must not find Object's members.
const own = (record, key) => (record !== null && typeof record === "object" && Object.hasOwn(record, key) ? record[key] : undefined);
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const present = (value) => value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
// The first character, never half of a surrogate pair.
const initial = (name) => Array.from(String(name ?? ""))[0] ?? "";
const usableCover = (source) =>
  typeof source === "string" && source.length <= COVER_LIMIT && COVER_PREFIXES.some((prefix) => source.startsWith(prefix));

function marketAddress() {
  try {
    return marketURL().href;
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Page modes and the status line

function setPluginMode(open) {
  $("home").hidden = open;
  $("plugin-container").hidden = !open;
  $("close-plugin").hidden = !open;
  $("settings-open").disabled = open;
  document.body.classList.toggle("plugin-open", open);
}

function showStatus(value) {
  text("status", value);
}

// A disconnect while a reconnect is pending cancels it without ending anything, so the client
// reports nothing: the status line keeps the last end, without the promise of a reconnect.
function disconnectClient() {
  client.disconnect();
  const shown = $("status").textContent;
  if (shown.endsWith(RECONNECT_SUFFIX)) showStatus(shown.slice(0, -RECONNECT_SUFFIX.length));
}

// Events that carry "componentSession" come from a plugin's component, not from the host.
const hostEvent = (event, type) => isRecord(event) && event.type === type && !Object.hasOwn(event, "componentSession");

function roomCallbacks() {
  return {
    peerValid: (memberId, context) => Boolean(runtime?.peerValid(memberId, context)),
    connected(identity, resumed) {
      showStatus("已连接");
      runtime.emit("connection", { ...runtime.connection(), resumed });
      refresh();
    },
    message(frame) {
      runtime.message(frame);
    },
    closed(reason) {
      showStatus(reason);
      runtime.emit("connection", { ...runtime.connection(), status: reason });
    },
    status(value) {
      showStatus(value);
      runtime.emit("status", value);
    },
    path() {
      runtime.emit("network", runtime.connection());
    },
    latency(milliseconds) {
      showStatus(`已连接 · ${Math.round(milliseconds)} ms`);
      runtime.emit("network", runtime.connection());
    },
    native(event) {
      runtime.emit("native", event);
      if (hostEvent(event, "foreground")) {
        if (client.ready) runtime.emit("connection", { ...runtime.connection(), resumed: true });
        else client.connect();
      } else if (hostEvent(event, "update")) {
        showUpdate(event);
      }
    },
  };
}

function runtimeEvents() {
  return {
    open: () => setPluginMode(true),
    close() {
      // A plugin that ends by itself takes the question of leaving it with it.
      $("leave-dialog").close();
      setPluginMode(false);
      refresh();
    },
    error: (message) => toast(message),
  };
}

// ---------------------------------------------------------------------------------------------
// Installed plugins and market

function coverCard(card, manifest, source) {
  card.classList.add("plugin-card");
  const cover = el("div", "plugin-cover");
  if (usableCover(source)) {
    const picture = el("img");
    picture.src = source;
    picture.alt = "";
    picture.loading = "lazy";
    cover.append(picture);
  } else {
    cover.classList.add("cover-fallback");
    cover.append(el("span", "", initial(displayed(manifest.name))));
  }
  cover.append(el("span", "cover-tag", `${manifest.room.minMembers}–${manifest.room.maxMembers} 人同玩`));
  card.append(cover);
}

function button(className, label, onClick) {
  const node = el("button", className, label);
  node.type = "button";
  if (onClick) node.addEventListener("click", onClick);
  return node;
}

async function installedCard(id, installedRelease) {
  const latest = await store.find(id);
  const outdated = Boolean(latest) && latest.release !== installedRelease;
  let loaded = null;
  let error = "";
  if (!outdated) {
    try {
      loaded = await store.load(id, installedRelease);
    } catch (failure) {
      error = typeof failure?.message === "string" ? failure.message : "";
    }
  }
  const record = latest ?? loaded?.record;
  const manifest = record?.manifest;
  const card = el("article", "card");
  const actions = el("div", "actions");
  if (manifest) {
    const packaged = loaded ? own(loaded.payload?.assets, manifest.cover) : undefined;
    coverCard(card, manifest, packaged ?? record.cover);
    const versionLine = outdated
      ? `需更新至 ${latest.version}`
      : `${manifest.room.minMembers}–${manifest.room.maxMembers} 人 · ${manifest.version}`;
    const about = outdated ? "旧版插件已停止使用，请更新后创建或加入房间。" : error || manifest.description;
    card.append(el("small", "", versionLine), line("h3", "", outside(manifest.name)), line("p", "", outside(about)));
    let main;
    if (installing.has(id)) {
      main = button("primary", "正在更新…");
      main.disabled = true;
    } else if (outdated) {
      main = button("primary", "更新插件", () => installPlugin(id));
    } else if (loaded) {
      main = button("primary", "创建房间", () => openCreate(id));
    } else {
      main = button("primary", "重新安装", () => installPlugin(id));
    }
    actions.append(main);
  } else {
    card.append(line("h3", "", outside(id)), line("p", "", outside(error || "插件不在当前市场中，请刷新市场核对。")));
    actions.append(button("primary", "刷新市场", () => refreshMarket().catch(fail)));
  }
  const remove = button("quiet-button", "卸载", () => uninstall(id, manifest));
  remove.disabled = installing.has(id);
  actions.append(remove);
  card.append(actions);
  return card;
}

async function showInstalled() {
  const revision = ++installedRender;
  const installed = await store.installed();
  // Each card reads and checks its own package; they do so side by side.
  const cards = await Promise.all(Object.entries(installed).map(([id, release]) => installedCard(id, release)));
  if (revision !== installedRender) return;
  $("installed").replaceChildren(...cards);
  $("installed-empty").hidden = cards.length > 0;
}

// A plugin that runs, is being opened or is being installed keeps its package; says so.
function uninstallRefused(id) {
  const busy = runtime.active?.record?.id === id || runtime.opening?.id === id || installing.has(id);
  if (busy) toast("请先退出该插件或等待更新完成");
  return busy;
}

async function uninstall(id, manifest) {
  if (uninstallRefused(id)) return;
  try {
    const title = ["卸载 ", outside(manifest?.name ?? id), "？"];
    if (!(await confirmAction(title, "本地存档会保留，下次安装可继续使用。", "卸载", true))) return;
    // A recovery may have opened the plugin while the question was open.
    if (uninstallRefused(id)) return;
    await store.uninstall(id);
    await showInstalled();
    await showMarket();
  } catch (error) {
    fail(error);
  }
}

const megabytes = (bytes) => `${(bytes / MEBIBYTE).toFixed(1)} MB`;

function licenceLine(manifest) {
  const licence = typeof manifest.license === "string" && manifest.license ? outside(manifest.license) : "未注明许可";
  const labels = manifest.permissions.map((permission) => own(PERMISSION_LABELS, permission) ?? permission);
  return line("small", "", licence, ` · ${labels.join("、")}`);
}

function marketCard(release, reason, installedRelease, here) {
  const { manifest } = release;
  const card = el("article", "card");
  coverCard(card, manifest, release.cover);
  card.append(
    el("small", "", `${Object.keys(manifest.targets).join(" / ")} · ${manifest.version}`),
    line("h3", "", outside(manifest.name)),
    line("p", "", outside(manifest.description)),
  );
  const artifact = targetArtifact(release, here);
  if (artifact) card.append(el("small", "", megabytes(artifact.size + (artifact.native?.size ?? 0))));
  card.append(licenceLine(manifest));
  const main = button("primary", "安装", () => installPlugin(release.id));
  if (installing.has(release.id)) {
    main.textContent = "正在下载并校验…";
    main.disabled = true;
    main.title = reason;
  } else if (reason) {
    main.textContent = "当前端不可用";
    main.disabled = true;
    main.title = reason;
  } else if (installedRelease === release.release) {
    main.textContent = "已安装";
    main.disabled = true;
  } else if (installedRelease) {
    main.textContent = "更新插件";
  }
  card.append(main);
  if (reason) card.append(el("small", "", reason));
  return card;
}

async function showMarket() {
  const revision = ++marketRender;
  const query = $("market-search").value.trim().toLowerCase();
  const installed = await store.installed();
  const here = platform();
  const cards = [];
  for (const release of store.latest()) {
    const { manifest } = release;
    if (query && !`${manifest.name} ${manifest.description}`.toLowerCase().includes(query)) continue;
    cards.push(marketCard(release, incompatibility(manifest, here), own(installed, release.id), here));
  }
  if (revision === marketRender) $("market-list").replaceChildren(...cards);
}

async function installPlugin(id) {
  if (installing.has(id)) return;
  const address = marketAddress();
  installing.add(id);
  try {
    await refreshMarket();
    if (marketAddress() !== address) throw new Error("插件市场已变化，请重新操作");
    const release = await store.find(id);
    if (!release) throw new Error("该插件已下架");
    await store.install(release);
    if (marketAddress() === address) toast(outside(release.manifest.name), "已更新至最新版");
  } catch (error) {
    if (marketAddress() === address) fail(error);
  } finally {
    installing.delete(id);
    await showInstalled().catch(fail);
    await showMarket().catch(fail);
    renderRooms();
  }
}

function refreshMarket() {
  const address = marketAddress();
  if (marketRequest && marketRequest.address === address) return marketRequest.promise;
  const request = { address };
  marketRequest = request;
  text("market-status", "正在核对插件最新版本…");
  request.promise = (async () => {
    try {
      const catalog = await store.refresh();
      if (marketRequest !== request || marketAddress() !== address) throw new Error("插件市场已变化，请重新刷新");
      text("market-status", "仅支持最新版本，旧插件需更新后使用。");
      await showInstalled();
      await showMarket();
      renderRooms();
      return catalog;
    } catch (error) {
      if (marketRequest === request) text("market-status", messageOf(error) + MARKET_FAILED);
      throw error;
    } finally {
      if (marketRequest === request) marketRequest = null;
    }
  })();
  return request.promise;
}

function showProgress(progress) {
  clearTimeout(downloadTimer);
  downloadTimer = null;
  const box = $("download-progress");
  raise(box);
  const { name, phase, received, total } = progress;
  $("download-name").replaceChildren(outside(name), ` · ${phase}`);
  const bar = $("download-bar");
  bar.max = total;
  bar.value = received;
  const failed = Object.hasOwn(progress, "error");
  // Whole numbers first, so that the percentage is rounded down exactly.
  const percent = total > 0 ? Math.floor((received * 100) / total) : 0;
  text("download-detail", failed ? String(progress.error) : `${percent}% · ${megabytes(received)} / ${megabytes(total)}`);
  box.classList.toggle("download-error", failed);
  if (phase === "安装完成") {
    downloadTimer = setTimeout(() => {
      downloadTimer = null;
      lower(box);
    }, DOWNLOAD_HIDE_MS);
  }
}

function installMarketHandlers() {
  $("market-open").addEventListener("click", () => {
    $("market-dialog").showModal();
    showMarket().catch(fail);
    refreshMarket().catch(() => {});
  });
  $("market-refresh").addEventListener("click", () => refreshMarket().catch(() => {}));
  $("market-search").addEventListener("input", () => showMarket().catch(fail));
}

// ---------------------------------------------------------------------------------------------
// Room operations

function operationIsCurrent(operation) {
  return roomOperation === operation && marketAddress() === operation.market && client.generation === operation.generation;
}

function beginRoomOperation(kind) {
  if (runtime.active || runtime.opening) throw new Error("请先退出当前房间");
  if (roomOperation) throw new Error("正在核对插件版本，请稍候");
  if (kind !== "recover" && !client.ready) throw new Error("请先连接服务器");
  roomOperation = { kind, market: marketAddress(), generation: client.generation };
  return roomOperation;
}

function checkRoomOperation(operation) {
  if (!operationIsCurrent(operation)) throw new Error("连接或插件市场已变化，请重新操作");
  if (runtime.active || runtime.opening) throw new Error("请先退出当前房间");
  if (operation.kind !== "recover" && !client.ready) throw new Error("连接正在恢复，请稍后重试");
}

function endRoomOperation(operation) {
  if (operation && roomOperation === operation) roomOperation = null;
}

function operationFailed(operation, error) {
  if (!operation || operationIsCurrent(operation)) fail(error);
}

async function roomRelease(binding) {
  const release = await store.find(binding.id);
  if (!release || release.release !== binding.release) {
    throw new Error("该房间使用旧版或已下架插件，请房主升级插件并重新创建房间。");
  }
  return release;
}

// ---------------------------------------------------------------------------------------------
// Room list

async function refresh() {
  if (refreshing || runtime.active || !client.ready || document.hidden) return;
  refreshing = true;
  $("refresh").disabled = true;
  const generation = client.generation;
  try {
    const capabilities = client.identity?.capabilities;
    if (!Array.isArray(capabilities) || !capabilities.includes("room-descriptors")) {
      throw new Error("服务器缺少插件房间能力，请升级服务器");
    }
    const list = await client.listRooms();
    if (!runtime.active && client.ready && client.generation === generation) {
      rooms = list;
      renderRooms();
    }
  } catch (error) {
    text("rooms-empty", messageOf(error));
    $("rooms-empty").hidden = false;
  } finally {
    refreshing = false;
    $("refresh").disabled = false;
  }
}

// The plugin a room is bound to, from its metadata text; null for a room the lobby cannot offer.
function roomBinding(metadata) {
  let value;
  try {
    value = JSON.parse(metadata);
  } catch {
    return null;
  }
  if (!present(value)) return null;
  const { id, release } = value;
  if (typeof id !== "string" || typeof release !== "string" || !/^[0-9a-f]{64}$/.test(release)) return null;
  return value;
}

// What a room card shows of its plugin: the market's current release of it, its name and cover.
const UNKNOWN_PLUGIN = Object.freeze({ release: null, name: "", cover: null });
const sameLook = (a, b) => a.release === b.release && a.name === b.name && a.cover === b.cover;

// The looks of the market's plugins by id. A look that did not change is the object of the last
// drawing, so that the cards showing it stay.
function pluginLooks(last) {
  const looks = new Map();
  for (const release of store.latest()) {
    const look = { release: release.release, name: release.manifest.name, cover: usableCover(release.cover) ? release.cover : null };
    const kept = last.get(release.id);
    looks.set(release.id, kept && sameLook(kept, look) ? kept : look);
  }
  return looks;
}

// Sets a node's text only when it differs: a card keeps the texts that did not change.
function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Shows in `drawn`'s card what its entry and look say. The card's parts stay; only what changed
// is written.
function fillRoomCard({ entry, look, card, parts }) {
  const outdated = look.release !== null && look.release !== entry.binding.release;
  const pluginName = look.name || entry.binding.id || "未知插件";
  const picture = look.cover ?? initial(displayed(pluginName));
  if (parts.picture !== picture) {
    parts.picture = picture;
    if (look.cover !== null) {
      const image = el("img");
      image.src = look.cover;
      image.alt = "";
      parts.art.replaceChildren(image);
    } else {
      parts.art.textContent = picture;
    }
  }
  setText(parts.lock, entry.locked ? "🔒 " : "");
  setText(parts.name, displayed(entry.name));
  setText(parts.plugin, displayed(pluginName));
  setText(parts.state, ` · ${outdated ? "需房主更新并重建" : entry.locked ? "密码房间" : "欢迎加入"}`);
  setText(parts.join, outdated ? "需更新" : "加入房间  ↗");
  const tooltip = outdated ? "该房间使用旧版插件，请房主升级插件并重新创建房间。" : "";
  if (card.title !== tooltip) card.title = tooltip;
}

// The card of a room, with its parts in `drawn.parts`, filled; a click joins the room of the entry
// `drawn` holds at that moment, which a later drawing may have replaced by a newer record of the
// same room.
function roomCard(drawn) {
  const card = button("room-card");
  const parts = { picture: null, art: el("span", "room-art"), lock: document.createTextNode(""), name: outside(""), plugin: outside(""), state: document.createTextNode(""), join: el("span", "join-room") };
  card.append(parts.art, line("span", "room-copy", line("strong", "", parts.lock, parts.name), line("small", "", parts.plugin, parts.state)), parts.join);
  drawn.card = card;
  drawn.parts = parts;
  fillRoomCard(drawn);
  card.addEventListener("click", async () => {
    card.disabled = true;
    try {
      await enter(drawn.entry.record, drawn.entry.binding);
    } finally {
      card.disabled = false;
    }
  });
  return card;
}

// A drawing works in steps of at most about one frame at 60 Hz; between them the page draws frames
// and takes input.
const STEP_MS = 16;
const nextTask = () =>
  new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(null);
  });

// The steps of drawing `revision`: `each(count, work)` runs work(i) for each i below count, in plain
// loops that end with the step (the clock is read every 32 pieces); between steps it waits for the
// next task, and answers false when a newer drawing began meanwhile. A step goes on from one `each`
// into the next.
function drawingSteps(revision) {
  let start = performance.now();
  return {
    async each(count, work) {
      let i = 0;
      while (i < count) {
        do {
          work(i);
          i += 1;
        } while (i < count && ((i & 31) !== 0 || performance.now() - start < STEP_MS));
        if (i < count) {
          await nextTask();
          if (revision !== roomsRender) return false;
          start = performance.now();
        }
      }
      return true;
    },
  };
}

// The room cards sit on shelves in list order, each shelf a grid of its own: a change lays out
// only its own shelf, and shelves away from the view are not laid out at all. A shelf keeps its
// cards from one drawing to the next, so a room that comes or goes touches one shelf only. A new
// shelf is started at SHELF cards, a shelf under SHELF_MIN cards is merged into the one before it,
// and one over SHELF_MAX is split. A shelf is {node, cards, odd, skipped, size}: its node holds the
// cards of the drawn rooms `cards`, in that order, at every moment.
//
// Where two columns show, a shelf that follows an odd number of cards starts in the second column
// of the row the shelf before it ends (the style sheet's "odd-start"), so the shelves read as one
// grid. That mark moves with every room that comes or goes before the shelf, so it is set at once
// only on shelves the engine lays out; a shelf away from the view takes it when it comes near.
const SHELF = 16;
const SHELF_MIN = 8;
const SHELF_MAX = 32;

function newShelf() {
  const shelf = { node: el("div"), cards: [], odd: false, skipped: false, size: 0 };
  shelf.node.addEventListener("contentvisibilityautostatechange", (event) => {
    shelf.skipped = event.skipped;
    if (!shelf.skipped) markStart(shelf);
  });
  return shelf;
}

// Tells the style sheet how many cards the shelf holds, in rows of one column and of two (with and
// without the odd start), so that its placeholder is as high as the shelf when drawn.
function sizeShelf(shelf, size) {
  if (shelf.size === size) return;
  shelf.size = size;
  const { style } = shelf.node;
  style.setProperty("--cards", size);
  style.setProperty("--pairs", Math.ceil(size / 2));
  style.setProperty("--pairs-odd", Math.ceil((size + 1) / 2));
}

// Gives the shelf the start it should have.
function markStart(shelf) {
  if (shelf.node.classList.contains("odd-start") !== shelf.odd) shelf.node.classList.toggle("odd-start", shelf.odd);
}

// Which shelf each card of `order` goes on: [{shelf, cards}] in order, existing shelves kept where
// the count allows, new ones made.
function shelfPlan(order) {
  const plan = [];
  const used = new Set();
  let current = null;
  for (const drawn of order) {
    const count = current ? current.cards.length : 0;
    const onCurrent = current !== null && drawn.shelf === current.shelf;
    const home = !onCurrent && drawn.shelf && !used.has(drawn.shelf) ? drawn.shelf : null;
    if (current === null || count >= SHELF_MAX || (!onCurrent && count >= (home ? SHELF_MIN : SHELF))) {
      const shelf = home ?? newShelf();
      used.add(shelf);
      current = { shelf, cards: [] };
      plan.push(current);
    }
    current.cards.push(drawn);
  }
  return plan;
}

// What the room cards show: by room id {entry, look, card, parts, shelf, stamp}; the plugin looks
// of the last drawing; its drawn rooms in order, which are all of them (none while a drawing that a
// newer one stopped may have drawn others); the order of the cards as last put on the shelves (none
// while such a drawing may have left them otherwise).
const drawnRooms = new Map();
let drawnLooks = new Map();
let drawnOrder = [];
let shelvedOrder = null;
let roomsRender = 0;

function renderRooms() {
  const revision = ++roomsRender;
  text("rooms-empty", "还没有房间。创建一个，邀请朋友加入。");
  $("rooms-empty").hidden = rooms.length > 0;
  return drawRooms(revision, rooms);
}

const sameOrder = (a, b) => {
  if (!a || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
};

// Brings the room cards in line with `list`: one card per usable record, the first of a room id
// only, in the list's order. A card whose room shows what it showed stays as it is, a changed
// room's card is filled anew, a new room gets a card and the card of a room no longer listed goes.
// The work is spread over steps, and a newer drawing stops this one at its next step.
async function drawRooms(revision, list) {
  const steps = drawingSteps(revision);
  const looks = pluginLooks(drawnLooks);
  drawnLooks = looks;
  const drawnBefore = drawnOrder;
  drawnOrder = null;
  const order = await roomCards(list, looks, revision, steps);
  if (!order) return;
  const gone = (drawnBefore ?? [...drawnRooms.values()]).filter((drawn) => drawn.stamp !== revision);
  const goes = (i) => {
    takeOff(gone[i]);
    drawnRooms.delete(gone[i].entry.roomId);
  };
  if (!(await steps.each(gone.length, goes))) return;
  drawnOrder = order;
  if (sameOrder(shelvedOrder, order)) return;
  shelvedOrder = null;
  if (await shelveRooms(order, steps)) shelvedOrder = order;
}

// The drawn rooms of the usable records of `list`, the first of each room id, in order, each stamped
// with the revision: a room whose record reads as drawn keeps its entry (which takes the newer
// record) and, when its look is the same, its card as it is; a changed room's card is filled anew;
// a new room gets a card. Null when stopped.
async function roomCards(list, looks, revision, steps) {
  // Rooms of one plugin share a metadata text, which is read once.
  const bindings = new Map();
  const bindingOf = (metadata) => {
    if (!bindings.has(metadata)) bindings.set(metadata, roomBinding(metadata));
    return bindings.get(metadata);
  };
  const order = [];
  const draw = (i) => {
    const record = list[i];
    // An id, lock or metadata of other types than a room list has are the sender's fault; a name
    // that is no text is shown empty, a room without a lock is open. Records are parsed JSON: a
    // key they lack is not found on Object's prototype.
    if (!isRecord(record) || typeof record.roomId !== "string" || typeof record.metadata !== "string") return;
    if (record.locked !== undefined && typeof record.locked !== "boolean") return;
    const { roomId, metadata } = record;
    const locked = record.locked === true;
    const name = typeof record.name === "string" ? record.name : "";
    let drawn = drawnRooms.get(roomId);
    if (drawn?.stamp === revision) return;
    let entry = drawn?.entry;
    if (!entry || entry.metadata !== metadata || entry.name !== name || entry.locked !== locked) {
      const binding = entry?.metadata === metadata ? entry.binding : bindingOf(metadata);
      if (!binding) return;
      entry = { roomId, name, locked, metadata, binding, record };
    }
    entry.record = record;
    const look = looks.get(entry.binding.id) ?? UNKNOWN_PLUGIN;
    if (!drawn) {
      drawn = { entry, look, card: null, parts: null, shelf: null, stamp: revision };
      roomCard(drawn);
      drawnRooms.set(roomId, drawn);
    } else if (drawn.entry !== entry || drawn.look !== look) {
      drawn.entry = entry;
      drawn.look = look;
      fillRoomCard(drawn);
    }
    drawn.stamp = revision;
    order.push(drawn);
  };
  return (await steps.each(list.length, draw)) ? order : null;
}

// Takes a drawn room off the list of its shelf; its card is moved or removed by the caller.
function offShelf(drawn) {
  const { shelf } = drawn;
  if (shelf) shelf.cards.splice(shelf.cards.indexOf(drawn), 1);
  drawn.shelf = null;
}

// Takes a drawn room's card off its shelf.
function takeOff(drawn) {
  offShelf(drawn);
  drawn.card.remove();
}

// Puts the cards of `order` on the shelves of the shelf plan, in order; true when done, false when
// stopped. A shelf is compared with what it should hold through its `cards`, without reading the
// document; cards it holds beyond them belong to later shelves and move to the head of the next.
// Shelves left over go.
async function shelveRooms(order, steps) {
  const container = $("rooms");
  const plan = shelfPlan(order);
  let shelfCursor = container.firstChild;
  let before = 0;
  const shelve = (k) => {
    const { shelf, cards } = plan[k];
    shelf.odd = before % 2 === 1;
    before += cards.length;
    sizeShelf(shelf, cards.length);
    if (!shelf.skipped) markStart(shelf);
    if (shelf.node === shelfCursor) shelfCursor = shelfCursor.nextSibling;
    else container.insertBefore(shelf.node, shelfCursor);
    const held = shelf.cards;
    for (let i = 0; i < cards.length; i += 1) {
      const drawn = cards[i];
      if (held[i] === drawn) continue;
      // Cards before i are in place, so a card of this shelf comes from further on.
      const at = held[i];
      offShelf(drawn);
      shelf.node.insertBefore(drawn.card, at ? at.card : null);
      held.splice(i, 0, drawn);
      drawn.shelf = shelf;
    }
    if (held.length > cards.length) {
      // Only cards of rooms still shown are left on a shelf, so a later shelf exists for them.
      const later = held.splice(cards.length);
      const next = plan[k + 1].shelf;
      next.node.prepend(...later.map((drawn) => drawn.card));
      next.cards.unshift(...later);
      for (const drawn of later) drawn.shelf = next;
    }
  };
  if (!(await steps.each(plan.length, shelve))) return false;
  while (shelfCursor) {
    const left = shelfCursor;
    shelfCursor = shelfCursor.nextSibling;
    left.remove();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Join, create, recover, leave

function askPassword() {
  $("password-value").value = "";
  $("password-dialog").showModal();
  return new Promise((resolve) => {
    passwordResolve = resolve;
  });
}

async function enter(record, binding) {
  let operation;
  try {
    operation = beginRoomOperation("join");
    await refreshMarket();
    checkRoomOperation(operation);
    let release = await roomRelease(binding);
    const reason = incompatibility(release.manifest, platform());
    if (reason) throw new Error(reason);
    let installed = await store.load(binding.id, binding.release);
    checkRoomOperation(operation);
    if (!installed || own(await store.installed(), binding.id) !== binding.release) {
      checkRoomOperation(operation);
      const message = ["此房间需要 ", outside(release.manifest.name), ` ${release.version}。`];
      if (!(await confirmAction("安装最新版插件并加入？", message, "安装并加入"))) return;
      checkRoomOperation(operation);
      await refreshMarket();
      checkRoomOperation(operation);
      release = await roomRelease(binding);
      installed = await store.install(release);
      await showInstalled();
    }
    checkRoomOperation(operation);
    if (!installed) throw new Error("请重新安装最新版插件");
    let password = "";
    if (record.locked) {
      password = await askPassword();
      if (password === null) return;
    }
    await refreshMarket();
    checkRoomOperation(operation);
    await roomRelease(binding);
    store.trusted(installed.record);
    const room = { ...record, game: installed.record.manifest.key };
    await runtime.open(installed, { mode: "join", room, password });
  } catch (error) {
    operationFailed(operation, error);
  } finally {
    endRoomOperation(operation);
  }
}

// The plugin's stored values as the create dialog reads them: anything but a record counts as
// empty; values an older page kept elsewhere are moved in first.
function pluginValues(id) {
  const key = `vexa.plugin.data.${id}`;
  const stored = storageGet(key, {});
  const values = isRecord(stored) ? stored : {};
  if (migrateLegacyData(id, values)) storageSet(key, values);
  return values;
}

function fillCreate(id, manifest) {
  $("create-title").replaceChildren(outside(manifest.name), " · 创建房间");
  const nickname = storageGet("vexa.nickname");
  const owner = typeof nickname === "string" && nickname ? nickname : "旅人";
  $("room-name").value = `${owner}的${manifest.name}`;
  const { minMembers, maxMembers } = manifest.room;
  const chosen = minMembers === 1 ? maxMembers : minMembers;
  const options = [];
  for (let count = minMembers; count <= maxMembers; count += 1) {
    const option = el("option", "", `${count} 人`);
    option.value = String(count);
    option.selected = count === chosen;
    options.push(option);
  }
  $("capacity").replaceChildren(...options);
  $("create-password").value = "";
  $("load-save").checked = false;
  const values = pluginValues(id);
  const { resumeKey } = manifest;
  $("load-row").hidden = !(typeof resumeKey === "string" && resumeKey && present(own(values, resumeKey)));
}

async function openCreate(id) {
  let operation;
  try {
    operation = beginRoomOperation("create");
    await refreshMarket();
    checkRoomOperation(operation);
    const release = await store.find(id);
    if (!release) throw new Error("该插件已下架");
    if (own(await store.installed(), id) !== release.release) throw new Error("请先在大厅更新插件，再创建房间");
    const installed = await store.load(id, release.release);
    if (!installed) throw new Error("请先安装最新版插件");
    checkRoomOperation(operation);
    store.trusted(installed.record);
    creating = release;
    fillCreate(id, release.manifest);
    $("create-dialog").showModal();
  } catch (error) {
    operationFailed(operation, error);
  } finally {
    endRoomOperation(operation);
  }
}

function setCreateBusy(busy) {
  $("create-submit").disabled = busy;
  $("create-dialog").querySelector(".dialog-close").disabled = busy;
}

async function submitCreate(event) {
  event.preventDefault();
  if (createSubmitting) return;
  createSubmitting = true;
  setCreateBusy(true);
  let operation;
  try {
    operation = beginRoomOperation("create");
    const release = creating;
    const command = {
      mode: "create",
      name: $("room-name").value.trim(),
      capacity: Number($("capacity").value),
      password: $("create-password").value,
      continueSave: $("load-save").checked,
    };
    await refreshMarket();
    checkRoomOperation(operation);
    const current = await store.find(release.id);
    if (!current || current.release !== release.release) {
      throw new Error("插件已更新，请关闭此窗口，在大厅更新插件后重新创建房间");
    }
    const installed = await store.load(current.id, current.release);
    if (!installed) throw new Error("请先安装最新版插件");
    checkRoomOperation(operation);
    store.trusted(installed.record);
    await runtime.open(installed, command);
    $("create-dialog").close();
  } catch (error) {
    operationFailed(operation, error);
  } finally {
    endRoomOperation(operation);
    createSubmitting = false;
    setCreateBusy(false);
  }
}

async function recover(saved) {
  let operation;
  try {
    operation = beginRoomOperation("recover");
    await refreshMarket();
    checkRoomOperation(operation);
    const id = own(saved, "id");
    const release = await store.find(id);
    if (!release || release.release !== own(saved, "release")) {
      storageSet("vexa.activePlugin", null);
      throw new Error("上次房间使用旧版插件，请更新插件并重新创建房间。");
    }
    const installed = await store.load(id, release.release);
    if (!installed) {
      storageSet("vexa.activePlugin", null);
      throw new Error("请重新安装最新版插件，再进入房间");
    }
    checkRoomOperation(operation);
    store.trusted(installed.record);
    await runtime.open(installed, { mode: "recover" });
  } catch (error) {
    operationFailed(operation, error);
  } finally {
    endRoomOperation(operation);
  }
}

async function askLeave() {
  const dialog = $("leave-dialog");
  const active = runtime.active;
  if (!active || dialog.open || leaving) return;
  try {
    await runtime.setModal(true);
    if (runtime.active === active) {
      if (!dialog.open) dialog.showModal();
    } else {
      await runtime.setModal(false);
    }
  } catch (error) {
    fail(error);
    runtime.setModal(false).catch(() => {});
  }
}

async function confirmLeave() {
  if (leaving) return;
  leaving = true;
  $("leave-confirm").disabled = true;
  $("leave-cancel").disabled = true;
  try {
    await runtime.close();
    $("leave-dialog").close();
  } catch (error) {
    fail(error);
  } finally {
    leaving = false;
    $("leave-confirm").disabled = false;
    $("leave-cancel").disabled = false;
  }
}

function installRoomHandlers() {
  const createDialog = $("create-dialog");
  $("create-form").addEventListener("submit", submitCreate);
  createDialog.addEventListener("cancel", (event) => {
    if (createSubmitting) event.preventDefault();
  });

  $("refresh").addEventListener("click", () => refresh());

  const passwordDialog = $("password-dialog");
  $("password-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const resolve = passwordResolve;
    passwordResolve = null;
    resolve?.($("password-value").value);
    passwordDialog.close();
  });
  passwordDialog.addEventListener("close", () => {
    const resolve = passwordResolve;
    passwordResolve = null;
    resolve?.(null);
    $("password-value").value = "";
  });

  const leaveDialog = $("leave-dialog");
  $("close-plugin").addEventListener("click", askLeave);
  $("leave-cancel").addEventListener("click", () => leaveDialog.close());
  $("leave-confirm").addEventListener("click", confirmLeave);
  leaveDialog.addEventListener("cancel", (event) => {
    if (leaving) event.preventDefault();
  });
  leaveDialog.addEventListener("close", () => runtime.setModal(false).catch(fail));
}

// ---------------------------------------------------------------------------------------------
// Settings and updates

function openSettings() {
  const host = settings();
  $("nickname").value = String(storageGet("vexa.nickname", "") ?? "");
  $("sound").checked = present(storageGet("vexa.sound", true));
  $("motion").checked = present(storageGet("vexa.motion", true));
  $("native-settings").hidden = !native;
  $("updates").hidden = !native;
  if (native) {
    $("server-host").value = host.host ?? "";
    $("server-port").value = host.port ?? "";
    $("server-mode").value = host.transport ?? "";
  }
  // An address the store cannot use is shown as stored, so that the user can mend it.
  const stored = storageGet("vexa.market");
  $("market-url").value = marketAddress() ?? (typeof stored === "string" ? stored : "");
  $("settings-dialog").showModal();
}

function restoreDefaultServer() {
  $("server-host").value = DEFAULT_SERVER.host;
  $("server-port").value = String(DEFAULT_SERVER.port);
  $("server-mode").value = DEFAULT_SERVER.transport;
}

async function saveSettings(event) {
  event.preventDefault();
  try {
    if (runtime.active) throw new Error("请退出房间后再修改设置");
    const market = new URL($("market-url").value);
    const schemeOk = market.protocol === "https:" || market.protocol === "http:";
    if (!schemeOk || market.username || market.password || market.search || market.hash) throw new Error("市场地址无效");
    const preferences = { nickname: $("nickname").value.trim(), sound: $("sound").checked, motion: $("motion").checked };
    if (native) {
      const host = $("server-host").value.trim();
      const portText = $("server-port").value;
      const port = portText === "" ? 0 : Number(portText);
      const transport = $("server-mode").value;
      if (!host || /[/\\\s?#@]/.test(host) || !Number.isInteger(port) || port < 1 || port > 65535) {
        throw new Error("服务器设置无效");
      }
      disconnectClient();
      await nativeCall("configure", JSON.stringify({ ...preferences, host, port, transport }));
    }
    storageSet("vexa.nickname", preferences.nickname);
    storageSet("vexa.sound", preferences.sound);
    storageSet("vexa.motion", preferences.motion);
    storeMarketAddress(market.href);
    $("settings-dialog").close();
    if (native) client.connect();
    toast("设置已保存");
  } catch (error) {
    fail(error);
  }
}

function showUpdate(event) {
  text("update-status", String(event.status ?? ""));
  $("install-update").hidden = event.ready !== true;
}

function installSettingsHandlers() {
  $("settings-open").addEventListener("click", openSettings);
  $("restore-default").addEventListener("click", restoreDefaultServer);
  $("settings-form").addEventListener("submit", saveSettings);
  // The outcome arrives as an "update" event; a failed call shows nothing.
  $("check-update").addEventListener("click", () => nativeCall("checkUpdate").catch(() => {}));
  $("install-update").addEventListener("click", () => nativeCall("installUpdate").catch(() => {}));
}

// ---------------------------------------------------------------------------------------------
// Dialogs, hooks and visibility

function installDialogClose() {
  for (const close of document.querySelectorAll(".dialog-close")) {
    close.addEventListener("click", () => close.closest("dialog")?.close());
  }
}

function back() {
  const open = [...document.querySelectorAll("dialog")].filter((dialog) => dialog.open);
  const dialog = open.find((each) => each.contains(document.activeElement)) ?? open.at(-1);
  if (dialog) {
    const allowed = dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
    if (allowed && dialog.open) dialog.close();
    return;
  }
  if (runtime.active) {
    runtime.emit("back");
    return;
  }
  nativeCall("exitApp").catch(() => {});
}

async function disconnect() {
  await runtime.close();
  disconnectClient();
}

function installHooks() {
  window.vexaBack = back;
  window.vexaDisconnect = disconnect;
  document.addEventListener("visibilitychange", () => {
    runtime.emit("native", { type: document.hidden ? "background" : "foreground" });
    if (!document.hidden) refresh();
  });
}

// ---------------------------------------------------------------------------------------------
// Start

function seedPreferences(hostSettings) {
  const defaults = { nickname: "", sound: true, motion: true };
  for (const name of ["nickname", "sound", "motion"]) {
    const key = `vexa.${name}`;
    if (storageGet(key) === null) storageSet(key, own(hostSettings, name) ?? defaults[name]);
  }
}

async function start() {
  if (native && "ready" in native) {
    try {
      await native.ready;
    } catch {
      return;
    }
  }
  store = new PluginStore();
  installConfirmation();
  store.onProgress = showProgress;
  $("download-dismiss").addEventListener("click", () => lower($("download-progress")));
  keepDownloadBoxReachable();
  client = new RoomClient(roomCallbacks());
  runtime = new PluginRuntime(client, $("plugin-container"), runtimeEvents());

  const hostSettings = settings();
  seedPreferences(hostSettings);
  text("version", `维克萨房间 ${own(hostSettings, "version") || VERSION_FALLBACK}`);
  if (native) {
    $("download-app").hidden = true;
    $("download-desktop").hidden = true;
  }

  installMarketHandlers();
  installRoomHandlers();
  installSettingsHandlers();
  installDialogClose();
  installHooks();

  try {
    await store.cached();
  } catch (error) {
    fail(error);
  }
  try {
    await showInstalled();
  } catch (error) {
    fail(error);
  }
  client.connect();
  setInterval(() => refresh(), ROOM_LIST_EVERY_MS);
  const saved = storageGet("vexa.activePlugin");
  if (saved !== null) recover(saved);
  else refreshMarket().catch(() => {});
}

start();
