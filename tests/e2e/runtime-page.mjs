// The plugin runtime mounted in a page of its own, wired to the page's room client as the page
// shell wires it, and the test plugins built by the market tool from their sources. Works on any
// page that can evaluate a function: a Chromium page, or the real program through its driver.
import { cp, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { makeRelease } from "../../tools/market/lib/build.mjs";
import { readPluginSource } from "../../tools/market/lib/source.mjs";

export const PLUGINS = resolve(dirname(fileURLToPath(import.meta.url)), "../plugins");

const WEB = resolve(dirname(fileURLToPath(import.meta.url)), "../../web");

// A page with nothing but the plugin container, served beside the page's own files by the room
// server (so it has the page's origin, policy and address space).
export const RUNTIME_PAGE = "/plugin-runtime-test.html";
const RUNTIME_DOCUMENT =
  '<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>插件运行测试</title><body><section id="plugin-container"></section></body></html>\n';

// A copy of the page's folder with the runtime test page added; removed with `remove`.
export async function runtimeWebDir() {
  const dir = await mkdtemp(join(tmpdir(), "runtime-web-"));
  await cp(WEB, dir, { recursive: true });
  await writeFile(join(dir, RUNTIME_PAGE.slice(1)), RUNTIME_DOCUMENT);
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}

// The installed form ({record, payload}) of a test plugin for `platform`; `change` may rework the
// manifest first (another id, more permissions); `components` gives the bytes of native components
// by "<plugin id>/<platform>".
export async function testPlugin(name, platform, change = (manifest) => manifest, components = {}) {
  const source = await readPluginSource(join(PLUGINS, name));
  source.manifest = change(structuredClone(source.manifest));
  const { record, files } = makeRelease(source, components);
  const { path } = record.artifacts[platform];
  const bytes = files.find((file) => file.path === path).bytes;
  return { record, payload: JSON.parse(bytes.toString("utf8")) };
}

// Runs in the page of the real program: lets the lobby reach its first connection attempt (the
// status line leaves its first text) and then closes what it runs and disconnects, so the test's
// own room client holds the program's one server link alone.
export async function quietLobby() {
  const status = document.getElementById("status");
  if (status.textContent === "正在连接…") {
    await new Promise((resolve) =>
      new MutationObserver((_, observer) => {
        observer.disconnect();
        resolve();
      }).observe(status, { childList: true, characterData: true, subtree: true }),
    );
  }
  await window.vexaDisconnect();
}

// Runs in the page: one RoomClient and one PluginRuntime wired as the page shell does, with the
// runtime's page events and every "plugin.state" report recorded in `window.vexaTest`. `container`
// names the element that gets the frame (made when the page has none).
export async function startPageRuntime(containerId = "plugin-container") {
  // Addressed from the document: an evaluated script's own address may be a made-up one.
  const transport = await import(new URL("./transport.js", document.baseURI).href);
  const { PluginRuntime } = await import(new URL("./plugin-runtime.js", document.baseURI).href);
  const events = [];
  const states = [];
  let container = document.getElementById(containerId);
  if (!container) {
    container = document.createElement("section");
    container.id = containerId;
    document.body.append(container);
  }
  const record = (name) => (...args) => events.push({ name, args: JSON.parse(JSON.stringify(args)) });
  let runtime;
  const client = new transport.RoomClient({
    peerValid: (peerId, context) => runtime.peerValid(peerId, context),
    connected: (identity, resumed) => runtime.emit("connection", { ...runtime.connection(), resumed }),
    message: (frame) => runtime.message(frame),
    closed: (reason) => runtime.emit("connection", { ...runtime.connection(), status: reason }),
    status: (text) => runtime.emit("status", text),
    path: () => runtime.emit("network", runtime.connection()),
    latency: () => runtime.emit("network", runtime.connection()),
    native(event) {
      runtime.emit("native", event);
      if (event?.type === "foreground" && client.ready) runtime.emit("connection", { ...runtime.connection(), resumed: true });
    },
  });
  runtime = new PluginRuntime(client, container, {
    open: record("open"),
    close: record("close"),
    error: record("error"),
    state: (state) => states.push(state),
  });
  const waiters = new Set();
  const wake = () => {
    for (const waiter of waiters) waiter();
  };
  const push = states.push.bind(states);
  states.push = (...items) => {
    const length = push(...items);
    wake();
    return length;
  };
  // A state matches a pattern that it contains: "*" stands for any present value, an object for
  // a record holding at least the pattern's fields, anything else for itself.
  const contains = (value, pattern) => {
    if (pattern === "*") return value !== undefined;
    if (pattern === null || typeof pattern !== "object") return value === pattern;
    if (value === null || typeof value !== "object") return Object.keys(pattern).length === 0 && value !== undefined;
    return Object.entries(pattern).every(([key, part]) => contains(value[key], part));
  };
  window.vexaTest = {
    transport,
    client,
    runtime,
    events,
    states,
    // The first report from index `from` on that contains `pattern`, with its index.
    wait(pattern, from = 0) {
      return new Promise((resolve) => {
        const look = () => {
          const index = states.findIndex((state, i) => i >= from && contains(state, pattern));
          if (index < 0) return;
          waiters.delete(look);
          resolve({ index, state: JSON.parse(JSON.stringify(states[index])) });
        };
        waiters.add(look);
        look();
      });
    },
    // A command to the plugin's frame (the test plugins listen for these).
    tell(message) {
      document.getElementById("plugin-frame").contentWindow.postMessage(message, "*");
    },
  };
}

// How long a test waits for the plugin to answer or report: generous, the machine may be busy.
export const PLUGIN_WAIT_MS = 20000;

// The test's hold on one page with a mounted runtime. `evaluate(fn, arg)` runs `fn(arg)` in the
// page and gives its JSON result: a Chromium page's own, or the real program's driver.
export class PluginPage {
  constructor(name, evaluate) {
    this.name = name;
    this.evaluate = evaluate;
    this.nextId = 1;
  }

  static chromium(name, page) {
    return new PluginPage(name, (fn, arg) => page.evaluate(fn, arg));
  }

  static program(program) {
    return new PluginPage(program.name, (fn, arg) => program.evaluate(fn, arg));
  }

  async #within(what, promise) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name}: no ${what} within ${PLUGIN_WAIT_MS} ms`)), PLUGIN_WAIT_MS);
    });
    try {
      return await Promise.race([promise, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Mounts the runtime; `containerId` names the element for the frame (made when missing).
  start(containerId = "plugin-container") {
    return this.evaluate(startPageRuntime, containerId);
  }

  // Opens the plugin and waits for its first report (the test plugins report {started} first).
  async open(installed, command = { mode: "create" }) {
    const from = await this.mark();
    await this.#within("open", this.evaluate(([plugin, order]) => vexaTest.runtime.open(plugin, order), [installed, command]));
    return this.find({ started: true }, from);
  }

  mark() {
    return this.evaluate(() => vexaTest.states.length);
  }

  // The value of `fn(arg)` run in the page, which may wait for something (`what`) to happen.
  settled(what, fn, arg) {
    return this.#within(what, this.evaluate(fn, arg));
  }

  // The first report from index `from` on that contains `pattern` (see `wait` in the page).
  async find(pattern, from = 0) {
    const { state } = await this.#within(`report ${JSON.stringify(pattern)}`, this.evaluate(([p, f]) => vexaTest.wait(p, f), [pattern, from]));
    return state;
  }

  report(field, { from = 0, id } = {}) {
    return this.find(id === undefined ? { [field]: "*" } : { [field]: "*", id }, from);
  }

  // Every report with `field` from index `from` on.
  async reports(field, from = 0) {
    const states = await this.evaluate(() => JSON.parse(JSON.stringify(vexaTest.states)));
    return states.slice(from).filter((state) => Object.hasOwn(state, field));
  }

  tell(message) {
    return this.evaluate((m) => vexaTest.tell(m), message);
  }

  // Has the plugin call `method`; its reply as {value} or {error: {message, code}}.
  async call(method, ...args) {
    const id = this.nextId++;
    const from = await this.mark();
    await this.tell({ type: "vexa:test", id, call: [method, ...args] });
    const { value, error } = await this.report("id", { from, id });
    return error ? { error } : { value };
  }

  // The exerciser's microphone summary once `until` ({frames, stopped}) is met.
  async audio(until) {
    const id = this.nextId++;
    const from = await this.mark();
    await this.tell({ type: "vexa:test", id, audio: until });
    return (await this.report("id", { from, id })).value;
  }

  // The value of `method`; its failure thrown with the plugin's message and code.
  async value(method, ...args) {
    const { value, error } = await this.call(method, ...args);
    if (error) throw Object.assign(new Error(`${this.name}: ${method}: ${error.message}`), { code: error.code });
    return value;
  }

  // The value of the first plugin event `name` reported from index `from` on whose value
  // contains `value`.
  async event(name, from = 0, value = {}) {
    return (await this.find({ event: { event: name, value } }, from)).event.value;
  }
}
