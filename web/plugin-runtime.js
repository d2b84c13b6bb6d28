// The plugin runtime: one plugin at a time in a sandboxed frame whose document the page writes
// itself, reached only through one message port. The frame has an opaque origin, so it sees
// neither the page's document and storage nor the host object; every request on its port passes
// the permission gates below. After every wait the runtime checks that the instance it works for
// is still the active one, so a late result never touches a later plugin.
import {
  KIND_PEER,
  KIND_REQUEST,
  OP_DIRECT_REGISTER,
  OP_JOIN_ROOM,
  base64,
  controlBytes,
  native,
  nativeCall,
  object,
  parseControl,
  settings,
  storageGet,
  storageSet,
} from "./transport.js";
import { binding, sameBinding } from "./plugin-package.js";
import { platform } from "./plugin-store.js";
import { Microphone } from "./microphone.js";
import { migrateLegacyData } from "./legacy-data.js";

const START_LIMIT_MS = 15000;
const DISPOSE_LIMIT_MS = 5000;
const MAX_INFLIGHT = 128;
const MAX_HELD_APPLICATIONS = 128;
const VALUES_LIMIT = 524288;
const STORAGE_KEY_LIMIT = 200;
const SECURE_SAVE_LIMIT = 262144;
const ERROR_TEXT_LIMIT = 300;

const SANDBOX = "allow-scripts allow-forms allow-orientation-lock";
const FRAME_PERMISSIONS = "fullscreen *; autoplay *; screen-wake-lock *";
const DATA_PREFIX = "vexa.plugin.data.";
const ROOM_RECORD_PREFIX = "vexa.active.";
const ACTIVE_PLUGIN_KEY = "vexa.activePlugin";
const PREFERENCES = [
  ["vexa.nickname", "nickname", ""],
  ["vexa.sound", "sound", true],
  ["vexa.motion", "motion", true],
];
const ABSENT = Symbol("absent");
const FORBIDDEN_STORAGE_KEYS = new Set(["__proto__", "constructor", "prototype"]);
const APPLICATION_FIELDS = new Set(["plugin", "platform", "feature"]);
const DIRECT_METHODS = new Set(["udpRegister", "openPeer", "closePeers", "roomActive"]);
const DIRECT_PATH_KEY = "transport";

const NOT_RUNNING = "插件实例已结束";
const NO_ROOM = "插件无权访问该房间";

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const pageWindow = () => globalThis.window ?? globalThis;
const fail = (text) => {
  throw new Error(text);
};
const encoder = new TextEncoder();

// The frame's own policy; without "network" it can load nothing from http or https at all.
function framePolicy(network) {
  const remote = network ? " https: http:" : "";
  return [
    "default-src 'none'",
    "script-src data: blob:",
    "style-src 'unsafe-inline'",
    `img-src data: blob:${remote}`,
    `media-src blob: data:${remote}`,
    `connect-src ${network ? "https: http:" : "'none'"}`,
    "worker-src blob: data:",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

// Runs first in the document of a plugin without "network", before its style, markup and script.
// Some engine paths reach the network past the frame's policy: WebRTC's STUN and TURN, shared
// workers, and worklets (WebKit fetches a worklet module's imports under no frame's policy). Their
// interfaces go before the plugin runs. So does every frame the plugin nests, whose fresh realm
// would have them all again: an observer removes each one added to the document or to any shadow
// tree, and the parsers that could hide one in a closed shadow tree go. A closed tree the plugin's
// markup declares is out of reach, so the markup declares none (`withoutDeclaredShadowRoots`); a
// clone of a clonable root would be a closed tree the guard never saw, so no root is clonable.
// The plugin shares this realm and may replace, delete or re-prototype any global, so the guard
// reads nothing at run time: every function, getter and constant it uses is taken here. It walks
// trees with a work list, never recursion, so no depth overflows it; it handles each added node by
// itself; and should anything still fail, it removes every frame in the document and in every
// shadow tree before it returns.
function withoutUnpolicedNetwork() {
  const { apply } = Reflect;
  const { defineProperty, getOwnPropertyDescriptor, getOwnPropertyNames } = Object;
  const global = globalThis;

  for (const name of ["RTCPeerConnection", "webkitRTCPeerConnection", "SharedWorker"]) delete global[name];
  // Every worklet the engine offers: the one loader all of them share goes (and any a worklet
  // interface has of its own), then the interfaces, and the getters that hand a worklet out.
  const worklet = /worklet/i;
  for (const name of getOwnPropertyNames(global)) {
    if (!worklet.test(name)) continue;
    const type = global[name];
    if (typeof type === "function" && type.prototype) delete type.prototype.addModule;
    delete global[name];
  }
  for (const holder of [global.BaseAudioContext?.prototype, global.CSS, global.SharedStorage?.prototype]) {
    for (const name of holder ? getOwnPropertyNames(holder) : []) if (worklet.test(name)) delete holder[name];
  }
  delete Document.parseHTMLUnsafe;
  for (const type of [Element, ShadowRoot]) delete type.prototype.setHTMLUnsafe;
  for (const name of ["write", "writeln"]) delete Document.prototype[name];

  const getter = (type, name) => getOwnPropertyDescriptor(type.prototype, name).get;
  const nodeType = getter(Node, "nodeType");
  const shadowRootOf = getter(Element, "shadowRoot");
  const addedNodes = getter(MutationRecord, "addedNodes");
  const lengthOf = getter(NodeList, "length");
  const item = NodeList.prototype.item;
  const matches = Element.prototype.matches;
  const remove = Element.prototype.remove;
  const selectInElement = Element.prototype.querySelectorAll;
  const selectInRoot = DocumentFragment.prototype.querySelectorAll;
  const selectInDocument = Document.prototype.querySelectorAll;
  const observe = MutationObserver.prototype.observe;
  const attachShadow = Element.prototype.attachShadow;
  const isWatched = WeakSet.prototype.has;
  const markWatched = WeakSet.prototype.add;
  const Weak = WeakRef;
  const deref = WeakRef.prototype.deref;
  const doc = document;
  const ELEMENT_NODE = 1;
  const NESTED = "iframe,frame,object,embed,fencedframe,portal";
  const WATCH = { __proto__: null, childList: true, subtree: true };

  // Lists are objects without a prototype: no getter or setter the plugin adds reaches them. The
  // watched roots are held weakly, so a root the plugin lets go is freed with its tree.
  const watched = new WeakSet();
  let roots = { __proto__: null };
  let rootCount = 0;
  let compactAt = 1024;

  const removeAll = (list) => {
    for (let i = 0, n = apply(lengthOf, list, []); i < n; i += 1) apply(remove, apply(item, list, [i]), []);
  };
  const watch = (root) => {
    apply(markWatched, watched, [root]);
    apply(observe, observer, [root, WATCH]);
    if (rootCount === compactAt) {
      const kept = { __proto__: null };
      let keptCount = 0;
      for (let i = 0; i < rootCount; i += 1) {
        if (apply(deref, roots[i], [])) {
          kept[keptCount] = roots[i];
          keptCount += 1;
        }
      }
      roots = kept;
      rootCount = keptCount;
      compactAt = keptCount * 2 > 1024 ? keptCount * 2 : 1024;
    }
    roots[rootCount] = new Weak(root);
    rootCount += 1;
  };
  // Every frame in the tree of the added element `start` goes, and every shadow tree in it, however
  // deeply nested, is watched and walked in turn.
  const clean = (start) => {
    if (apply(nodeType, start, []) !== ELEMENT_NODE) return;
    if (apply(matches, start, [NESTED])) {
      apply(remove, start, []);
      return;
    }
    const trees = { __proto__: null };
    const selects = { __proto__: null };
    let count = 0;
    const add = (tree, select) => {
      trees[count] = tree;
      selects[count] = select;
      count += 1;
    };
    // A root watched already has had every frame added to it removed, however it was moved since.
    const addShadowOf = (element) => {
      const root = apply(shadowRootOf, element, []);
      if (!root || apply(isWatched, watched, [root])) return;
      watch(root);
      add(root, selectInRoot);
    };
    addShadowOf(start);
    add(start, selectInElement);
    while (count > 0) {
      count -= 1;
      const tree = trees[count];
      const select = selects[count];
      trees[count] = null;
      removeAll(apply(select, tree, [NESTED]));
      const elements = apply(select, tree, ["*"]);
      for (let i = 0, n = apply(lengthOf, elements, []); i < n; i += 1) addShadowOf(apply(item, elements, [i]));
    }
  };
  // The last resort: every frame in the document and in every shadow tree ever watched.
  const sweep = () => {
    try {
      removeAll(apply(selectInDocument, doc, [NESTED]));
    } catch {
      // the shadow trees are swept all the same
    }
    for (let i = 0; i < rootCount; i += 1) {
      try {
        const root = apply(deref, roots[i], []);
        if (root) removeAll(apply(selectInRoot, root, [NESTED]));
      } catch {
        // and so are the others
      }
    }
  };
  const observer = new MutationObserver((records) => {
    let failed = false;
    for (let r = 0, n = records.length; r < n; r += 1) {
      try {
        const added = apply(addedNodes, records[r], []);
        for (let i = 0, m = apply(lengthOf, added, []); i < m; i += 1) {
          try {
            clean(apply(item, added, [i]));
          } catch {
            failed = true;
          }
        }
      } catch {
        failed = true;
      }
    }
    if (failed) sweep();
  });
  const guarded = {
    attachShadow(init) {
      const root = apply(attachShadow, this, [{ __proto__: init, clonable: false }]);
      watch(root);
      return root;
    },
  };
  defineProperty(Element.prototype, "attachShadow", { ...getOwnPropertyDescriptor(Element.prototype, "attachShadow"), value: guarded.attachShadow });
  apply(observe, observer, [doc, WATCH]);
}
const WITHOUT_NETWORK = `data:text/javascript;base64,${base64(encoder.encode(`(${withoutUnpolicedNetwork})();`))}`;

// The style text with every "</style" removed, in any letter case, until none is left: one
// removal can join the pieces around it into a new one. One pass with a stack of the kept
// characters gives that result in linear time ("</style" cannot overlap itself).
const STYLE_END = "</style";
function withoutStyleEnd(text) {
  if (!/<\/style/i.test(text)) return text;
  const kept = new Uint16Array(text.length);
  let length = 0;
  for (let i = 0; i < text.length; i += 1) {
    kept[length] = text.charCodeAt(i);
    length += 1;
    if (length >= STYLE_END.length && endsWithStyleEnd(kept, length)) length -= STYLE_END.length;
  }
  let result = "";
  for (let start = 0; start < length; start += 8192) {
    result += String.fromCharCode(...kept.subarray(start, Math.min(start + 8192, length)));
  }
  return result;
}

function endsWithStyleEnd(kept, length) {
  const start = length - STYLE_END.length;
  for (let i = 0; i < STYLE_END.length; i += 1) {
    let code = kept[start + i];
    if (code >= 0x41 && code <= 0x5a) code += 0x20;
    if (code !== STYLE_END.charCodeAt(i)) return false;
  }
  return true;
}

// The parser makes a template that carries a shadowrootmode attribute its parent's shadow root, a
// closed one out of the guard's reach. The first letter of every "shadowroot", in any letter case,
// is written as a character reference: an attribute name is taken letter by letter, references
// unread and only ASCII letters lowered, so none of that family of attributes is left, while text
// and attribute values read the same (raw text and comments show the reference). A parse and
// serialise would not do: an inert template reads noscript's content as markup, the frame as text.
// Markup that never names it is kept byte for byte.
function withoutDeclaredShadowRoots(markup) {
  return markup.replace(/shadowroot/gi, (name) => `&#${name.charCodeAt(0)};${name.slice(1)}`);
}

// The frame's whole document. Set as the frame's srcdoc property, so none of the plugin's texts
// is ever markup of the page; inside the document only the style text could end its element early.
function pluginDocument(payload, network) {
  const script = `data:text/javascript;base64,${base64(encoder.encode(payload.script))}`;
  return (
    '<!doctype html><html lang="zh-CN"><meta charset="UTF-8">' +
    '<meta name="viewport" content="width=device-width,initial-scale=1,viewport-fit=cover">' +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(network)}">` +
    (network ? "" : `<script src="${WITHOUT_NETWORK}"></script>`) +
    `<style>${withoutStyleEnd(payload.style)}</style>` +
    `<body><main>${network ? payload.html : withoutDeclaredShadowRoots(payload.html)}</main>` +
    `<script type="module" src="${script}"></script></body></html>`
  );
}

// The release's native component for this host, or null.
function componentOf(record) {
  const artifact = record?.artifacts?.[platform()];
  return isRecord(artifact?.native) ? artifact.native : null;
}

const memberIds = (members) =>
  Array.isArray(members) ? members.filter(isRecord).map((member) => member.clientId).filter((id) => typeof id === "string") : [];

export class PluginRuntime {
  constructor(client, container, events) {
    this.client = client;
    this.container = container;
    this.events = events ?? {};
    this.opening = null;
  }

  // -------------------------------------------------------------------------------------------
  // Life cycle

  async open(installed, command) {
    if (this.active || this.opening) fail("请先退出当前插件");
    let resolve;
    const done = new Promise((settle) => (resolve = settle));
    // The plugin it opens, for the lobby's uninstall check.
    const token = { done, resolve, cancelled: false, id: installed?.record?.id };
    this.opening = token;
    try {
      const { record, payload } = installed;
      const frame = pageWindow().document.createElement("iframe");
      const component = componentOf(record);
      let componentSession;
      // The only wait of an open; without a component it completes at once.
      if (component) {
        const answer = await nativeCall("extensionActivate", JSON.stringify(component));
        componentSession = (typeof answer === "string" ? JSON.parse(answer) : answer)?.session;
        if (token.cancelled) {
          await nativeCall("extensionClose").catch(() => {});
          fail("插件启动已取消");
        }
      }
      this.#show({ record, payload, command, frame, componentSession });
    } finally {
      if (this.opening === token) this.opening = null;
      token.resolve();
    }
  }

  #show({ record, payload, command, frame, componentSession }) {
    const win = pageWindow();
    const { manifest } = record;
    frame.id = "plugin-frame";
    frame.title = manifest.name;
    frame.setAttribute("sandbox", SANDBOX);
    frame.setAttribute("allow", FRAME_PERMISSIONS);
    frame.allowFullscreen = true;

    const instance = {
      componentSession,
      record,
      binding: binding(record),
      frame,
      port: null,
      init: null,
      loadTimer: null,
      roomId: null,
      hostId: null,
      authorized: new Set(),
      peers: new Map(),
      pending: new Map(),
      closed: false,
      inflight: 0,
      storageKey: DATA_PREFIX + manifest.id,
      values: null,
      command,
      microphone: null,
    };
    this.active = instance;
    instance.microphone = new Microphone((value, transfer) => {
      if (this.active === instance) this.#post(instance, { event: "audio-input", value }, transfer);
    });

    let values = storageGet(instance.storageKey);
    if (!isRecord(values)) values = {};
    if (migrateLegacyData(manifest.id, values)) storageSet(instance.storageKey, values);
    const host = settings();
    for (const [key, field, fallback] of PREFERENCES) {
      const stored = storageGet(key, ABSENT);
      values[key] = stored !== ABSENT ? stored : (host[field] ?? fallback);
    }
    if (command?.mode === "recover") {
      const room = values[ROOM_RECORD_PREFIX + this.client.identityKey()]?.room;
      if (isRecord(room) && typeof room.roomId === "string" && sameBinding(room.plugin, instance.binding)) {
        instance.roomId = room.roomId;
        instance.hostId = room.hostId;
      }
    } else {
      for (const key of Object.keys(values)) if (key.startsWith(ROOM_RECORD_PREFIX)) delete values[key];
    }
    instance.values = values;

    const channel = new MessageChannel();
    instance.port = channel.port1;
    instance.port.onmessage = (event) => this.dispatch(instance, event.data);
    instance.port.start();

    instance.init = (event) => {
      const target = frame.contentWindow;
      if (!target || event.source !== target || event.data?.type !== "vexa:ready" || this.active !== instance) return;
      win.removeEventListener("message", instance.init);
      clearTimeout(instance.loadTimer);
      const bootstrap = this.#bootstrap(instance, payload);
      target.postMessage({ type: "vexa:init", bootstrap }, "*", [channel.port2]);
    };
    win.addEventListener("message", instance.init);
    instance.loadTimer = setTimeout(() => {
      if (this.active !== instance) return;
      this.events.error?.("插件启动超时");
      this.close();
    }, START_LIMIT_MS);

    frame.srcdoc = pluginDocument(payload, manifest.permissions.includes("network"));
    this.container.replaceChildren(frame);
    this.events.open?.(manifest);
    storageSet(ACTIVE_PLUGIN_KEY, { id: record.id, release: record.release });
  }

  // Built when the plugin says it is ready: snapshot, identity key and values as they are then.
  #bootstrap(instance, payload) {
    const { record, values } = instance;
    const bootstrap = {
      manifest: record.manifest,
      binding: instance.binding,
      platform: platform(),
      hostProtocol: pageWindow().location.protocol,
    };
    if (Object.hasOwn(payload, "assets")) bootstrap.assets = payload.assets;
    if (Object.hasOwn(payload, "rules")) bootstrap.rules = payload.rules;
    const component = componentOf(record);
    return Object.assign(bootstrap, {
      storage: values,
      connection: this.connection(),
      connectionKey: this.client.identityKey(),
      command: instance.command,
      settings: { nickname: values["vexa.nickname"], sound: values["vexa.sound"], motion: values["vexa.motion"] },
      nativeComponent: component ? { exports: component.exports, capabilities: component.capabilities } : null,
    });
  }

  async close() {
    if (this.opening) {
      this.opening.cancelled = true;
      await this.opening.done;
    }
    const instance = this.active;
    if (!instance) return;
    instance.closePromise ??= this.#close(instance);
    return instance.closePromise;
  }

  async #close(instance) {
    instance.microphone.stop();
    const disposed = new Promise((resolve) => (instance.disposed = resolve));
    this.emit("dispose");
    let timer;
    await Promise.race([disposed, new Promise((resolve) => (timer = setTimeout(resolve, DISPOSE_LIMIT_MS)))]);
    clearTimeout(timer);
    if (instance.roomId != null) {
      try {
        await this.client.leaveRoom(instance.roomId);
      } catch {
        // the close goes on whatever the server says
      }
    }
    if (this.active !== instance) return;
    instance.closed = true;
    pageWindow().removeEventListener("message", instance.init);
    clearTimeout(instance.loadTimer);
    instance.port.close();
    instance.frame.remove();
    this.client.clearPeers();
    if (native) await nativeCall("extensionClose").catch(() => {});
    this.active = null;
    storageSet(ACTIVE_PLUGIN_KEY, null);
    this.events.close?.();
  }

  current(instance) {
    if (this.active !== instance || !instance || instance.closed) fail(NOT_RUNNING);
  }

  emit(event, value) {
    const instance = this.active;
    if (event === "native") {
      const session = value?.componentSession;
      if (session != null && session !== "" && session !== instance?.componentSession) return;
      if (value?.type === "nativeFailure") {
        this.events.error?.(value.message || "原生组件已停止");
        this.close();
        return;
      }
      if (value?.type === "background") instance?.microphone.stop();
    } else if (event === "connection" && value?.ready !== true) {
      instance?.microphone.stop();
    }
    if (instance) this.#post(instance, value === undefined ? { event } : { event, value });
  }

  async setModal(open) {
    const instance = this.active;
    if (!instance) return;
    instance.hostModal = open;
    const exports = componentOf(instance.record)?.exports;
    if (!native || !isRecord(exports) || !Object.hasOwn(exports, "playerCommand")) return;
    await this.native(instance, "playerCommand", JSON.stringify({ visible: instance.playerVisible ?? false }));
  }

  connection() {
    const { client } = this;
    const identity = isRecord(client.identity) ? client.identity : null;
    let shown = null;
    if (identity) {
      // Never the token: a plugin learns who the client is, not how to speak as it.
      shown = {};
      for (const field of ["clientId", "capabilities", "serverVersion"]) {
        if (Object.hasOwn(identity, field)) shown[field] = identity[field];
      }
    }
    return {
      ready: client.ready,
      generation: client.generation,
      identity: shown,
      peers: [...client.peerReady],
      latencies: [...client.peerLatency],
      quality: [...client.peerQuality].map(([id, record]) => [id, { ...record }]),
    };
  }

  // Posts on the instance's port while it has one; a value the port cannot carry is dropped.
  #post(instance, message, transfer = []) {
    try {
      instance.port?.postMessage(message, transfer);
    } catch {
      // a closed port or a value that cannot be cloned
    }
  }

  // -------------------------------------------------------------------------------------------
  // Requests on the port

  async dispatch(instance, message) {
    if (!isRecord(message) || !Number.isSafeInteger(message.request)) return;
    const { request, method, args } = message;
    if (typeof method !== "string" || !Array.isArray(args)) return;
    instance.inflight += 1;
    try {
      let reply;
      try {
        this.current(instance);
        if (instance.inflight > MAX_INFLIGHT) fail("插件请求过多");
        reply = { reply: request, value: await this.invoke(instance, method, args) };
      } catch (error) {
        reply = { reply: request, error: errorReply(error) };
      }
      if (this.active !== instance) return;
      try {
        instance.port.postMessage(reply);
      } catch (error) {
        this.#post(instance, { reply: request, error: errorReply(error) });
      }
    } finally {
      instance.inflight -= 1;
    }
  }

  async invoke(instance, method, args) {
    this.current(instance);
    const { manifest } = instance.record;
    const allowed = (permission) => manifest.permissions.includes(permission);
    switch (method) {
      case "connect":
        this.client.connect();
        return true;
      case "storage.set":
        return this.#storageSet(instance, allowed("storage.private"), args);
      case "storage.secureRead":
      case "storage.secureWrite":
        if (!allowed("storage.private")) fail("插件没有存储接口");
        if (!native) fail("此平台使用插件私有浏览器存储");
        if (method === "storage.secureRead") return nativeCall("secureRead", manifest.id);
        if (typeof args[0] !== "string" || args[0].length > SECURE_SAVE_LIMIT || encoder.encode(args[0]).length > SECURE_SAVE_LIMIT) {
          fail("安全存档过大或格式无效");
        }
        return nativeCall("secureWrite", manifest.id, args[0]);
      case "plugin.state":
        if (args[0]?.roomId !== instance.roomId) fail("房间状态不匹配");
        this.events.state?.(args[0]);
        return true;
      case "plugin.error":
        this.events.error?.(cutText(textOf(args[0]), ERROR_TEXT_LIMIT));
        await this.close();
        return undefined;
      case "plugin.close":
        await this.close();
        return undefined;
      case "plugin.disposed":
        instance.disposed?.();
        return true;
      case "microphone.start":
      case "microphone.stop":
        if (!allowed("voice")) fail("插件没有麦克风权限");
        if (method === "microphone.stop") {
          instance.microphone.stop();
          return true;
        }
        if (instance.roomId == null) fail(NO_ROOM);
        if (instance.closePromise) fail("插件正在退出");
        return args.length === 0 ? instance.microphone.start() : instance.microphone.start(args[0]);
      case "native":
        return this.native(instance, ...args);
      default:
        break;
    }
    if (!allowed("room.messaging")) fail("插件没有通信接口");
    switch (method) {
      case "room.create":
        return this.#createRoom(instance, args[0]);
      case "room.join":
        return this.#joinRoom(instance, args[0], args[1]);
      case "room.list":
        return this.client.listRooms({ roomType: manifest.roomFeature.slice(0, 16) });
      case "room.reply":
        return this.#replyJoin(instance, args[0], args[1]);
      case "room.request": {
        if (args[0] !== OP_DIRECT_REGISTER || instance.roomId == null) fail("不支持的服务操作");
        const reply = await this.client.request(OP_DIRECT_REGISTER, {});
        this.current(instance);
        instance.discovery = object(reply.rawBody);
        return reply;
      }
      default:
        break;
    }
    this.requireRoom(instance, args[0]);
    switch (method) {
      case "room.sync":
        return this.#syncRoom(instance, args[0], args[1]);
      case "room.leave": {
        const reply = await this.client.leaveRoom(args[0]);
        this.current(instance);
        instance.roomId = null;
        instance.authorized = new Set();
        instance.peers.clear();
        instance.microphone.stop();
        this.client.clearPeers();
        return reply;
      }
      case "room.send": {
        const [roomId, to, headers, body, path] = args;
        if (!instance.authorized.has(to) && !(instance.hostId != null && to === instance.hostId)) fail("接收者尚未获准");
        // The direct path marks its own frames (probes, answers, chunks) with this key: a plugin's
        // frame that carries it goes through the server, so it can never pose as one of them.
        if (DIRECT_PATH_KEY in parseControl(controlBytes(headers ?? {}))) {
          return path === "direct" ? false : this.client.sendTo(roomId, to, headers, body, "relay");
        }
        return this.client.sendTo(roomId, to, headers, body, path);
      }
      case "room.broadcast": {
        const [roomId, targets, headers, body] = args;
        if (Array.isArray(targets) && !targets.every((target) => instance.authorized.has(target))) fail("接收者尚未获准");
        return this.client.broadcast(roomId, targets, headers, body);
      }
      default:
        return fail("未公开的插件接口");
    }
  }

  requireRoom(instance, roomId) {
    if (this.active !== instance || instance.closed || instance.roomId == null || roomId !== instance.roomId) fail(NO_ROOM);
  }

  #storageSet(instance, permitted, [key, value]) {
    const badKey = typeof key !== "string" || key.length > STORAGE_KEY_LIMIT || FORBIDDEN_STORAGE_KEYS.has(key);
    if (!permitted || badKey) fail("存储键无效");
    const next = { ...instance.values, [key]: value };
    if (JSON.stringify(next).length > VALUES_LIMIT || !storageSet(instance.storageKey, next)) fail("插件存储空间不足");
    instance.values = next;
    return true;
  }

  async #createRoom(instance, options) {
    if (instance.roomId != null || instance.creating) fail("房间已绑定插件，更换必须重建");
    const { manifest } = instance.record;
    instance.creating = true;
    try {
      const room = await this.client.createRoom({
        roomType: manifest.roomFeature.slice(0, 16),
        name: options?.name,
        locked: Boolean(options?.locked),
        metadata: JSON.stringify({ ...instance.binding, targets: Object.keys(manifest.targets) }),
      });
      if (this.active !== instance) {
        this.client.leaveRoom(room.roomId).catch(() => {});
        fail("插件已退出");
      }
      instance.roomId = room.roomId;
      instance.hostId = this.client.identity?.clientId;
      instance.authorized.add(instance.hostId);
      return room;
    } finally {
      instance.creating = false;
    }
  }

  async #joinRoom(instance, roomId, application) {
    if (instance.roomId != null && instance.roomId !== roomId) fail("不能在房间内更换插件");
    if (instance.joining) fail("正在加入");
    const { manifest } = instance.record;
    instance.joining = true;
    // Bound at once: the room's frames and checks already pass while the host decides.
    instance.roomId = roomId;
    try {
      const fields = isRecord(application) ? Object.entries(application).filter(([name]) => !APPLICATION_FIELDS.has(name)) : [];
      const body = Object.fromEntries(fields);
      Object.assign(body, { plugin: instance.binding, platform: platform(), feature: manifest.roomFeature.slice(-16) });
      const reply = await this.client.joinRoom(roomId, body);
      this.current(instance);
      const decision = object(reply.rawBody);
      if (decision.allowed) {
        if (!sameBinding(decision.room?.plugin, instance.binding)) fail("房主插件版本不一致");
        const room = await this.client.roomSync(roomId);
        this.current(instance);
        instance.hostId = room.hostId;
        instance.authorized = new Set(memberIds(room.members));
      } else {
        instance.roomId = null;
      }
      return reply;
    } catch (error) {
      this.client.leaveRoom(roomId).catch(() => {});
      instance.roomId = null;
      throw error;
    } finally {
      instance.joining = false;
    }
  }

  async #replyJoin(instance, requestId, decision) {
    const held = instance.pending.get(requestId);
    if (!held) fail("入房申请已失效");
    instance.pending.delete(requestId);
    if (decision?.allowed && !sameBinding(decision.room?.plugin, instance.binding)) fail("插件不能改变房间绑定");
    const sent = await this.client.replyJoin(held, decision);
    this.current(instance);
    if (sent === false) fail("入房回复未发送");
    if (decision?.allowed) {
      instance.authRevision = (instance.authRevision ?? 0) + 1;
      instance.authorized.add(held.control.from);
    }
    return sent;
  }

  async #syncRoom(instance, roomId, changes) {
    const revision = instance.authRevision ?? 0;
    const room = await this.client.roomSync(roomId, isRecord(changes) ? changes : {});
    this.current(instance);
    // A late answer never takes away a member granted meanwhile, nor replaces a newer one.
    if ((instance.authRevision ?? 0) === revision && room.version >= (instance.membershipVersion ?? 0)) {
      instance.membershipVersion = room.version;
      instance.hostId = room.hostId;
      instance.authorized = new Set(memberIds(room.members));
      for (const id of instance.peers.keys()) if (!instance.authorized.has(id)) instance.peers.delete(id);
    }
    return room;
  }

  // -------------------------------------------------------------------------------------------
  // Room frames toward the plugin

  message(frame) {
    const instance = this.active;
    if (!instance) return;
    // Called from the room client's receive path: nothing here may end the connection.
    try {
      if (frame.kind === KIND_REQUEST && frame.control.op === String(OP_JOIN_ROOM)) {
        if (!this.#holdApplication(instance, frame)) return;
      } else if (frame.kind === KIND_PEER && frame.control.roomId !== instance.roomId) {
        return;
      }
      this.emit("message", frame);
    } catch {
      // a frame this page cannot handle is dropped
    }
  }

  // The host's side of a join application: refused here when it cannot be for this plugin,
  // else held for the plugin's "room.reply".
  #holdApplication(instance, frame) {
    let application;
    try {
      application = object(frame.rawBody);
    } catch {
      this.client.replyJoin(frame, { allowed: false, reason: "插件申请格式无效" });
      return false;
    }
    const { targets } = instance.record.manifest;
    const fits =
      instance.roomId != null &&
      frame.control.roomId === instance.roomId &&
      sameBinding(application.plugin, instance.binding) &&
      typeof application.platform === "string" &&
      Object.hasOwn(targets, application.platform);
    if (!fits) {
      this.client.replyJoin(frame, { allowed: false, reason: "插件版本或平台不匹配" });
      return false;
    }
    const { requestId } = frame.control;
    instance.pending.delete(requestId);
    instance.pending.set(requestId, frame);
    if (instance.pending.size > MAX_HELD_APPLICATIONS) instance.pending.delete(instance.pending.keys().next().value);
    return true;
  }

  // -------------------------------------------------------------------------------------------
  // Native component and direct peers

  async native(instance, method, ...args) {
    // Export lookups would turn a list into its text; the rewrite of playerCommand would not.
    if (typeof method !== "string") fail("未公开的原生接口");
    if (!native) fail("当前平台没有原生接口");
    const { manifest } = instance.record;
    const exports = componentOf(instance.record)?.exports;
    const permission = isRecord(exports) && Object.hasOwn(exports, method) ? exports[method] : undefined;
    if (permission) {
      if (!manifest.permissions.includes(permission)) fail("插件未声明此组件权限");
      if (method === "playerCommand") args = [this.#playerCommand(instance, args[0]), ...args.slice(1)];
      const scope = this.#scope(instance);
      return nativeCall("extensionCall", JSON.stringify({ method, args, scope }));
    }
    if (!DIRECT_METHODS.has(method)) fail("未公开的原生接口");
    switch (method) {
      case "roomActive":
        return true;
      case "udpRegister": {
        const { discovery } = instance;
        if (instance.roomId == null || !isRecord(discovery)) fail("没有直连登记");
        return nativeCall("udpRegister", this.client.identity?.clientId, discovery.ticket, discovery.port);
      }
      case "openPeer": {
        const config = JSON.parse(args[0]);
        const valid =
          isRecord(config) &&
          instance.authorized.has(config.peerId) &&
          typeof config.context === "string" &&
          /^[a-f0-9]{32}$/.test(config.context) &&
          typeof config.master === "string" &&
          config.master.length === 44;
        if (!valid) fail("对端或直连上下文无效");
        // Recorded first: it stays when the host refuses the configuration.
        instance.peers.set(config.peerId, config.context);
        return nativeCall("openPeer", args[0]);
      }
      default:
        instance.peers.clear();
        return nativeCall("closePeers");
    }
  }

  // The room client's filter for direct-path reports and frames: only a peer the running plugin
  // has authorised, on the very context it opened that peer with. Reports of a stale context, of a
  // member a sync dropped, or with no plugin running never count.
  peerValid(peerId, context) {
    const instance = this.active;
    return Boolean(instance && !instance.closed && instance.authorized.has(peerId) && instance.peers.get(peerId) === context);
  }

  // The plugin's wish is remembered; while a page dialog covers the plugin its player stays hidden.
  #playerCommand(instance, text) {
    const command = JSON.parse(text);
    if (!isRecord(command)) return text;
    if (typeof command.visible === "boolean") instance.playerVisible = command.visible;
    if (instance.hostModal) command.visible = false;
    return JSON.stringify(command);
  }

  #scope(instance) {
    const scope = { roomId: instance.roomId ?? "" };
    const selfId = this.client.identity?.clientId;
    if (selfId !== undefined) scope.selfId = selfId;
    scope.members = [...instance.authorized];
    const { x, y, width, height } = instance.frame.getBoundingClientRect();
    scope.viewport = { x, y, width, height };
    return scope;
  }
}

// {message, code} for the plugin; `code` only for a server's refusal.
function errorReply(error) {
  const reply = { message: String(error?.message ?? error) };
  if (error?.code !== undefined) reply.code = error.code;
  return reply;
}

// The text form of any value a plugin can send. Some have none: an object whose "toString" is
// not a function, lists nested past the stack; they read as their type tag instead.
function textOf(value) {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

// The first `limit` UTF-16 units of a text, one fewer when the cut would halve a surrogate pair.
function cutText(text, limit) {
  if (text.length <= limit) return text;
  const high = text.charCodeAt(limit - 1);
  const low = text.charCodeAt(limit);
  const halves = high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff;
  return text.slice(0, halves ? limit - 1 : limit);
}
