// Stand-ins for what surrounds the page's modules: the window with its local storage, address and
// WebSocket, and the desktop host object.

// Local storage. `throwing` makes every call throw (storage disabled); `full` makes writes throw
// (quota exceeded).
export class FakeStorage {
  constructor(entries = {}) {
    this.items = new Map(Object.entries(entries));
    this.throwing = false;
    this.full = false;
  }

  #check() {
    if (this.throwing) throw new Error("SecurityError: storage is disabled");
  }

  getItem(key) {
    this.#check();
    return this.items.has(key) ? this.items.get(key) : null;
  }

  setItem(key, value) {
    this.#check();
    if (this.full) throw new Error("QuotaExceededError");
    this.items.set(key, String(value));
  }

  removeItem(key) {
    this.#check();
    this.items.delete(key);
  }
}

// The client's side of a WebSocket; the test plays the server through open, deliver, drop, fail.
export class FakeWebSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.binaryType = "blob";
    this.bufferedAmount = 0;
    this.sent = [];
    this.closed = false;
  }

  send(data) {
    if (this.readyState !== 1) throw new Error("InvalidStateError");
    this.sent.push(Uint8Array.from(data));
  }

  close() {
    this.closed = true;
    this.readyState = 3;
  }

  open() {
    this.readyState = 1;
    this.onopen?.({ type: "open" });
  }

  deliver(bytes) {
    this.onmessage?.({ type: "message", data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }

  drop() {
    this.readyState = 3;
    this.onclose?.({ type: "close", code: 1006 });
  }

  fail() {
    this.onerror?.({ type: "error" });
    this.drop();
  }
}

// A window: an event target with local storage, the page's address and a WebSocket class whose
// sockets are listed in `sockets`. `native` installs the desktop host object with those options
// (true: the defaults); its test handle is then `host`.
export function fakeWindow({ native, href = "http://rooms.example:8080/index.html", storage = {} } = {}) {
  const win = new EventTarget();
  win.localStorage = new FakeStorage(storage);
  win.location = new URL(href);
  win.sockets = [];
  win.WebSocket = class extends FakeWebSocket {
    constructor(url) {
      super(url);
      win.sockets.push(this);
    }
  };
  if (native) win.host = installFakeRedoviZaza(win, native === true ? {} : native);
  return win;
}

// A fresh instance of the page's transport module bound to `win`: the module reads its host
// object once, when loaded, so every host needs its own instance.
let loads = 0;
export async function loadTransport(win) {
  globalThis.window = win;
  loads += 1;
  return import(`../../web/transport.js?load=${loads}`);
}

// The desktop host object as its init script defines it: `platform` "WINDOWS", `settings()`
// answered at once, every other member a promise that rejects with a bare text.
// Self-contained so that it can also be written into a real page:
//   `(${installFakeRedoviZaza})(window, ${JSON.stringify(options)})`
// options.settings: fields of the settings record; options.replies: method -> answer;
// options.failures: method -> failure text. At run time `replies` may also hold functions of the
// call's arguments (their result, or a promise of it, is the answer), and `emit(event)` pushes a
// "native-room" event. The link methods' arguments are checked before any answer, a reply's
// included. `calls` lists every command as [name, ...arguments].
export function installFakeRedoviZaza(target, options = {}) {
  const record = Object.assign(
    { host: "127.0.0.1", port: 8888, transport: "TCP", nickname: "", sound: true, motion: true },
    options.settings,
    { version: "0.9.6", platform: "WINDOWS" },
  );
  const saves = {};
  const host = {
    calls: [],
    replies: Object.assign({}, options.replies),
    failures: Object.assign({}, options.failures),
    emit(event) {
      target.dispatchEvent(new CustomEvent("native-room", { detail: event }));
    },
  };
  const isText = (value) => typeof value === "string";
  const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const parsed = (text) => {
    if (!isText(text)) throw "参数无效";
    try {
      return JSON.parse(text);
    } catch {
      throw "参数格式无效";
    }
  };
  // How the desktop refuses arguments, whoever answers the call.
  const checks = {
    connect(text) {
      if (!isRecord(parsed(text))) throw "身份无效";
    },
    send(text) {
      if (!isText(text)) throw "参数无效";
    },
    sendPeer(peerId, text) {
      if (!isText(peerId) || !isText(text)) throw "参数无效";
    },
  };
  // What the desktop answers when a test says nothing else.
  const answers = {
    connect: () => true,
    disconnect: () => true,
    send: () => true,
    sendPeer: () => true,
    closePeers: () => true,
    udpRegister: () => true,
    openPeer: () => true,
    configure(text) {
      const fields = parsed(text);
      // Only a record is a settings text, and only with a port that fits one.
      if (!isRecord(fields)) throw "参数格式无效";
      const wholePort = Number.isInteger(fields.port) && fields.port >= 0 && fields.port <= 65535;
      if ("port" in fields && !wholePort) throw "参数格式无效";
      const next = Object.assign({}, record, fields, { version: "0.9.6", platform: "WINDOWS" });
      next.host = String(next.host).trim();
      const port = Number(next.port);
      const hostOk = next.host.length >= 1 && next.host.length <= 253 && !/\s/.test(next.host);
      const portOk = Number.isInteger(port) && port >= 1 && port <= 65535;
      if (!hostOk || !portOk || !["TCP", "HTTP", "HTTPS"].includes(next.transport)) throw "服务器设置无效";
      next.nickname = Array.from(String(next.nickname)).slice(0, 32).join("");
      Object.assign(record, next);
      return true;
    },
    checkUpdate() {
      host.emit({
        busy: false,
        ready: false,
        status: "Windows更新请从服务器网页下载最新运行包，关闭本程序后替换。",
        type: "update",
        version: "0.9.6",
      });
      return true;
    },
    exitApp: () => true,
    roomActive: () => true,
    marketFetch() {
      throw "插件市场连接失败";
    },
    marketDownload() {
      throw "插件下载连接失败，重试可继续";
    },
    extensionPrepare: () => JSON.stringify({ ready: true }),
    extensionActivate: () => ({ ready: true, session: "1" }),
    extensionCall() {
      throw "原生组件尚未启动";
    },
    extensionClose: () => true,
    secureRead: (namespace) => (Object.hasOwn(saves, namespace) ? saves[namespace] : null),
    secureWrite(namespace, text) {
      if (text === null || text === "null") delete saves[namespace];
      else saves[namespace] = text;
      return true;
    },
  };
  const command = (name) =>
    function (...args) {
      host.calls.push([name, ...args]);
      if (Object.hasOwn(host.failures, name)) return Promise.reject(host.failures[name]);
      return new Promise((resolve) => {
        checks[name]?.(...args);
        const reply = host.replies[name];
        if (typeof reply === "function") resolve(reply(...args));
        else if (reply !== undefined) resolve(reply);
        else resolve(answers[name](...args));
      }).catch((failure) => {
        // The host's failures are bare texts, never error objects.
        throw failure instanceof Error ? failure.message : failure;
      });
    };
  const object = { platform: "WINDOWS" };
  for (const name of Object.keys(answers)) object[name] = command(name);
  object.installUpdate = command("checkUpdate");
  object.settings = () => JSON.stringify(record);
  Object.defineProperty(object, "fake", { value: host });
  target.RedoviZaza = object;
  return host;
}

// A room client on a fake window in virtual time, with every callback recorded in `events` as
// [name, ...arguments]. `native` as for fakeWindow; without it the client is a plain browser's.
export async function roomClient(t, { native, href, storage, callbacks } = {}) {
  t.mock.timers.enable({ apis: ["setTimeout", "setInterval", "Date"], now: 1_767_225_600_000 });
  const win = fakeWindow({ native, href, storage });
  const transport = await loadTransport(win);
  const events = [];
  const names = ["status", "connected", "closed", "message", "latency", "path", "native"];
  const recorded = Object.fromEntries(names.map((name) => [name, (...args) => events.push([name, ...args])]));
  const client = new transport.RoomClient({ ...recorded, ...callbacks });
  const frame = (kind, control, body) => transport.packet(kind, control, body);
  const socket = () => win.sockets.at(-1);
  return {
    win,
    host: win.host,
    transport,
    client,
    events,
    socket,
    // Node 20 moves the mocked clock to the end of a tick before it runs the timers due within
    // it, so time advances in steps of at most one client tick to keep Date.now() right there.
    advance(ms) {
      for (let left = ms; left > 0; left -= 1000) t.mock.timers.tick(Math.min(left, 1000));
    },
    // Lets pending promise chains run.
    settle: () => new Promise((resolve) => setImmediate(resolve)),
    // A frame from the server, over the host link or the browser's socket.
    serve(kind, control = {}, body = {}) {
      if (native) win.host.emit({ type: "packet", data: transport.base64(frame(kind, control, body)) });
      else socket().deliver(frame(kind, control, body));
    },
    // Connects and confirms `identity`; over a browser socket the socket opens first.
    confirm(identity) {
      client.connect();
      if (!native) socket().open();
      this.serve(4, { ok: 1 }, identity);
    },
    // The frames the client handed to the host's `send` or wrote to its socket, decoded.
    sent() {
      const frames = native
        ? win.host.calls.filter(([name]) => name === "send").map(([, data]) => transport.unbase64(data))
        : win.sockets.flatMap((each) => each.sent);
      return frames.map((bytes) => transport.decode(bytes));
    },
    named: (name) => events.filter(([event]) => event === name).map(([, ...args]) => args),
  };
}
