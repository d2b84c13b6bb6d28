// A two-player test plugin for the whole client, usable by hand as well: the host admits the player
// who knows the room's password; the two exchange messages relayed by the server and over a direct
// path they set up themselves; each calls its native component and keeps a protected save.
//
// A person uses the controls on screen. The tests drive the same actions with window messages from
// the page, {type: "vexa:e2e", action, ...}:
//   {action: "send", path: "relay"|"direct", count, label}   messages to the other player
//   {action: "stream", intervalMs, paths}                    one message per path every intervalMs
//                                                            (0 stops); for long runs
//   {action: "peer"}                                         register for and open the direct path
//                                                            (ask both players)
//   {action: "native", value}                                call the component's "echo"
//   {action: "save", text} / {action: "load"}                the protected save
// and read what happened from the plugin's own values (key "e2e"), written after every change.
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

// What the screen shows beyond the report.
const view = {
  me: "我",
  otherName: "对方",
  roomName: "",
  locked: false,
  connected: true,
  registering: false,
  latency: null,
  component: null,
  failure: null, // why the start failed
  nativeNote: null, // why the last component call failed
  saveNote: null, // what the last save or read did
};

const PATH_NAMES = { relay: "经服务器", direct: "直连" };
const LOG_LIMIT = 100;

// One write at a time; changes that come meanwhile go out with the next one.
let writing = false;
let dirty = false;
async function publish() {
  render();
  dirty = true;
  if (writing) return;
  writing = true;
  while (dirty) {
    dirty = false;
    await call("storage.set", "e2e", report).catch(() => {});
  }
  writing = false;
}

function stateLine() {
  const { state } = report;
  if (view.failure && state === "starting") return ["bad", `出错：${view.failure}`];
  if (state === "starting") return ["idle", "正在启动…"];
  if (state === "waiting") {
    const room = view.roomName ? `房间“${view.roomName}”已创建` : "房间已创建";
    return ["wait", `${room}，等待另一位玩家加入${view.locked ? "（凭密码）" : ""}…`];
  }
  if (state === "playing") {
    const role = report.role === "host" ? "你是房主" : "你已加入房间";
    return ["ok", `正在联机：${role}，对方是“${view.otherName}”`];
  }
  if (state.startsWith("refused: ")) return ["bad", `加入被拒绝：${state.slice("refused: ".length)}。请返回大厅重试`];
  if (state === "recover is not supported") return ["bad", "不能恢复上次的房间：请离开后重新创建或加入"];
  return ["bad", state];
}

function peerLine() {
  if (report.state !== "playing") return "双方都进入房间后才能建立";
  if (report.peerReady) return view.latency === null ? "已就绪" : `已就绪 · 延迟 ${view.latency} 毫秒`;
  if (report.peerOpened) return "正在连通…";
  if (view.registering) return "已登记，等待对方也点击“建立直连”…";
  return "未建立：双方都点击“建立直连”后打开";
}

function render() {
  const [tone, text] = stateLine();
  const state = $("state");
  state.dataset.tone = view.connected ? tone : "bad";
  state.textContent = view.connected ? text : `${text}（与服务器的连接已断开，正在重连…）`;
  $("who").textContent = boot ? `我是“${view.me}”` : "";
  const playing = report.state === "playing";
  $("send-relay").disabled = !playing;
  $("send-direct").disabled = !playing;
  $("peer").disabled = !playing || view.registering || report.peerReady;
  $("peer-state").textContent = peerLine();
  $("relay").textContent = `发 ${report.sent.relay} / 收 ${report.received.relay}`;
  $("direct").textContent = `发 ${report.sent.direct} / 收 ${report.received.direct}`;
  $("component").hidden = !view.component;
  $("component").textContent = view.component ?? "";
  $("native").textContent = nativeText();
  $("save").textContent = saveText();
}

function nativeText() {
  if (view.nativeNote) return view.nativeNote;
  if (!report.native) return "还没有调用";
  const { args, scope } = report.native;
  const members = Array.isArray(scope?.members) ? scope.members.length : 0;
  const room = scope?.roomId ? `房间中 ${members} 人` : "不在房间中";
  const [value] = args ?? [];
  const said = typeof value?.text === "string" ? `“${value.text}”` : JSON.stringify(value);
  return `组件答回：${said}（${room}）`;
}

// A save the buttons wrote is {note, savedAt}; any other text is shown as it stands.
function describeSave(text) {
  try {
    const { note, savedAt } = JSON.parse(text);
    if (typeof note === "string" && typeof savedAt === "string") return `“${note}”（${savedAt} 保存）`;
  } catch {
    // shown as it stands
  }
  return text;
}

const saveText = () => view.saveNote ?? "还没有读写";

function log(kind, parts) {
  const item = document.createElement("li");
  item.className = `log-${kind}`;
  for (const [className, text] of parts) {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = text;
    item.append(span);
  }
  const list = $("log");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 8;
  list.append(item);
  while (list.children.length > LOG_LIMIT) list.firstElementChild.remove();
  if (atEnd) list.scrollTop = list.scrollHeight;
}

const note = (text) => log("note", [["text", text]]);

function noteError(where, error) {
  report.errors.push(`${where}: ${error.message ?? error}`);
  if (report.errors.length > 20) report.errors.shift();
  log("error", [["text", `出错：${error.message ?? error}`]]);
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
  view.me = boot.settings?.nickname || "旅人";
  if (command.mode === "create") {
    rules = { password: command.password };
    Object.assign(view, { roomName: command.name, locked: command.password !== "" });
    render();
    const room = await call("room.create", { name: command.name, locked: command.password !== "" });
    roomId = room.roomId;
    Object.assign(report, { role: "host", roomId, state: "waiting" });
  } else if (command.mode === "join") {
    view.roomName = command.room.name ?? "";
    render();
    const reply = await call("room.join", command.room.roomId, { password: command.password, name: view.me });
    const decision = body(reply);
    if (!decision.allowed) {
      Object.assign(report, { role: "player", state: `refused: ${decision.reason}` });
      return publish();
    }
    roomId = command.room.roomId;
    const synced = await call("room.sync", roomId, {});
    other = synced.hostId;
    if (typeof decision.name === "string" && decision.name) view.otherName = decision.name;
    Object.assign(report, { role: "player", roomId, other, state: "playing" });
    note(`已加入“${view.otherName}”的房间`);
  } else {
    Object.assign(report, { state: "recover is not supported" });
  }
  publish();
}

async function decide(frame) {
  const application = body(frame);
  const allowed = other === null && application.password === rules.password;
  const reason = allowed ? "" : other === null ? "密码错误" : "房间已满";
  await call("room.reply", frame.control.requestId, { allowed, room: { plugin: boot.binding }, reason, name: view.me });
  const name = typeof application.name === "string" && application.name ? application.name : "对方";
  if (allowed) {
    other = frame.control.from;
    view.otherName = name;
    Object.assign(report, { other, state: "playing" });
    note(`“${name}”加入了房间`);
    publish();
  } else {
    note(`拒绝了“${name}”的加入：${reason}`);
  }
}

// Sends one message; whether it went out.
async function send(path, payload) {
  let failure = null;
  const sent = await call("room.send", roomId, other, {}, { duet: "msg", path, name: view.me, ...payload }, path).catch((error) => {
    noteError(`send ${path}`, error);
    failure = error.message ?? String(error);
    return false;
  });
  if (sent) report.sent[path] += 1;
  else report.refused[path] += 1;
  const parts = [[`tag tag-${path}`, PATH_NAMES[path]], ["name", "我"], ["text", messageText(payload)]];
  if (!sent) parts.push(["status", failure ? "未送出" : path === "direct" ? "未送出：直连尚未就绪" : "未送出：未连接服务器"]);
  log(sent ? "out" : "failed", parts);
  return sent;
}

const messageText = ({ label, n }) => (label ? label : `（空消息 #${n}）`);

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
    const name = typeof message.name === "string" && message.name ? message.name : view.otherName;
    log("in", [[`tag tag-${frame.path}`, PATH_NAMES[frame.path] ?? frame.path], ["name", name], ["text", messageText(message)]]);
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
  view.registering = true;
  render();
  try {
    const discovery = await call("room.request", 210);
    if (!discovery) throw new Error("no registration answer");
    await call("native", "udpRegister");
    const candidates = await ownCandidates();
    if (report.role === "host") {
      offer = { context: randomHex(16), master: randomBase64(32) };
      await call("room.send", roomId, other, {}, { duet: "offer", ...offer, candidates }, "relay");
    }
  } catch (error) {
    view.registering = false;
    render();
    throw error;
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
  } else if (value.type === "start") {
    view.component = `组件已启动（进程 ${value.pid}）`;
    render();
  }
}

function onNetwork(value) {
  const ready = Array.isArray(value.peers) && value.peers.includes(other);
  const latency = Array.isArray(value.latencies) ? value.latencies.find(([id]) => id === other)?.[1] : undefined;
  view.latency = ready && Number.isFinite(latency) ? Math.round(latency) : null;
  if (ready !== report.peerReady) {
    report.peerReady = ready;
    if (ready) view.registering = false;
    note(ready ? "直连已就绪：现在可以直连发送" : "直连已断开");
    publish();
  } else {
    render();
  }
}

function onEvent(event, value) {
  if (event === "message") {
    if (value.kind === 16 && value.control.op === "102") decide(value).catch((error) => noteError("decide", error));
    else received(value);
  } else if (event === "native") {
    onNative(value);
  } else if (event === "network") {
    onNetwork(value);
  } else if (event === "connection") {
    view.connected = value?.ready === true;
    render();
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
    view.nativeNote = null;
    publish();
  },
  async save({ text }) {
    report.save = await call("storage.secureWrite", text);
    view.saveNote = report.save === true ? `已写入：${describeSave(text)}` : "没有写入";
    publish();
  },
  async load() {
    report.loaded = await call("storage.secureRead");
    view.saveNote = report.loaded === null ? "读取结果：还没有存档" : `读取结果：${describeSave(report.loaded)}`;
    publish();
  },
};

// The controls run the same actions as the tests; a failure is shown where the person looks.
function control(id, run, failed = (error) => noteError(id, error)) {
  $(id).addEventListener("click", (event) => {
    event.preventDefault();
    Promise.resolve()
      .then(run)
      .catch(failed);
  });
}

function sendTyped(path) {
  const input = $("message");
  const label = input.value.trim();
  if (!label) return input.focus();
  input.value = "";
  return ACTIONS.send({ path, label, count: 1 }).finally(() => input.focus());
}

function installControls() {
  $("message-form").addEventListener("submit", (event) => event.preventDefault());
  control("send-relay", () => sendTyped("relay"));
  control("send-direct", () => sendTyped("direct"));
  control("peer", register);
  control("native-call", () => ACTIONS.native({ value: { text: "你好，组件", at: new Date().toLocaleTimeString("zh-CN") } }), (error) => {
    view.nativeNote = `调用失败：${error.message ?? error}`;
    noteError("native", error);
  });
  const saveFailed = (error) => {
    view.saveNote = `存档失败：${error.message ?? error}`;
    noteError("save", error);
  };
  control("save-write", () => {
    const note = $("save-text").value.trim() || "（空）";
    return ACTIONS.save({ text: JSON.stringify({ note, savedAt: new Date().toLocaleString("zh-CN") }) });
  }, saveFailed);
  control("save-read", () => ACTIONS.load({}), saveFailed);
}

installControls();
render();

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
    start().catch((error) => {
      view.failure = error.message ?? String(error);
      noteError("start", error);
    });
  } else if (data.type === "vexa:e2e" && port && Object.hasOwn(ACTIONS, data.action)) {
    Promise.resolve(ACTIONS[data.action](data)).catch((error) => noteError(data.action, error));
  }
});
parent.postMessage({ type: "vexa:ready" }, "*");
