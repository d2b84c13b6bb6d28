// A two-player test plugin for the whole client: the host admits the player who knows the room's
// password; the two exchange messages relayed by the server and over a direct path they set up
// themselves; each calls its native component and keeps a protected save.
//
// The test drives it with window messages from the page, {type: "vexa:e2e", action, ...}:
//   {action: "send", path: "relay"|"direct", count, label}   messages to the other player
//   {action: "stream", intervalMs, paths}                    one message per path every intervalMs
//                                                            (0 stops); for long runs
//   {action: "peer"}                                         register for and open the direct path
//                                                            (ask both players)
//   {action: "native", value}                                call the component's "echo"
//   {action: "save", text} / {action: "load"}                the protected save
// and reads what happened from the plugin's own values (key "e2e"), written after every change.
const $ = (id) => document.getElementById(id);
const decoder = new TextDecoder();

let port = null;
let boot = null;
let requests = 0;
const waiting = new Map();
let rules = null; // the host's password
let roomId = null;
let other = null; // the other player's client id
let own = null; // own direct-path candidates, once the server registration answered
const ownWaiters = [];
let offer = null; // the host's peer offer {context, master}
let stream = null;

const report = {
  role: null,
  roomId: null,
  other: null,
  state: "starting",
  sent: { relay: 0, direct: 0 },
  refused: { relay: 0, direct: 0 },
  received: { relay: 0, direct: 0 },
  last: [],
  peerReady: false,
  peerOpened: false,
  native: null,
  save: null,
  loaded: null,
  errors: [],
};

// One write at a time; changes that come meanwhile go out with the next one.
let writing = false;
let dirty = false;
async function publish() {
  dirty = true;
  if (writing) return;
  writing = true;
  while (dirty) {
    dirty = false;
    await call("storage.set", "e2e", report).catch(() => {});
  }
  writing = false;
  $("state").textContent = report.state;
  $("relay").textContent = `发 ${report.sent.relay} / 收 ${report.received.relay}`;
  $("direct").textContent = `发 ${report.sent.direct} / 收 ${report.received.direct}${report.peerReady ? " · 已就绪" : ""}`;
  $("native").textContent = report.native ? JSON.stringify(report.native.args) : "—";
  $("save").textContent = report.loaded ?? report.save ?? "—";
}

function noteError(where, error) {
  report.errors.push(`${where}: ${error.message ?? error}`);
  if (report.errors.length > 20) report.errors.shift();
  publish();
}

function call(method, ...args) {
  return new Promise((resolve, reject) => {
    requests += 1;
    waiting.set(requests, { resolve, reject });
    port.postMessage({ request: requests, method, args });
  });
}

const body = (frame) => JSON.parse(decoder.decode(frame.rawBody));

function randomHex(bytes) {
  return [...crypto.getRandomValues(new Uint8Array(bytes))].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function randomBase64(bytes) {
  return btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(bytes))));
}

async function start() {
  const { command } = boot;
  if (command.mode === "create") {
    rules = { password: command.password };
    const room = await call("room.create", { name: command.name, locked: command.password !== "" });
    roomId = room.roomId;
    Object.assign(report, { role: "host", roomId, state: "waiting" });
  } else if (command.mode === "join") {
    const reply = await call("room.join", command.room.roomId, { password: command.password });
    const decision = body(reply);
    if (!decision.allowed) {
      Object.assign(report, { role: "player", state: `refused: ${decision.reason}` });
      return publish();
    }
    roomId = command.room.roomId;
    const synced = await call("room.sync", roomId, {});
    other = synced.hostId;
    Object.assign(report, { role: "player", roomId, other, state: "playing" });
  } else {
    Object.assign(report, { state: "recover is not supported" });
  }
  publish();
}

async function decide(frame) {
  const application = body(frame);
  const allowed = other === null && application.password === rules.password;
  const reason = allowed ? "" : other === null ? "密码错误" : "房间已满";
  await call("room.reply", frame.control.requestId, { allowed, room: { plugin: boot.binding }, reason });
  if (allowed) {
    other = frame.control.from;
    Object.assign(report, { other, state: "playing" });
    publish();
  }
}

async function send(path, payload) {
  const sent = await call("room.send", roomId, other, {}, { duet: "msg", path, ...payload }, path).catch((error) => {
    noteError(`send ${path}`, error);
    return false;
  });
  if (sent) report.sent[path] += 1;
  else report.refused[path] += 1;
}

function received(frame) {
  let message;
  try {
    message = body(frame);
  } catch {
    return;
  }
  if (message.duet === "msg") {
    report.received[frame.path] = (report.received[frame.path] ?? 0) + 1;
    report.last.push({ path: frame.path, label: message.label, n: message.n });
    if (report.last.length > 5) report.last.shift();
    publish();
  } else if (message.duet === "offer") {
    offer = message;
    answerOffer().catch((error) => noteError("offer", error));
  } else if (message.duet === "answer") {
    openPeer(true, message.candidates).catch((error) => noteError("open", error));
  }
}

function ownCandidates() {
  return own ? Promise.resolve(own) : new Promise((resolve) => ownWaiters.push(resolve));
}

// Both players: the server registration of the direct path; the host then makes the offer.
async function register() {
  const discovery = await call("room.request", 210);
  if (!discovery) throw new Error("no registration answer");
  await call("native", "udpRegister");
  const candidates = await ownCandidates();
  if (report.role === "host") {
    offer = { context: randomHex(16), master: randomBase64(32) };
    await call("room.send", roomId, other, {}, { duet: "offer", ...offer, candidates }, "relay");
  }
}

async function answerOffer() {
  const candidates = await ownCandidates();
  await call("room.send", roomId, other, {}, { duet: "answer", candidates }, "relay");
  await openPeer(false, offer.candidates);
}

async function openPeer(initiator, candidates) {
  const config = { peerId: other, context: offer.context, master: offer.master, initiator, candidates };
  await call("native", "openPeer", JSON.stringify(config));
  report.peerOpened = true;
  publish();
}

function onNative(value) {
  if (value.type === "udpLocal") {
    own = value.candidates;
    for (const resolve of ownWaiters.splice(0)) resolve(own);
  }
}

function onEvent(event, value) {
  if (event === "message") {
    if (value.kind === 16 && value.control.op === "102") decide(value).catch((error) => noteError("decide", error));
    else received(value);
  } else if (event === "native") {
    onNative(value);
  } else if (event === "network") {
    const ready = Array.isArray(value.peers) && value.peers.includes(other);
    if (ready !== report.peerReady) {
      report.peerReady = ready;
      publish();
    }
  } else if (event === "dispose") {
    if (stream) clearInterval(stream);
    call("plugin.disposed");
  }
}

const ACTIONS = {
  async send({ path, count = 1, label = "" }) {
    for (let n = 0; n < count; n += 1) await send(path, { n, label });
    publish();
  },
  stream({ intervalMs = 0, paths = ["relay"] }) {
    if (stream) clearInterval(stream);
    stream = null;
    let n = 0;
    if (intervalMs > 0) {
      stream = setInterval(() => {
        n += 1;
        for (const path of paths) send(path, { n, label: "stream" }).then(publish);
      }, intervalMs);
    }
  },
  peer: register,
  async native({ value }) {
    report.native = await call("native", "echo", value);
    publish();
  },
  async save({ text }) {
    report.save = await call("storage.secureWrite", text);
    publish();
  },
  async load() {
    report.loaded = await call("storage.secureRead");
    publish();
  },
};

window.addEventListener("message", (event) => {
  const data = event.data;
  if (event.source !== parent || !data || typeof data !== "object") return;
  if (data.type === "vexa:init" && !port) {
    port = event.ports[0];
    boot = data.bootstrap;
    port.onmessage = ({ data: message }) => {
      if ("reply" in message) {
        const entry = waiting.get(message.reply);
        waiting.delete(message.reply);
        if (message.error) entry?.reject(new Error(message.error.message));
        else entry?.resolve(message.value);
      } else {
        onEvent(message.event, message.value);
      }
    };
    start().catch((error) => noteError("start", error));
  } else if (data.type === "vexa:e2e" && port && Object.hasOwn(ACTIONS, data.action)) {
    Promise.resolve(ACTIONS[data.action](data)).catch((error) => noteError(data.action, error));
  }
});
parent.postMessage({ type: "vexa:ready" }, "*");
