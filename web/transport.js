// Host adapter, frame codec and room client of the page.
// Imports nothing. Importing it only reads the host object; the window, storage, sockets and
// timers are looked up when used, so the module also loads where there is no page.

// ---------------------------------------------------------------------------------------------
// Host adapter

// The page's window. Looked up at use, never kept, so tests can stand a fake in for it.
const pageWindow = () => globalThis.window ?? globalThis;

// The desktop init script and the Android bridge define the host object before any module runs.
export const native = pageWindow().RedoviZaza || null;

export async function nativeCall(method, ...args) {
  const member = native?.[method];
  if (!member) return undefined;
  try {
    return await member.apply(native, args);
  } catch (error) {
    // The desktop host rejects with a bare text; callers always read `message`.
    throw typeof error === "string" ? new Error(error) : error;
  }
}

export function settings() {
  if (!native) return {};
  try {
    const value = JSON.parse(native.settings());
    return isRecord(value) ? value : {};
  } catch {
    return {};
  }
}

export function storageGet(key, fallback = null) {
  try {
    const text = pageWindow().localStorage.getItem(key);
    return text === null || text === "" ? fallback : JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function storageSet(key, value) {
  try {
    pageWindow().localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

export function id() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export const errors = Object.freeze({
  SESSION_EXPIRED: "连接身份已过期",
  ROOM_NOT_FOUND: "房间已解散",
  NOT_HOST: "只有房主可以操作",
  TARGET_UNAVAILABLE: "对方暂时不在线",
  TIMEOUT: "房主没有及时回应",
  LIMIT_EXCEEDED: "请求过多，请稍后重试",
  SERVER_BUSY: "服务器繁忙",
  INVALID_ARGUMENT: "请求参数无效",
});

// Codes come from the server: a code named like an Object member must not find it.
const errorText = (code) => (Object.hasOwn(errors, code) ? errors[code] : undefined);

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const isHexId = (value) => typeof value === "string" && /^[0-9a-f]{32}$/.test(value);

// ---------------------------------------------------------------------------------------------
// Frame codec

export const KIND_IDENTITY = 3;
export const KIND_IDENTITY_REPLY = 4;
export const KIND_REQUEST = 16;
export const KIND_RESPONSE = 18;
export const KIND_PING = 32;
export const KIND_PONG = 33;
export const KIND_PEER = 64;

export const reserved = Object.freeze(["op", "requestId", "roomId", "to", "from", "ok", "error", "grant"]);
const SINGLE_KEYS = new Set([...reserved, "discard", "maxAgeMs"]);
const CONTROL_KEY = /^[A-Za-z][A-Za-z0-9_-]*$/;

const FRAME_MAGIC = 0xfcfc;
const FRAME_VERSION = 3;
const HEADER_LEN = 17;
const MAX_CONTROL_LEN = 4096;
const MAX_BODY_LEN = 65536;

const BAD_CONTROL = "控制头无效";

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: true });

// A view of binary input, or null for anything else; never a copy.
function asBytes(value) {
  if (ArrayBuffer.isView(value)) {
    return value instanceof Uint8Array ? value : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  return value instanceof ArrayBuffer ? new Uint8Array(value) : null;
}

// One line per own enumerable property, in property order.
const controlLines = (fields) => Object.entries(fields).map(([key, value]) => `${key}:${value}\n`).join("");

function checkedControl(control) {
  const bytes = asBytes(control) ?? encoder.encode(typeof control === "string" ? control : controlLines(control ?? {}));
  return { bytes, fields: parseControl(bytes) };
}

export function controlBytes(control = {}) {
  return checkedControl(control).bytes;
}

export function parseControl(bytes) {
  // Invalid UTF-8 fails here first; the decoder also drops a leading byte-order mark.
  const text = decoder.decode(bytes);
  if (bytes.byteLength > MAX_CONTROL_LEN || (text !== "" && !text.endsWith("\n"))) throw new Error(BAD_CONTROL);
  const fields = Object.create(null);
  if (text === "") return fields;
  for (const line of text.slice(0, -1).split("\n")) {
    const colon = line.indexOf(":");
    const key = line.slice(0, colon);
    const value = line.slice(colon + 1);
    const repeated = key in fields && SINGLE_KEYS.has(key);
    if (colon < 1 || !CONTROL_KEY.test(key) || /[\r\0]/.test(value) || repeated) throw new Error(BAD_CONTROL);
    fields[key] = value;
  }
  return fields;
}

export function packet(kind, control = {}, body = {}) {
  const head = controlBytes(control);
  const data = asBytes(body) ?? encoder.encode(JSON.stringify(body));
  if (data.byteLength > MAX_BODY_LEN) throw new Error("报文过大");
  const frame = new Uint8Array(HEADER_LEN + head.byteLength + data.byteLength);
  const view = new DataView(frame.buffer);
  view.setUint16(0, FRAME_MAGIC);
  view.setUint32(2, frame.byteLength);
  view.setUint32(6, head.byteLength);
  view.setUint32(10, data.byteLength);
  frame[14] = FRAME_VERSION;
  frame[15] = kind;
  frame[16] = 0;
  frame.set(head, HEADER_LEN);
  frame.set(data, HEADER_LEN + head.byteLength);
  return frame;
}

export function decode(input) {
  const bytes = asBytes(input);
  if (!bytes || bytes.byteLength < HEADER_LEN) throw new Error("协议不兼容");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const controlLength = view.getUint32(6);
  const bodyLength = view.getUint32(10);
  if (
    view.getUint16(0) !== FRAME_MAGIC ||
    view.getUint32(2) !== bytes.byteLength ||
    bytes[14] !== FRAME_VERSION ||
    bytes[16] !== 0 ||
    bytes[15] === 0
  ) {
    throw new Error("协议不兼容");
  }
  if (
    controlLength > MAX_CONTROL_LEN ||
    bodyLength > MAX_BODY_LEN ||
    HEADER_LEN + controlLength + bodyLength !== bytes.byteLength
  ) {
    throw new Error("报文长度无效");
  }
  const rawControl = bytes.subarray(HEADER_LEN, HEADER_LEN + controlLength);
  const rawBody = bytes.subarray(HEADER_LEN + controlLength);
  return { kind: bytes[15], control: parseControl(rawControl), rawControl, rawBody };
}

export function object(bytes) {
  const value = JSON.parse(decoder.decode(bytes));
  if (!isRecord(value)) throw new Error("正文不是对象");
  return value;
}

// Characters are built in slices: one call with a whole frame's bytes as arguments overflows.
const BASE64_SLICE = 8192;

export function base64(bytes) {
  let binary = "";
  for (let start = 0; start < bytes.length; start += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(start, start + BASE64_SLICE));
  }
  return btoa(binary);
}

export function unbase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function concatBytes(...parts) {
  const joined = new Uint8Array(parts.reduce((sum, part) => sum + part.byteLength, 0));
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.byteLength;
  }
  return joined;
}

// ---------------------------------------------------------------------------------------------
// Room client

export const OP_CREATE_ROOM = 100;
export const OP_LIST_ROOMS = 101;
export const OP_JOIN_ROOM = 102;
export const OP_SYNC_ROOM = 103;
export const OP_LEAVE_ROOM = 104;
export const OP_RELAY = 200;
export const OP_BROADCAST = 201;
export const OP_DIRECT_REGISTER = 210;

const TICK_MS = 1000;
const RECONNECT_MS = 3000;
const NATIVE_CONNECT_LIMIT_MS = 40000;
const BROWSER_CONNECT_LIMIT_MS = 15000;
const HEARTBEAT_LIMIT_MS = 15000;
const PING_EVERY_MS = 5000;
const REQUEST_LIMIT_MS = 10000;
const JOIN_LIMIT_MS = 32000;
const LIST_LIMIT = 10000;
const DIRECT_LIMIT = 1100;
const SOCKET_BACKLOG = 1048576;
const DISCARD_BACKLOG = 16384;

export const RECONNECT_SUFFIX = "；3 秒后自动重连";
const NOT_READY = "连接正在恢复";
const SOCKET_ERROR = "无法连接服务器 WebSocket，请检查服务器地址、网络、HTTPS 证书和反向代理";
const BAD_ROUTE = "路由标识无效";

const SOCKET_OPEN = 1;

// Component events may carry any type name; only the host's own events are the link's.
const linkEventType = (event) => (event && !Object.hasOwn(event, "componentSession") ? event.type : undefined);

function serverRefusal(code) {
  const error = new Error(errorText(code) ?? (code || "请求失败"));
  error.code = code;
  return error;
}

const REQUEST_WORDS = new Map([
  [OP_CREATE_ROOM, "建房"],
  [OP_LIST_ROOMS, "房间列表"],
  [OP_SYNC_ROOM, "房间同步"],
  [OP_LEAVE_ROOM, "退出房间"],
  [OP_DIRECT_REGISTER, "直连登记"],
]);

function requestTimeoutText(op) {
  if (op === OP_JOIN_ROOM) return "入房超时（32 秒），服务器或房主未完成准入回应";
  return `服务器${REQUEST_WORDS.get(op) ?? "通信"}请求超时（10 秒），请检查服务器连接`;
}

// The caller's extra control lines; the route keys stay the client's own.
function routeExtension(headers) {
  const extension = checkedControl(headers);
  if (reserved.some((key) => key in extension.fields)) throw new Error("扩展控制头不能覆盖路由字段");
  return extension;
}

export class RoomClient {
  constructor(callbacks = {}) {
    this.callbacks = callbacks ?? {};
    this.pending = new Map();
    this.ready = false;
    this.enabled = false;
    this.connecting = false;
    this.connectPhase = "连接";
    this.generation = 0;
    this.identity = {};
    this.peerReady = new Set();
    this.peerLatency = new Map();
    this.peerQuality = new Map();
    this.started = 0;
    this.timer = null;
    this.retry = null;
    this.socket = null;
    this.pingAt = 0;
    this.pongAt = 0;
    if (native) pageWindow().addEventListener("native-room", (event) => this.nativeEvent(event.detail));
  }

  identityKey() {
    if (!native) return `vexa.identity.${pageWindow().location.host}`;
    const { transport, host, port } = settings();
    return `vexa.identity.${transport}://${host}:${port}`;
  }

  connect() {
    this.enabled = true;
    this.#cancelRetry();
    if (this.connecting || this.ready) return;
    this.connecting = true;
    // A stored value that is not an identity record would be refused at every attempt.
    const stored = storageGet(this.identityKey(), {});
    this.identity = isRecord(stored) ? stored : {};
    const generation = ++this.generation;
    this.connectPhase = "连接";
    this.callbacks.status?.("正在连接服务器…");
    this.started = Date.now();
    this.#stopTick();
    this.timer = setInterval(() => this.tick(), TICK_MS);
    if (native) {
      nativeCall("connect", JSON.stringify(this.identity)).catch((error) => {
        if (generation === this.generation) this.finish(error?.message || "服务器连接失败，请检查地址和网络");
      });
    } else {
      this.#openSocket(generation);
    }
  }

  #openSocket(generation) {
    const { location, WebSocket } = pageWindow();
    const current = (handler) => (event) => {
      if (generation === this.generation) handler(event);
    };
    let socket;
    try {
      socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`);
    } catch {
      this.finish(SOCKET_ERROR);
      return;
    }
    socket.binaryType = "arraybuffer";
    socket.onopen = current(() => {
      this.connectPhase = "身份确认";
      this.callbacks.status?.("服务器通信已连接，正在确认身份…");
      this.sendPacket(KIND_IDENTITY, {}, this.identity);
    });
    socket.onmessage = current((event) => this.receive(event.data));
    socket.onclose = current(() => this.finish("服务器连接已断开"));
    socket.onerror = current(() => this.finish(SOCKET_ERROR));
    this.socket = socket;
  }

  disconnect() {
    this.enabled = false;
    this.#cancelRetry();
    this.finish("已断开连接");
  }

  finish(reason) {
    // A socket exists only while an attempt or a connection lasts.
    if (!this.connecting && !this.ready) return;
    this.#cancelRetry();
    this.ready = false;
    this.connecting = false;
    const generation = ++this.generation;
    this.#stopTick();
    if (this.socket) {
      const socket = this.socket;
      this.socket = null;
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try {
        socket.close();
      } catch {
        // already closing
      }
    }
    if (native) nativeCall("disconnect").catch(() => {});
    this.clearPeers();
    for (const entry of this.pending.values()) {
      clearTimeout(entry.timer);
      entry.reject(new Error(reason));
    }
    this.pending.clear();
    // Scheduled before the callback, which may itself connect or disconnect (both cancel it).
    const willRetry = this.enabled;
    if (willRetry) {
      this.retry = setTimeout(() => {
        this.retry = null;
        if (this.enabled && generation === this.generation) this.connect();
      }, RECONNECT_MS);
    }
    this.callbacks.closed?.(willRetry ? reason + RECONNECT_SUFFIX : reason);
  }

  nativeEvent(event) {
    switch (linkEventType(event)) {
      case "packet": {
        let bytes;
        try {
          bytes = unbase64(event.data);
        } catch {
          return;
        }
        this.receive(bytes);
        return;
      }
      case "closed":
        this.finish(event.reason || "连接已断开");
        return;
      case "status":
        this.callbacks.status?.(event.message);
        return;
      case "peer":
        if (this.#peerAccepted(event)) this.#notePeer(event);
        return;
      case "peerPacket":
        if (this.#peerAccepted(event)) this.#deliverPeerFrame(event);
        return;
      default:
        this.callbacks.native?.(event);
    }
  }

  #peerAccepted(event) {
    const valid = this.callbacks.peerValid;
    return !valid || Boolean(valid(event.peerId, event.context));
  }

  #notePeer(event) {
    const { peerId, latency } = event;
    if (event.ready === true) this.peerReady.add(peerId);
    else this.peerReady.delete(peerId);
    if (event.ready === true && Number.isFinite(latency) && latency >= 0) this.peerLatency.set(peerId, latency);
    else this.peerLatency.delete(peerId);
    this.peerQuality.set(peerId, { ...event, receivedAt: performance.now() });
    this.callbacks.path?.();
  }

  #deliverPeerFrame(event) {
    let frame;
    try {
      frame = decode(unbase64(event.data));
    } catch {
      return;
    }
    // The peer path, not the frame, says who sent it.
    frame.control.from = event.peerId;
    frame.path = "direct";
    this.callbacks.message?.(frame);
  }

  receive(bytes) {
    try {
      this.#route(bytes);
    } catch (error) {
      this.finish(error?.message || "报文校验失败");
    }
  }

  #route(bytes) {
    const frame = decode(bytes);
    frame.path = "relay";
    if (frame.kind === KIND_IDENTITY_REPLY) {
      // An answer that reaches an idle or waiting client belongs to a link that is gone.
      if (this.connecting || this.ready) this.#confirm(frame);
      return;
    }
    if (!this.ready) return;
    if (frame.kind === KIND_PONG) {
      const { sentAtMs } = object(frame.rawBody);
      this.pongAt = Date.now();
      this.callbacks.latency?.(Math.max(0, this.pongAt - sentAtMs));
      return;
    }
    const entry = frame.kind === KIND_RESPONSE ? this.#takePending(frame.control.requestId) : undefined;
    if (!entry) {
      this.callbacks.message?.(frame);
      return;
    }
    if (frame.control.ok === "1") entry.resolve(frame);
    else entry.reject(serverRefusal(frame.control.error));
  }

  #confirm(frame) {
    const { ok, error: code } = frame.control;
    if (ok !== "1") {
      if (code === "SESSION_EXPIRED") storageSet(this.identityKey(), {});
      this.finish(errorText(code) ?? "连接被拒绝");
      return;
    }
    const confirmed = object(frame.rawBody);
    if (!isHexId(confirmed.clientId) || typeof confirmed.token !== "string") throw new Error("身份无效");
    const resumed = confirmed.clientId === this.identity.clientId;
    this.identity = confirmed;
    storageSet(this.identityKey(), confirmed);
    this.ready = true;
    this.connecting = false;
    this.pingAt = this.pongAt = Date.now();
    this.callbacks.connected?.(confirmed, resumed);
  }

  tick() {
    const now = Date.now();
    if (!this.ready) {
      const limit = native ? NATIVE_CONNECT_LIMIT_MS : BROWSER_CONNECT_LIMIT_MS;
      if (now - this.started > limit) {
        this.finish(`服务器${this.connectPhase}超时（${limit / 1000} 秒），请检查服务状态和网络`);
      }
      return;
    }
    // The desktop and Android hosts keep the heartbeat of their own link.
    if (native) return;
    if (now - this.pongAt > HEARTBEAT_LIMIT_MS) {
      this.finish("服务器心跳超时（15 秒未响应）");
    } else if (now - this.pingAt >= PING_EVERY_MS) {
      this.pingAt = now;
      this.sendPacket(KIND_PING, {}, { pingId: id(), sentAtMs: now });
    }
  }

  clearPeers() {
    this.peerReady.clear();
    this.peerLatency.clear();
    this.peerQuality.clear();
    if (native) nativeCall("closePeers").catch(() => {});
  }

  get compatibilityError() {
    const capabilities = this.identity?.capabilities;
    const needed = ["room-sync", "room-broadcast", "host-grant"];
    if (Array.isArray(capabilities) && needed.every((name) => capabilities.includes(name))) return "";
    return "服务器缺少新版房间授权与广播能力，请升级配套服务端后重连";
  }

  requireCompatible() {
    if (!this.ready) throw new Error(NOT_READY);
    const text = this.compatibilityError;
    if (text) {
      const error = new Error(text);
      error.code = "INCOMPATIBLE_SERVER";
      throw error;
    }
  }

  // The waiting request's entry, out of `pending` and with its timer cancelled; undefined when
  // nothing waits under that id (any more).
  #takePending(requestId) {
    const entry = this.pending.get(requestId);
    if (!entry) return undefined;
    this.pending.delete(requestId);
    clearTimeout(entry.timer);
    return entry;
  }

  #stopTick() {
    clearInterval(this.timer);
    this.timer = null;
  }

  #cancelRetry() {
    clearTimeout(this.retry);
    this.retry = null;
  }

  // -------------------------------------------------------------------------------------------
  // Room client: requests, room operations and routing

  request(op, body = {}, headers = {}) {
    return new Promise((resolve, reject) => {
      if (!this.ready) {
        reject(new Error(NOT_READY));
        return;
      }
      const requestId = id();
      // Whichever comes first settles the request: its reply, its time limit, a failed send, the end.
      const abandon = (error) => this.#takePending(requestId)?.reject(error);
      const limit = op === OP_JOIN_ROOM ? JOIN_LIMIT_MS : REQUEST_LIMIT_MS;
      const timer = setTimeout(() => abandon(new Error(requestTimeoutText(op))), limit);
      this.pending.set(requestId, { resolve, reject, timer });
      let sent;
      try {
        // Built as text so that a header repeating `op` or `requestId` is refused, not merged.
        sent = this.sendPacket(KIND_REQUEST, controlLines({ op, requestId }) + controlLines(headers ?? {}), body);
      } catch (error) {
        abandon(error);
        return;
      }
      Promise.resolve(sent).then((ok) => {
        if (!ok) abandon(new Error("服务器发送失败，连接中断或发送队列已满，请稍后重试"));
      }, abandon);
    });
  }

  async createRoom({ roomType, name, locked = false, metadata = "" }) {
    const reply = await this.request(OP_CREATE_ROOM, { roomType, name, locked, metadata });
    return object(reply.rawBody);
  }

  async roomSync(roomId, changes = {}) {
    const reply = await this.request(OP_SYNC_ROOM, { ...changes, roomId });
    return object(reply.rawBody);
  }

  async listRooms({ roomType } = {}) {
    const rooms = [];
    const cursors = new Set();
    let cursor = "";
    for (;;) {
      const body = {};
      if (roomType) body.roomType = roomType;
      if (cursor) body.after = cursor;
      const page = object((await this.request(OP_LIST_ROOMS, body)).rawBody);
      if (!Array.isArray(page.rooms)) {
        console.warn("room list: a page whose rooms are no list", page.rooms);
        throw new Error("服务器返回的房间列表无效");
      }
      for (const room of page.rooms) rooms.push(room);
      cursor = page.next ?? "";
      // A server that keeps handing out pages with nothing new must not keep the lobby asking.
      const key = JSON.stringify(cursor);
      if (cursor === "" || page.rooms.length === 0 || cursors.has(key) || rooms.length >= LIST_LIMIT) return rooms;
      cursors.add(key);
    }
  }

  joinRoom(roomId, application) {
    return this.request(OP_JOIN_ROOM, application, { roomId });
  }

  replyJoin(application, decision) {
    const { requestId, roomId, from } = application.control;
    const grant = decision?.allowed ? 1 : 0;
    return this.sendPacket(KIND_RESPONSE, { op: OP_JOIN_ROOM, requestId, roomId, to: from, ok: 1, grant }, decision);
  }

  leaveRoom(roomId) {
    return this.request(OP_LEAVE_ROOM, { roomId });
  }

  async sendTo(roomId, to, headers, body, path = "auto") {
    if (!this.ready) return false;
    if (!isHexId(roomId) || !isHexId(to)) throw new Error(BAD_ROUTE);
    const extension = routeExtension(headers).bytes;
    // Checked whole: extension bytes that open with a byte-order mark pass alone (the decoder
    // drops it) but would put the mark in the middle of the control sent.
    const control = controlBytes(concatBytes(encoder.encode(`roomId:${roomId}\nto:${to}\n`), extension));
    if (path !== "relay" && native && this.peerReady.has(to)) {
      try {
        const frame = packet(KIND_PEER, control, body);
        if (frame.byteLength <= DIRECT_LIMIT && (await nativeCall("sendPeer", to, base64(frame))) === true) return true;
      } catch {
        // the relay below still may carry it
      }
    }
    if (path === "direct") return false;
    return this.sendPacket(KIND_REQUEST, concatBytes(encoder.encode(`op:${OP_RELAY}\n`), control), body);
  }

  broadcast(roomId, targets, headers, body) {
    if (!this.ready || (Array.isArray(targets) && targets.length === 0)) return false;
    const badTargets = targets != null && (!Array.isArray(targets) || !targets.every(isHexId));
    if (!isHexId(roomId) || badTargets) throw new Error(BAD_ROUTE);
    const { fields } = routeExtension(headers);
    if (fields.discard === "1" && this.socket && this.socket.bufferedAmount > DISCARD_BACKLOG) return false;
    const route = { op: OP_BROADCAST, roomId };
    if (targets != null) route.to = [...new Set(targets)].join(",");
    return this.sendPacket(KIND_REQUEST, controlLines(route) + controlLines(fields), body);
  }

  sendPacket(kind, control, body) {
    return this.sendBytes(packet(kind, control, body));
  }

  sendBytes(bytes) {
    if (native) return nativeCall("send", base64(bytes)).catch(() => false);
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN || socket.bufferedAmount > SOCKET_BACKLOG) return false;
    try {
      socket.send(bytes);
      return true;
    } catch {
      return false;
    }
  }
}
