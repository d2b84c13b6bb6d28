// Shared by the browser suites: one Chromium and one room server per file, a browser context per
// user, and the page's own room client driven inside the page.
import { existsSync } from "node:fs";
import { after, afterEach, before } from "node:test";
import { chromium } from "playwright-core";
import { startRoomServer } from "../../tools/room-server/server.mjs";
import { openDesktopPage } from "./desktop-host.mjs";

export const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  // Root on the build machines cannot use Chromium's sandbox.
  "--no-sandbox",
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// How long a test waits for something that should come at once; a fault shows as a clear timeout.
// Generous, since a loaded machine can hold a browser back for seconds.
export const WAIT_MS = 15000;

// The time one test may take before it fails instead of holding up the file. Each test has its
// own, so the slow tests before it on a loaded machine never eat into the time of the next.
export const EACH_TEST = Object.freeze({ timeout: 120000 });

export const SUFFIX = "；3 秒后自动重连";

// The hosts a user's page can have: a plain browser on its own WebSocket, or the desktop host
// object (the fake, linked to the room server over TCP or WebSocket by the test process).
export const BROWSER = Object.freeze({ name: "browser", native: false });
export const DESKTOP_TCP = Object.freeze({ name: "desktop over TCP", native: true, transport: "TCP" });
export const DESKTOP_WS = Object.freeze({ name: "desktop over WebSocket", native: true, transport: "HTTP" });

export async function launchChromium(extraArgs = []) {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} is missing: the browser suites need Debian's chromium package (scripts/bootstrap installs it)`);
  }
  return chromium.launch({ executablePath: CHROMIUM, args: [...CHROMIUM_ARGS, ...extraArgs] });
}

// Runs in the page: the page's own room client with every callback recorded in `room.events`
// ({name, args, at}, `at` being the page's clock) and join applications answered with
// `room.decision` through the client, as a hosting page does.
export async function startPageRoom() {
  const transport = await import("./transport.js");
  const events = [];
  const waiters = new Set();
  const plain = (frame) => ({
    kind: frame.kind,
    control: { ...frame.control },
    body: new TextDecoder().decode(frame.rawBody),
    path: frame.path,
  });
  const record = (name, args) => {
    events.push({ name, args, at: Date.now() });
    for (const waiter of waiters) waiter();
  };
  const room = { transport, events, decision: { allowed: true } };
  room.client = new transport.RoomClient({
    status: (text) => record("status", [text]),
    connected: (identity, resumed) => record("connected", [identity, resumed]),
    closed: (reason) => record("closed", [reason]),
    latency: (ms) => record("latency", [ms]),
    path: () => record("path", []),
    native: (event) => record("native", [event]),
    message(frame) {
      record("message", [plain(frame)]);
      const application = frame.kind === transport.KIND_REQUEST && frame.control.op === String(transport.OP_JOIN_ROOM);
      if (application) room.client.replyJoin(frame, room.decision);
    },
  });
  // The first event of that name from index `from` on.
  room.next = (name, from) =>
    new Promise((resolve) => {
      const check = () => {
        const index = events.findIndex((event, i) => i >= from && event.name === name);
        if (index < 0) return;
        waiters.delete(check);
        resolve({ index, ...events[index] });
      };
      waiters.add(check);
      check();
    });
  // A client method's result, with frames made plain; a failure as {error, code}.
  room.call = async (method, args) => {
    try {
      const value = await room.client[method](...args);
      return { value: value?.rawBody instanceof Uint8Array ? plain(value) : value };
    } catch (error) {
      return { error: error.message, code: error.code };
    }
  };
  window.room = room;
}

// A user: one browser context with one page of the room server, its room client started.
export class User {
  constructor({ context, page, host, desktop, server }) {
    Object.assign(this, { context, page, host, desktop, server });
  }

  async #within(what, promise) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.host.name}: no ${what} within ${WAIT_MS} ms`)), WAIT_MS);
    });
    try {
      return await Promise.race([promise, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // The number of callbacks so far; also a round trip to the page, after which whatever the page
  // did before has been reported.
  mark() {
    return this.page.evaluate(() => room.events.length);
  }

  // The first callback of that name recorded from `from` on (default: any).
  next(name, from = 0) {
    return this.#within(`a "${name}" callback`, this.page.evaluate(([n, f]) => room.next(n, f), [name, from]));
  }

  async events(name, from = 0) {
    const events = await this.page.evaluate(() => room.events);
    return events.slice(from).filter((event) => event.name === name);
  }

  // Calls a method of the room client; a failure is thrown with the client's message and code.
  async call(method, ...args) {
    const result = await this.#within(`the end of ${method}`, this.page.evaluate(([m, a]) => room.call(m, a), [method, args]));
    if ("error" in result) throw Object.assign(new Error(result.error), { code: result.code });
    return result.value;
  }

  decide(decision) {
    return this.page.evaluate((d) => (room.decision = d), decision);
  }

  // Connects and waits for the confirmation, seen by the page and by the server.
  async connect() {
    const from = await this.mark();
    const viewFrom = this.server.view.mark();
    await this.page.evaluate(() => room.client.connect());
    const { args: [identity, resumed] } = await this.next("connected", from);
    const confirmed = await this.server.view.waitFor(
      { event: "phase", phase: "confirmed", clientId: identity.clientId },
      { from: viewFrom, timeoutMs: WAIT_MS },
    );
    return { identity, resumed, conn: confirmed.conn };
  }

  // The identity the page keeps for this server, read back from its local storage.
  storedIdentity() {
    return this.page.evaluate(() => room.transport.storageGet(room.client.identityKey()));
  }
}

// One browser and one room server for the file; contexts (and desktop links) closed after each
// test, switches reset. `suite.open(host, {clock, trust, lobby, viewport})` gives a user; with
// `clock` the page's time stands still (playwright's clock, paused) and moves only when the test
// moves it; with `trust` (a trust list) the page gets that list in place of the project's
// "plugin-trust.json"; without `lobby` (or with `lobby: false`) the page's entry module does not
// run, so the page's modules are there but the lobby does not start, and the test's own room
// client is started in the page; with `lobby` the page is left to its own start-up and a desktop
// host serves the room server's market folder;
// `viewport` sets the window's inner size; `settings` adds fields to a desktop host's settings;
// with `path` the page is that document of the room server's web folder, and no room client is
// started in it.
// `server` holds further options of the room server, or is an async function that makes them
// when the suite starts (a market folder, for instance); `chromium` holds further browser flags.
export function browserSuite({ server = {}, chromium: browserArgs = [] } = {}) {
  const suite = { browser: null, server: null, open: null };
  const opened = [];
  before(async () => {
    const options = typeof server === "function" ? await server() : server;
    suite.server = await startRoomServer({ https: false, ...options });
    suite.browser = await launchChromium(browserArgs);
  });
  afterEach(async () => {
    await Promise.all(opened.splice(0).map(async ({ context, desktop }) => {
      await desktop?.close();
      await context.close();
    }));
    suite.server?.resetFaults();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });

  suite.open = async (host, { clock = false, trust = null, lobby = false, viewport = undefined, settings = {}, path = null } = {}) => {
    const { browser, server } = suite;
    const context = await browser.newContext({ viewport });
    // Outside the lobby suites the test drives the page's modules itself: the page's own entry
    // module, with its room client, store and timers, is left out.
    if (!lobby) {
      await context.route("**/app.js", (route) =>
        route.fulfill({ contentType: "text/javascript; charset=utf-8", body: "// left out by the test\n" }));
    }
    if (trust) {
      const body = JSON.stringify(trust);
      await context.route("**/plugin-trust.json", (route) => route.fulfill({ status: 200, contentType: "application/json", body }));
    }
    const entry = { context, desktop: null };
    opened.push(entry);
    let page;
    if (host.native) {
      entry.desktop = await openDesktopPage(context, server, host.transport, { market: lobby, settings });
      page = entry.desktop.page;
    } else {
      page = await context.newPage();
    }
    if (clock) {
      const start = Date.now();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
    }
    await page.goto(`http://127.0.0.1:${server.ports.http}${path ?? "/"}`, { waitUntil: "domcontentloaded" });
    if (!lobby && !path) await page.evaluate(startPageRoom);
    return new User({ context, page, host, desktop: entry.desktop, server });
  };
  return suite;
}
