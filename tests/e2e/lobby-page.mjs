// The lobby as a user meets it, for the page suites: a page left to its own start-up, waited on
// through what it shows. Every wait is for something the page does, with a generous bound.
import { cp, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after } from "node:test";
import { fileURLToPath } from "node:url";
import { browserSuite } from "./harness.mjs";
import { TEST_PLUGINS, makeTestMarket } from "./market-fixture.mjs";

export const PLUGINS = resolve(dirname(fileURLToPath(import.meta.url)), "../plugins");
export const ROOM_GAME = join(PLUGINS, "room-game");
export const LOBBY_SOURCES = Object.freeze([...TEST_PLUGINS, ROOM_GAME]);

// Installs and downloads on a loaded machine take a while; a fault still shows as a clear time-out.
export const LOBBY_WAIT_MS = 30000;

// A copy of a plugin source with changes to its manifest (and its script, when `script` is given),
// in a folder of its own under `root`.
export async function variantSource(root, source, changes, { script } = {}) {
  const folder = await mkdtemp(join(root, "source-"));
  await cp(source, folder, { recursive: true });
  const manifest = JSON.parse(await readFile(join(source, "manifest.json"), "utf8"));
  await writeFile(join(folder, "manifest.json"), JSON.stringify({ ...manifest, ...changes }, null, 2));
  if (script) await writeFile(join(folder, "main.js"), script);
  return folder;
}

export async function scratchDir() {
  const dir = await mkdtemp(join(tmpdir(), "lobby-test-"));
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// The browser, room server and test market of one lobby suite file. `sources` makes the plugin
// sources when the suite starts (in a scratch folder it is given). `lobby.open(host, options)`
// gives a user's lobby, started and checked against the market unless `ready` is false; the
// other options are the harness's.
export function lobbySuite({ sources = async () => LOBBY_SOURCES } = {}) {
  const lobby = { market: null, scratch: null, suite: null };
  lobby.suite = browserSuite({
    server: async () => {
      lobby.scratch = await scratchDir();
      lobby.market = await makeTestMarket({ sources: await sources(lobby.scratch.dir) });
      return { marketDir: lobby.market.dir };
    },
  });
  after(async () => {
    await lobby.market?.remove();
    await lobby.scratch?.remove();
  });
  lobby.open = async (host, { ready = true, ...options } = {}) => {
    const user = new Lobby(await lobby.suite.open(host, { lobby: true, trust: lobby.market.trust, ...options }));
    if (ready) await user.ready();
    return user;
  };
  return lobby;
}

// Runs in the page: what a user would see, for the message of a wait that failed.
function pageState() {
  const text = (id) => document.getElementById(id)?.textContent ?? "";
  return JSON.stringify({
    mode: document.body.classList.contains("plugin-open") ? "plugin" : "lobby",
    status: text("status"),
    toast: document.getElementById("toast").hidden ? "" : text("toast"),
    dialogs: [...document.querySelectorAll("dialog[open]")].map((dialog) => dialog.id),
    download: document.getElementById("download-progress").hidden ? "" : text("download-name"),
    // A disabled confirm button: a leave is under way.
    leaving: document.getElementById("leave-confirm").disabled,
  });
}

// One user's lobby page.
export class Lobby {
  constructor(user) {
    this.user = user;
    this.page = user.page;
  }

  until(predicate, arg, what) {
    return this.page.waitForFunction(predicate, arg, { timeout: LOBBY_WAIT_MS }).catch(async (error) => {
      const state = await this.page.evaluate(pageState).catch(() => "(page gone)");
      throw new Error(`${this.user.host.name}: ${what ?? predicate.toString()}: ${error.message.split("\n")[0]} ${state}`);
    });
  }

  text(selector) {
    return this.page.locator(selector).first().textContent();
  }

  texts(selector) {
    return this.page.locator(selector).allTextContents();
  }

  visible(selector) {
    return this.page.locator(selector).first().isVisible();
  }

  untilText(selector, expected) {
    return this.until(
      ([s, t]) => document.querySelector(s)?.textContent === t,
      [selector, expected],
      `${selector} reads "${expected}"`,
    );
  }

  // The status line once the server confirmed the identity (a heartbeat may add its latency).
  connected() {
    return this.until(() => document.getElementById("status").textContent.startsWith("已连接"), null, "connected");
  }

  // The lobby has started, connected and checked the market.
  async ready() {
    await this.connected();
    await this.untilText("#market-status", "仅支持最新版本，旧插件需更新后使用。");
  }

  // A toast with exactly this text.
  async toast(expected) {
    await this.until(
      (t) => {
        const node = document.getElementById("toast");
        return !node.hidden && node.textContent === t;
      },
      expected,
      `toast "${expected}"`,
    );
  }

  click(selector) {
    return this.page.locator(selector).first().click({ timeout: LOBBY_WAIT_MS });
  }

  // A card of `list` ("#installed" or "#market-list") by its heading.
  card(list, name) {
    return this.page.locator(`${list} article`).filter({ has: this.page.locator("h3", { hasText: name }) });
  }

  // Opens the create dialog of the installed plugin `name`.
  async openCreate(name) {
    await this.card("#installed", name).locator("button.primary").click();
    await this.until(() => document.getElementById("create-dialog").open, null, "create dialog");
  }

  async openMarket() {
    await this.click("#market-open");
    await this.untilText("#market-status", "仅支持最新版本，旧插件需更新后使用。");
  }

  async closeDialog(id) {
    await this.click(`#${id} .dialog-close`);
    await this.until((i) => !document.getElementById(i).open, id, `${id} closed`);
  }

  // Installs from the market dialog and waits for the download box's end.
  async install(name) {
    await this.openMarket();
    await this.card("#market-list", name).locator("button.primary").click();
    await this.untilText("#download-name", `${name} · 安装完成`);
    await this.until((n) => [...document.querySelectorAll("#installed h3")].some((h) => h.textContent === n), name, "installed card");
    await this.closeDialog("market-dialog");
  }

  // The state line of the open plugin's own document.
  pluginState() {
    return this.page.frameLocator("#plugin-frame").locator("#state").textContent({ timeout: LOBBY_WAIT_MS });
  }

  async untilPluginState(prefix) {
    const state = this.page.frameLocator("#plugin-frame").locator("#state");
    await state.filter({ hasText: prefix }).waitFor({ timeout: LOBBY_WAIT_MS });
    return state.textContent();
  }

  inPluginMode() {
    return this.page.evaluate(() => document.body.classList.contains("plugin-open"));
  }

  async untilMode(plugin) {
    await this.until((p) => document.body.classList.contains("plugin-open") === p, plugin, plugin ? "plugin mode" : "lobby mode");
  }

  async leave() {
    await this.click("#close-plugin");
    await this.until(() => document.getElementById("leave-dialog").open, null, "leave dialog");
    // The page takes the click once it starts leaving (the button turns disabled) or has left. A
    // click that met the dialog still settling is given again; one under way ignores further clicks.
    for (let attempt = 1; ; attempt += 1) {
      await this.click("#leave-confirm");
      const began = await this.page
        .waitForFunction(() => document.getElementById("leave-confirm").disabled || !document.getElementById("leave-dialog").open, null, { timeout: 5000 })
        .then(() => true, () => false);
      if (began || attempt === 3) break;
    }
    await this.untilMode(false);
  }

  // Answers the confirmation dialog.
  async confirm(expectedTitle, answer) {
    await this.until(() => document.getElementById("action-dialog").open, null, "confirmation");
    const title = await this.text("#action-title");
    if (expectedTitle !== undefined && title !== expectedTitle) throw new Error(`confirmation "${title}", not "${expectedTitle}"`);
    await this.click(answer ? "#action-confirm" : "#action-dialog .dialog-close");
    await this.until(() => !document.getElementById("action-dialog").open, null, "confirmation closed");
  }

  // The room card of the room of that name.
  roomCard(name) {
    return this.page.locator("#rooms .room-card").filter({ has: this.page.locator("strong", { hasText: name }) });
  }

  async untilRoom(name) {
    await this.click("#refresh");
    await this.roomCard(name).waitFor({ timeout: LOBBY_WAIT_MS });
  }
}
