// A test plugin that calls whatever plugin method its test asks for and reports every reply and
// every event it receives to the page through its own port ("plugin.state"), so the test sees
// exactly what a plugin sees. The test's commands arrive as window messages from the page:
//   {type: "vexa:test", id, call: [method, ...args]}   one request; reported as {id, value} or {id, error}
//   {type: "vexa:test", id, audio: {frames, stopped}}   the microphone frames summed up, once at
//                                                      least that many frames and stop notices came
//   {type: "vexa:test", id, holdDispose: true|false}   whether "dispose" is answered at once
// Room frames are reported with their body as text, microphone frames only in the summary.
let port = null;
let nextRequest = 1;
const waiting = new Map();
// The room the page holds this plugin to: every report must name it.
let roomId = null;
let holdDispose = false;
// Microphone frames, per run of one start token: how many, their sizes, and the steps of their
// `at` in frames of 20 ms (a step that is no whole number of frames counts as irregular).
const audio = { runs: [], stopped: 0 };
const audioWaits = [];
const FRAME_SECONDS = 0.02;

const status = document.getElementById("status");
const log = document.getElementById("log");

function request(method, args = []) {
  return new Promise((resolve) => {
    const id = nextRequest++;
    waiting.set(id, resolve);
    port.postMessage({ request: id, method, args });
  });
}

// Frames and byte arrays as plain JSON.
function plain(value) {
  if (value instanceof Uint8Array) return new TextDecoder().decode(value);
  if (value && typeof value === "object" && "rawBody" in value && "kind" in value) {
    return { kind: value.kind, control: { ...value.control }, body: new TextDecoder().decode(value.rawBody), path: value.path };
  }
  return value;
}

async function report(fields) {
  const answer = await request("plugin.state", [{ roomId, ...fields }]);
  if (answer.error) {
    const line = document.createElement("li");
    line.textContent = `report refused: ${answer.error.message}`;
    log.append(line);
  }
}

function noteAudio(value) {
  if (value.stopped) {
    audio.stopped += 1;
  } else {
    let run = audio.runs.at(-1);
    if (!run || run.generation !== value.generation) {
      run = { generation: value.generation, frames: 0, sizes: [], firstAt: value.at, lastAt: value.at, steps: {}, irregular: 0 };
      audio.runs.push(run);
    } else {
      const step = (value.at - run.lastAt) / FRAME_SECONDS;
      if (Math.abs(step - Math.round(step)) > 1e-6 || Math.round(step) < 1) run.irregular += 1;
      else run.steps[Math.round(step)] = (run.steps[Math.round(step)] ?? 0) + 1;
      run.lastAt = value.at;
    }
    run.frames += 1;
    if (!run.sizes.includes(value.samples.length)) run.sizes.push(value.samples.length);
  }
  for (const wait of [...audioWaits]) wait();
}

// Reports the summary once the latest run has `frames` frames and `stopped` notices came.
function whenAudio(id, { frames = 0, stopped = 0 }) {
  const check = () => {
    if ((audio.runs.at(-1)?.frames ?? 0) < frames || audio.stopped < stopped) return;
    audioWaits.splice(audioWaits.indexOf(check), 1);
    report({ id, value: audio });
  };
  audioWaits.push(check);
  check();
}

// Keeps `roomId` where the page keeps the binding: bound by a create, at once by a join (undone
// on refusal or failure), unbound by a leave.
async function call(method, args) {
  const joining = method === "room.join";
  if (joining) roomId = args[0];
  const answer = await request(method, args);
  if (method === "room.create" && !answer.error) roomId = answer.value.roomId;
  if (joining && (answer.error || !JSON.parse(new TextDecoder().decode(answer.value.rawBody)).allowed)) roomId = null;
  if (method === "room.leave" && !answer.error) roomId = null;
  return answer;
}

function onEvent({ event, value }) {
  if (event === "audio-input") {
    noteAudio(value);
    return;
  }
  report({ event: { event, value: plain(value) } });
  if (event === "dispose" && !holdDispose) request("plugin.disposed");
}

async function onCommand(command) {
  if (command.holdDispose !== undefined) {
    holdDispose = command.holdDispose;
    await report({ id: command.id, value: holdDispose });
  } else if (command.audio) {
    whenAudio(command.id, command.audio);
  } else {
    const [method, ...args] = command.call;
    const answer = await call(method, args);
    await report(answer.error ? { id: command.id, error: answer.error } : { id: command.id, value: plain(answer.value) });
  }
}

window.addEventListener("message", (event) => {
  if (event.source !== parent) return;
  const data = event.data;
  if (data?.type === "vexa:init" && !port) {
    port = event.ports[0];
    port.onmessage = ({ data: message }) => {
      if ("reply" in message) {
        const resolve = waiting.get(message.reply);
        waiting.delete(message.reply);
        resolve?.(message);
      } else {
        onEvent(message);
      }
    };
    const { bootstrap } = data;
    if (bootstrap.command?.mode === "recover") {
      roomId = bootstrap.storage[`vexa.active.${bootstrap.connectionKey}`]?.room?.roomId ?? null;
    }
    status.textContent = "已连接";
    report({ started: true, bootstrap });
  } else if (data?.type === "vexa:test" && port) {
    onCommand(data);
  }
});
parent.postMessage({ type: "vexa:ready" }, "*");
