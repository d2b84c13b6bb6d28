// The plugin runtime on a fake page, in virtual time: the page window with the desktop host object
// (or none), a document that makes fake frames, the page's own room client on that host with the
// test playing the room server, and a fake plugin that speaks the frame protocol on a real
// message port.
//
// The page's modules read the host object once, when loaded, so a test file calls `installPage`
// before it imports them and keeps that page for all its tests; `runtimeRig` resets it per test.
import { fakeWindow } from "./fakes.mjs";

export const PLUGIN_ID = "test.exerciser";
export const VERSION = "1.0.0";
export const RELEASE = "7".repeat(64);
export const ROOM_FEATURE = "0123456789abcdeffedcba9876543210";
export const CLIENT = "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
export const ROOM = "0123456789abcdef0123456789abcdef";
export const HOST = "00112233445566778899aabbccddeeff";
export const MEMBER = "ffeeddccbbaa99887766554433221100";
export const OTHER = "abababababababababababababababab";
export const IDENTITY = { clientId: CLIENT, token: "secret-token", capabilities: ["room-sync", "room-broadcast", "host-grant"], serverVersion: "t/1" };

const PACKAGE_SHA = "1".repeat(64);
const COMPONENT_SHA = "2".repeat(64);

// A valid release of the test plugin. `native`: the windows target's component exports, or none.
export function release({ permissions = [], native, targets = ["windows", "web"], id = PLUGIN_ID, protocol = "exerciser/1" } = {}) {
  const manifest = {
    schemaVersion: 1,
    id,
    key: "exerciser",
    name: "接口练习",
    version: VERSION,
    hostApi: 1,
    protocol,
    roomFeature: ROOM_FEATURE,
    room: { minMembers: 1, maxMembers: 4 },
    targets: Object.fromEntries(
      targets.map((name) => [name, name === "windows" && native ? { entry: "main.js", native: { api: 1, kind: "exe", exports: native } } : { entry: "main.js" }]),
    ),
    permissions,
    description: "",
  };
  const artifacts = Object.fromEntries(
    targets.map((name) => {
      const artifact = { path: `${id}/${VERSION}/${name}-${PACKAGE_SHA}.json`, sha256: PACKAGE_SHA, size: 100 };
      if (name === "windows" && native) {
        artifact.native = { api: 1, kind: "exe", exports: native, sha256: COMPONENT_SHA, size: 5, path: `${id}/${VERSION}/native-${COMPONENT_SHA}.exe`, capabilities: { window: true } };
      }
      return [name, artifact];
    }),
  );
  return { id, version: VERSION, release: RELEASE, manifest, artifacts };
}

export const bindingOf = (record) => ({ id: record.id, version: record.version, release: record.release, protocol: record.manifest.protocol });

class FakeFrameWindow {
  constructor() {
    this.posted = [];
    this.onpost = null;
  }

  postMessage(message, origin, transfer) {
    this.posted.push({ message, origin, transfer });
    this.onpost?.(message, transfer);
  }
}

class FakeFrame {
  constructor(document) {
    this.document = document;
    this.attributes = {};
    this.contentWindow = new FakeFrameWindow();
    this.parent = null;
    this.rect = { x: 10.5, y: 64, width: 800.25, height: 600 };
  }

  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }

  getBoundingClientRect() {
    return { ...this.rect, top: this.rect.y, left: this.rect.x };
  }

  remove() {
    if (this.parent) this.parent.children = this.parent.children.filter((child) => child !== this);
    this.parent = null;
    this.contentWindow = null;
  }
}

// The page: the window with its storage and address, the document, and the host object (when
// `native`). The host object stays for the file; the window is made anew for every test.
let pageHost = null;

export function installPage({ native = true } = {}) {
  pageHost = native ? fakeWindow({ native }) : null;
  if (pageHost) pageHost.settings = pageHost.RedoviZaza.settings;
  return freshWindow();
}

function freshWindow(storage = {}) {
  const win = fakeWindow({ href: "vexa://localhost/index.html", storage });
  if (pageHost) {
    win.RedoviZaza = pageHost.RedoviZaza;
    win.host = pageHost.host;
    // Events reach the window of the running test only.
    win.host.emit = (event) => win.dispatchEvent(new CustomEvent("native-room", { detail: event }));
  }
  win.document = {
    hidden: false,
    frames: [],
    createElement(tag) {
      if (tag !== "iframe") throw new Error(`unexpected element ${tag}`);
      const frame = new FakeFrame(this);
      this.frames.push(frame);
      return frame;
    },
  };
  win.performance = { timeOrigin: 0, now: () => 0 };
  globalThis.window = win;
  return win;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// The test's side of a plugin frame: answers the handshake when told, keeps the port, sends
// requests and records every event.
export class FakePlugin {
  constructor(rig, frame) {
    this.rig = rig;
    this.frame = frame;
    this.events = [];
    this.replies = new Map();
    this.next = 1;
    this.port = null;
    this.init = null;
    this.waiters = new Set();
    frame.contentWindow.onpost = (message, transfer) => {
      if (message?.type !== "vexa:init") return;
      this.init = message;
      this.port = transfer[0];
      this.port.onmessage = (event) => this.#receive(event.data);
      rig.ports.add(this.port);
    };
  }

  // A message event on the page's window, from `source` (default: this frame's window).
  post(data, source = this.frame.contentWindow) {
    const event = new Event("message");
    Object.defineProperties(event, { data: { value: data }, source: { value: source } });
    this.rig.win.dispatchEvent(event);
  }

  // Says "vexa:ready" and waits for the port.
  async ready() {
    this.post({ type: "vexa:ready" });
    if (!this.port) throw new Error("no vexa:init answered the ready message");
    await settle();
    return this.init.bootstrap;
  }

  #receive(data) {
    if (Object.hasOwn(data, "reply")) {
      const waiting = this.replies.get(data.reply);
      this.replies.delete(data.reply);
      waiting?.(data);
    } else {
      this.events.push(data);
    }
    for (const waiter of this.waiters) waiter();
  }

  // Sends a raw message on the port.
  send(message) {
    this.port.postMessage(message);
  }

  // One request; resolves with the whole reply ({reply, value} or {reply, error}).
  request(method, ...args) {
    const request = this.next++;
    return new Promise((resolve) => {
      this.replies.set(request, resolve);
      this.port.postMessage({ request, method, args });
    });
  }

  // The value of a request; its error is thrown as an Error with the reply's message and code.
  async call(method, ...args) {
    const reply = await this.request(method, ...args);
    if (reply.error) throw Object.assign(new Error(reply.error.message), { code: reply.error.code });
    return reply.value;
  }

  named(name) {
    return this.events.filter((event) => event.event === name);
  }

  // Resolves once `check` holds, looked at after every message the plugin receives.
  until(check) {
    return new Promise((resolve) => {
      const look = () => {
        if (!check()) return;
        this.waiters.delete(look);
        resolve();
      };
      this.waiters.add(look);
      look();
    });
  }
}

// Tests whose timers are mocked already: one test may make several rigs.
const mocked = new WeakSet();

// One runtime on the installed page, with a fresh room client, storage and host record.
// `modules`: {PluginRuntime, transport}. Options: `storage` (raw texts), `settings` (host settings
// fields), `replies` (host answers), `record` (the release).
export function runtimeRig(t, modules, { storage = {}, settings = {}, replies = {}, failures = {} } = {}) {
  const { PluginRuntime, transport } = modules;
  const win = freshWindow(storage);
  if (!mocked.has(t)) {
    t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: 0 });
    mocked.add(t);
  }
  const { host } = win;
  if (host) {
    host.calls.length = 0;
    // Protected saves of this test only.
    const saves = new Map();
    host.replies = {
      secureRead: (namespace) => saves.get(namespace) ?? null,
      secureWrite(namespace, text) {
        if (text === null || text === "null") saves.delete(namespace);
        else saves.set(namespace, text);
        return true;
      },
      ...replies,
    };
    host.failures = { ...failures };
    win.RedoviZaza.settings = () => JSON.stringify({ ...JSON.parse(pageHost.settings()), ...settings });
  }
  const events = [];
  const container = {
    children: [],
    replaceChildren(...nodes) {
      for (const child of this.children) child.parent = null;
      this.children = nodes;
      for (const node of nodes) node.parent = this;
    },
  };
  const rig = {
    win,
    host,
    transport,
    events,
    container,
    ports: new Set(),
    settle,
    advance(ms) {
      for (let left = ms; left > 0; left -= 1000) t.mock.timers.tick(Math.min(left, 1000));
    },
  };
  const record = (name) => (...args) => events.push([name, ...args]);
  rig.client = new transport.RoomClient({
    status: record("status"),
    closed: record("closed"),
    connected: record("connected"),
    message: (frame) => rig.runtime.message(frame),
    native: (event) => rig.runtime.emit("native", event),
    peerValid: (peerId, context) => rig.runtime.peerValid(peerId, context),
    path: record("path"),
  });
  rig.runtime = new PluginRuntime(rig.client, container, {
    open: record("open"),
    close: record("close"),
    error: record("error"),
    state: record("state"),
  });
  // A frame from the server over the host link.
  rig.serve = (kind, control = {}, body = {}) => {
    host.emit({ type: "packet", data: transport.base64(transport.packet(kind, control, body)) });
  };
  rig.confirm = (identity = IDENTITY) => {
    rig.client.connect();
    rig.serve(4, { ok: 1 }, identity);
  };
  // Frames handed to the host's `send`, decoded, from index `from` on.
  rig.sent = (from = 0) =>
    host.calls.filter(([name]) => name === "send").slice(from).map(([, data]) => transport.decode(transport.unbase64(data)));
  rig.requests = (op) => rig.sent().filter((frame) => frame.kind === 16 && frame.control.op === String(op));
  // The oldest request of `op` not yet answered, once the page has sent one: a plugin's request
  // crosses a message port first, so it may take a few turns of the event loop.
  const answered = new Set();
  rig.pendingRequest = async (op) => {
    for (let turn = 0; turn < 1000; turn += 1) {
      const request = rig.requests(op).find((frame) => !answered.has(frame.control.requestId));
      if (request) return request;
      await settle();
    }
    throw new Error(`no request of op ${op} was sent`);
  };
  // Answers that request as the server would.
  rig.answer = async (op, body = {}, control = { ok: 1 }) => {
    const request = await rig.pendingRequest(op);
    answered.add(request.control.requestId);
    rig.serve(18, { requestId: request.control.requestId, ...control }, body);
    return request;
  };
  rig.nativeCalls = (name) => host.calls.filter(([each]) => each === name).map(([, ...args]) => args);
  // Opens `installed` (default: a release with `options` and an empty package) and returns the
  // fake plugin of its frame, before the handshake.
  rig.open = async (options = {}, command = { mode: "create" }, payload = {}) => {
    const installed = { record: options.record ?? release(options), payload: { script: "", html: "", style: "", ...payload } };
    await rig.runtime.open(installed, command);
    return new FakePlugin(rig, win.document.frames.at(-1));
  };
  rig.plugin = async (options, command, payload) => {
    const plugin = await rig.open(options, command, payload);
    await plugin.ready();
    return plugin;
  };
  // Closes what the test left open so the process can end: ports, the client, the timers.
  t.after(() => {
    const active = rig.runtime.active;
    if (active) {
      active.closed = true;
      active.port.close();
      active.microphone.stop();
      rig.runtime.active = null;
    }
    for (const port of rig.ports) port.close();
    rig.client.disconnect();
  });
  return rig;
}
