// A room game as small as the lobby's tests need: it creates or joins the room its command names,
// lets an applicant in when the password matches and the room has space, keeps its room for
// recovery, writes what happened into #state, and quits by itself when the page's window sends it
// {type: "vexa:test", quit: true}, as a player quits from inside a game.
const state = document.getElementById("state");
const show = (text) => {
  state.textContent = text;
};
const decoder = new TextDecoder();
const waiting = new Map();
let port;
let boot;
let requests = 0;
let members = 1;
// The host's rules: the password and capacity it was created with.
let rules = null;

function call(method, ...args) {
  return new Promise((resolve, reject) => {
    requests += 1;
    waiting.set(requests, { resolve, reject });
    port.postMessage({ request: requests, method, args });
  });
}

const recoveryKey = () => `vexa.active.${boot.connectionKey}`;
const body = (frame) => JSON.parse(decoder.decode(frame.rawBody));

async function keepRoom(room) {
  await call("storage.set", recoveryKey(), { room: { roomId: room.roomId, hostId: room.hostId, plugin: boot.binding }, rules });
}

async function start() {
  const { command } = boot;
  if (command.mode === "create") {
    rules = { password: command.password, capacity: command.capacity };
    const room = await call("room.create", { name: command.name, locked: command.password !== "" });
    await keepRoom(room);
    show(`房主 ${room.name}`);
  } else if (command.mode === "join") {
    const reply = await call("room.join", command.room.roomId, { password: command.password });
    const decision = body(reply);
    if (!decision.allowed) {
      show(`被拒绝：${decision.reason}`);
      return;
    }
    await keepRoom(command.room);
    show(`成员 ${command.room.name}`);
  } else {
    const kept = boot.storage[recoveryKey()];
    rules = kept.rules;
    const synced = await call("room.sync", kept.room.roomId, {});
    show(`已恢复 ${synced.name}`);
  }
}

// The host's side: the application's password and the room's space decide.
async function decide(frame) {
  const application = body(frame);
  let reason = "";
  if (application.password !== rules.password) reason = "密码错误";
  else if (members >= rules.capacity) reason = "房间已满";
  const allowed = reason === "";
  await call("room.reply", frame.control.requestId, { allowed, room: { plugin: boot.binding }, reason });
  if (allowed) members += 1;
}

function onEvent(event, value) {
  if (event === "message" && value.kind === 16 && value.control.op === "102") {
    decide(value).catch((error) => show(`失败：${error.message}`));
  } else if (event === "dispose") {
    call("plugin.disposed");
  } else if (event === "back") {
    show(`${state.textContent} · 返回`);
  }
}

window.addEventListener("message", (event) => {
  if (event.data?.type !== "vexa:init" || port) return;
  port = event.ports[0];
  boot = event.data.bootstrap;
  port.onmessage = ({ data }) => {
    if ("reply" in data) {
      const entry = waiting.get(data.reply);
      waiting.delete(data.reply);
      if (data.error) entry?.reject(new Error(data.error.message));
      else entry?.resolve(data.value);
    } else {
      onEvent(data.event, data.value);
    }
  };
  start().catch((error) => show(`失败：${error.message}`));
});
window.addEventListener("message", (event) => {
  if (event.source === parent && event.data?.type === "vexa:test" && event.data.quit && port) call("plugin.close");
});
parent.postMessage({ type: "vexa:ready" }, "*");
