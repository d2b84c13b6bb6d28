// A user of the real program's lobby: what they click and type, and what they read off the page,
// through the program driver. Plugin frames are reached the way the duet test plugin listens:
// window messages from the page, and its own values in the page's local storage.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildMarket } from "../../tools/market/lib/build.mjs";
import { readPrivateKey } from "../../tools/market/lib/keys.mjs";
import { startRoomServer } from "../../tools/room-server/server.mjs";
import { DEMO_KEY, PROGRAM_WAIT_MS, Program, until } from "./program.mjs";

export const DUET_ID = "test.duet";
// Where the page keeps the duet plugin's values; its report is the value "e2e".
const DUET_VALUES = `vexa.plugin.data.${DUET_ID}`;

// Screenshot numbers per user name, so a user's shots stay in order across restarts of their program.
const shotNumbers = new Map();

export class LobbyUser {
  constructor(program, { shots = null } = {}) {
    this.program = program;
    this.name = program.name;
    this.shots = shots;
  }

  // A screenshot named after the step, kept with the run's artifacts.
  async snap(step) {
    if (!this.shots) return null;
    const number = (shotNumbers.get(this.name) ?? 0) + 1;
    shotNumbers.set(this.name, number);
    return this.program.screenshot(join(this.shots, `${this.name}-${String(number).padStart(2, "0")}-${step}.png`));
  }

  // The client id the page keeps for its server.
  clientId() {
    return this.program.evaluate(() => {
      const key = Object.keys(localStorage).find((k) => k.startsWith("vexa.identity."));
      return key ? JSON.parse(localStorage.getItem(key))?.clientId ?? null : null;
    });
  }

  status() {
    return this.program.evaluate(() => document.getElementById("status").textContent);
  }

  // Waits until the status line matches `pattern` (a RegExp); that text.
  waitStatus(what, pattern) {
    return this.program.waitFor(what, (source, flags) => {
      const text = document.getElementById("status").textContent;
      return new RegExp(source, flags).test(text) ? text : null;
    }, [pattern.source, pattern.flags]);
  }

  click(selector) {
    return this.program.evaluate((sel) => {
      const node = document.querySelector(sel);
      if (!node) throw new Error(`no ${sel}`);
      node.click();
      return true;
    }, selector);
  }

  // Clicks the button (or other element) under `scope` whose text contains `label`, once it is
  // there and enabled.
  clickText(scope, label) {
    return this.program.waitFor(`"${label}" in ${scope}`, (sel, text) => {
      const node = [...document.querySelectorAll(`${sel} button, ${sel} .room-card`)].find(
        (n) => n.textContent.includes(text) && !n.disabled,
      );
      if (!node) return false;
      node.click();
      return true;
    }, [scope, label]);
  }

  fill(selector, value) {
    return this.program.evaluate((sel, v) => {
      const node = document.querySelector(sel);
      node.value = v;
      node.dispatchEvent(new Event("input", { bubbles: true }));
      node.dispatchEvent(new Event("change", { bubbles: true }));
      return true;
    }, selector, value);
  }

  // Sets the market address in the settings dialog and saves, as a user does once.
  async setMarket(address) {
    await this.click("#settings-open");
    await this.fill("#market-url", address);
    await this.click("#settings-form button[type=submit]");
    await this.program.waitFor("the settings dialog to close", () => !document.getElementById("settings-dialog").open);
  }

  // Installs the plugin named `name` from the market; whether the download box was seen.
  async install(name) {
    await this.program.evaluate(() => {
      const box = document.getElementById("download-progress");
      window.__downloadBoxSeen = false;
      new MutationObserver(() => {
        if (!box.hidden || box.matches(":popover-open")) window.__downloadBoxSeen = true;
      }).observe(box, { attributes: true, childList: true, subtree: true, characterData: true });
      return true;
    });
    await this.click("#market-open");
    await this.clickText("#market-list", "安装");
    await this.snap("installing");
    await this.program.waitFor(`${name} installed`, (n) => [...document.querySelectorAll("#installed .card h3")].some((h) => h.textContent === n), [name]);
    const seen = await this.program.evaluate(() => window.__downloadBoxSeen);
    await this.program.evaluate(() => document.getElementById("market-dialog").close() ?? true);
    return seen;
  }

  async createRoom({ room, password = "" }) {
    await this.forgetReport();
    await this.clickText("#installed", "创建房间");
    await this.program.waitFor("the create dialog", () => document.getElementById("create-dialog").open);
    await this.fill("#room-name", room);
    await this.fill("#create-password", password);
    await this.snap("create");
    await this.click("#create-submit");
    await this.waitPlugin();
  }

  waitPlugin() {
    return this.program.waitFor("the plugin to open", () => {
      const frame = document.querySelector("#plugin-container iframe");
      return Boolean(frame) && !document.getElementById("plugin-container").hidden;
    });
  }

  // Joins the listed room named `room`: confirms the install prompt when it comes, then types the password.
  async joinRoom({ room, password = "" }) {
    await this.forgetReport();
    await this.program.waitFor(`room ${room} listed`, (n) => {
      document.getElementById("refresh").click();
      return [...document.querySelectorAll("#rooms .room-card")].some((card) => card.textContent.includes(n));
    }, [room]);
    await this.snap("room-listed");
    await this.clickText("#rooms", room);
    const asked = await this.program.waitFor("the install prompt or the password", () => {
      if (document.getElementById("action-dialog").open) return "install";
      if (document.getElementById("password-dialog").open) return "password";
      return null;
    });
    if (asked === "install") {
      await this.snap("install-prompt");
      await this.click("#action-confirm");
      await this.program.waitFor("the password dialog", () => document.getElementById("password-dialog").open);
    }
    await this.fill("#password-value", password);
    await this.snap("password");
    await this.click("#password-form button[type=submit]");
    await this.waitPlugin();
  }

  async leave() {
    await this.click("#close-plugin");
    await this.program.waitFor("the leave dialog", () => document.getElementById("leave-dialog").open);
    await this.click("#leave-confirm");
    await this.program.waitFor("the lobby", () => document.getElementById("plugin-container").hidden);
  }

  // Sends the duet plugin one of its test actions.
  tell(action, fields = {}) {
    return this.program.evaluate((message) => {
      document.querySelector("#plugin-container iframe").contentWindow.postMessage(message, "*");
      return true;
    }, { type: "vexa:e2e", action, ...fields });
  }

  // Drops the duet plugin's report. The plugin's values outlive it, so without this a wait right
  // after the next plugin opens can be met by what the one before wrote (say "playing" while the
  // new one is still joining). Called from the lobby, when no plugin runs to write them back.
  forgetReport() {
    return this.program.evaluate((key) => {
      const values = JSON.parse(localStorage.getItem(key) ?? "null");
      if (values?.e2e !== undefined) {
        delete values.e2e;
        localStorage.setItem(key, JSON.stringify(values));
      }
      return true;
    }, DUET_VALUES);
  }

  // The duet plugin's report, as it last stored it.
  report() {
    return this.program.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "{}").e2e ?? null, DUET_VALUES);
  }

  // Waits until the report passes `test` (a function of the report, run here); that report.
  async waitReport(what, test, timeoutMs = PROGRAM_WAIT_MS) {
    let last = null;
    return until(`${what} in ${this.name}`, async () => {
      last = await this.report();
      return last && test(last) ? last : null;
    }, timeoutMs).catch((error) => {
      throw new Error(`${error.message}; last report: ${JSON.stringify(last)}`);
    });
  }
}

// The real program's lobby against a local room server and a market signed with the demo build's
// key, in a scratch folder of its own: `market(work)` gives the market's {sources, componentFiles}
// (it may write them into `work`); `ready(lobby)` runs once the market is built and the server
// runs, before the program starts. The user is connected and has the market's address set.
// `close()` stops the program and the server and removes the folder, also after a failed start.
export async function programLobby({ name, market, ready = async () => {} }) {
  const work = await mkdtemp(join(tmpdir(), `${name}-program-`));
  const lobby = {
    work,
    marketDir: join(work, "market"),
    privateKey: await readPrivateKey(DEMO_KEY),
    server: null,
    program: null,
    user: null,
    async close() {
      await lobby.program?.stop();
      await lobby.server?.close();
      await rm(work, { recursive: true, force: true });
    },
  };
  try {
    const { sources, componentFiles = {} } = await market(work);
    Object.assign(lobby, await buildMarket({ sources, out: lobby.marketDir, privateKey: lobby.privateKey, componentFiles }));
    lobby.server = await startRoomServer({ https: false, marketDir: lobby.marketDir });
    await ready(lobby);
    lobby.program = await Program.start({ name, settings: { host: "127.0.0.1", port: lobby.server.ports.tcp, transport: "TCP" } });
    lobby.user = new LobbyUser(lobby.program);
    await lobby.user.waitStatus("the connection", /^已连接/);
    await lobby.user.setMarket(`http://127.0.0.1:${lobby.server.ports.http}/plugins/`);
    await lobby.user.waitStatus("the connection after saving the settings", /^已连接/);
    return lobby;
  } catch (error) {
    await lobby.close();
    throw error;
  }
}
