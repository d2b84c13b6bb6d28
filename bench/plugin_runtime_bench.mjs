// Page benchmarks of the plugin runtime in Chromium, each beside a baseline measured in the same
// page: open-to-ready of a small plugin beside a bare sandboxed srcdoc frame doing the same
// message-channel handshake; a plugin request round trip beside a bare message-port round trip;
// and the microphone on Chromium's fake device in three runs, with lost frames and delivery
// latency reported. Each ratio is the median of its repetitions, the lowest and highest beside it.
//   node bench/plugin_runtime_bench.mjs [repetitions] [microphone seconds per run]
import { startRoomServer } from "../tools/room-server/server.mjs";
import { launchChromium } from "../tests/e2e/harness.mjs";
import { RUNTIME_PAGE, runtimeWebDir, testPlugin } from "../tests/e2e/runtime-page.mjs";
import { atMost, median, pairedRatios, printRatio } from "./ratio-table.mjs";

const repetitions = Number(process.argv[2] ?? 15);
const microphoneSeconds = Number(process.argv[3] ?? 10);
const MICROPHONE_RUNS = 3;
const ROUND_TRIPS = 2000;

// The small plugin: one request once it has its port ("plugin.state"), answers "dispose", and on
// {type: "bench", n} makes n requests in turn and reports how long they took.
const PLUGIN_SCRIPT = `
let port;
let next = 1;
const waiting = new Map();
const request = (method, args = []) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  port.postMessage({ request: id, method, args });
});
addEventListener("message", async (event) => {
  if (event.data?.type === "vexa:init") {
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      if (data.event === "dispose") request("plugin.disposed");
      if (data.event === "audio-input") {
        if (!data.value.stopped) frames.push([data.value.at, performance.timeOrigin + performance.now() - data.value.capturedAt]);
        return;
      }
      const resolve = waiting.get(data.reply);
      waiting.delete(data.reply);
      resolve?.(data);
    };
    request("plugin.state", [{ roomId: null, ready: true }]);
  } else if (event.data?.type === "bench") {
    const start = performance.now();
    for (let i = 0; i < event.data.n; i++) await request("plugin.disposed");
    request("plugin.state", [{ roomId: null, elapsed: performance.now() - start }]);
  } else if (event.data?.type === "frames") {
    request("plugin.state", [{ roomId: event.data.roomId, frames }]);
  }
});
const frames = [];
parent.postMessage({ type: "vexa:ready" }, "*");
`;

// The bare frame: the same handshake with no runtime, and the same round trips answered by the page.
const BARE_SCRIPT = `
let port;
addEventListener("message", async (event) => {
  if (event.data?.type === "bare:init") {
    port = event.ports[0];
    port.postMessage({ ready: true });
  } else if (event.data?.type === "bench") {
    const start = performance.now();
    for (let i = 0; i < event.data.n; i++) {
      await new Promise((resolve) => {
        port.onmessage = resolve;
        port.postMessage({ request: i, method: "echo", args: [] });
      });
    }
    port.onmessage = null;
    port.postMessage({ elapsed: performance.now() - start });
  }
});
parent.postMessage({ type: "bare:ready" }, "*");
`;

// Runs in the page: interleaved repetitions of each pair, each side's times in milliseconds in the
// order taken.
async function measure([installed, repeat, roundTrips, bareScript]) {
  const transport = await import("./transport.js");
  const { PluginRuntime } = await import("./plugin-runtime.js");
  const container = document.getElementById("plugin-container");
  let stateWaiter = null;
  const runtime = new PluginRuntime(new transport.RoomClient({}), container, {
    state: (state) => stateWaiter?.(state),
  });
  const nextState = () => new Promise((resolve) => (stateWaiter = resolve));

  const openPlugin = async () => {
    const start = performance.now();
    const ready = nextState();
    await runtime.open(installed, { mode: "create" });
    await ready;
    return performance.now() - start;
  };
  const bareFrame = () => {
    const frame = document.createElement("iframe");
    frame.sandbox = "allow-scripts";
    const script = `data:text/javascript;base64,${transport.base64(new TextEncoder().encode(bareScript))}`;
    frame.srcdoc = `<!doctype html><html><body><script type="module" src="${script}"></script></body></html>`;
    return frame;
  };
  const openBare = async () => {
    const start = performance.now();
    const frame = bareFrame();
    const channel = new MessageChannel();
    const ready = new Promise((resolve) => (channel.port1.onmessage = resolve));
    const onReady = (event) => {
      if (event.source !== frame.contentWindow || event.data?.type !== "bare:ready") return;
      removeEventListener("message", onReady);
      frame.contentWindow.postMessage({ type: "bare:init" }, "*", [channel.port2]);
    };
    addEventListener("message", onReady);
    document.body.append(frame);
    await ready;
    return { elapsed: performance.now() - start, frame, port: channel.port1 };
  };

  const open = [];
  const bare = [];
  // Each frame may start a renderer of its own, and the browser keeps one spare: the two take
  // turns at going first.
  const pluginRound = async () => {
    open.push(await openPlugin());
    await runtime.close();
  };
  const bareRound = async () => {
    const b = await openBare();
    bare.push(b.elapsed);
    b.port.close();
    b.frame.remove();
  };
  for (let i = 0; i < repeat; i++) {
    if (i % 2 === 0) {
      await pluginRound();
      await bareRound();
    } else {
      await bareRound();
      await pluginRound();
    }
  }

  // Round trips, measured inside the frames.
  const api = [];
  const port = [];
  await openPlugin();
  const b = await openBare();
  b.port.onmessage = ({ data }) => {
    if (data.method === "echo") b.port.postMessage({ reply: data.request, value: true });
  };
  for (let i = 0; i < repeat; i++) {
    const report = nextState();
    runtime.active.frame.contentWindow.postMessage({ type: "bench", n: roundTrips }, "*");
    api.push((await report).elapsed);
    const done = new Promise((resolve) => {
      const previous = b.port.onmessage;
      b.port.onmessage = (event) => {
        if (event.data.elapsed === undefined) return previous(event);
        b.port.onmessage = previous;
        resolve(event.data.elapsed);
      };
    });
    b.frame.contentWindow.postMessage({ type: "bench", n: roundTrips }, "*");
    port.push(await done);
  }
  b.port.close();
  b.frame.remove();
  await runtime.close();
  return { open, bare, api, port };
}

// Runs in the page: the microphone for `seconds` of audio, then the frames the plugin saw.
async function microphone([installed, seconds]) {
  const transport = await import("./transport.js");
  const { PluginRuntime } = await import("./plugin-runtime.js");
  let stateWaiter = null;
  const runtime = new PluginRuntime(new transport.RoomClient({}), document.getElementById("plugin-container"), {
    state: (state) => stateWaiter?.(state),
  });
  const nextState = () => new Promise((resolve) => (stateWaiter = resolve));
  const ready = nextState();
  await runtime.open(installed, { mode: "create" });
  await ready;
  // Capture needs a room; nothing here talks to a server, so the binding is set by hand.
  const roomId = "0123456789abcdef0123456789abcdef";
  runtime.active.roomId = roomId;
  if (!(await runtime.active.microphone.start(1))) throw new Error("the microphone did not start");
  const audio = runtime.active.microphone.audio;
  const from = audio.currentTime;
  await new Promise((resolve) => {
    const check = () => (audio.currentTime - from >= seconds ? resolve() : setTimeout(check, 250));
    check();
  });
  const report = nextState();
  runtime.active.frame.contentWindow.postMessage({ type: "frames", roomId }, "*");
  const { frames } = await report;
  await runtime.close();
  return frames;
}

const web = await runtimeWebDir();
const server = await startRoomServer({ https: false, webDir: web.dir, keepEvents: false });
const browser = await launchChromium(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", "--autoplay-policy=no-user-gesture-required"]);
try {
  const installed = await testPlugin("api-exerciser", "web", (manifest) => ({ ...manifest, permissions: ["voice"] }));
  installed.payload.script = PLUGIN_SCRIPT;
  installed.payload.html = "";
  installed.payload.style = "";
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.ports.http}${RUNTIME_PAGE}`, { waitUntil: "domcontentloaded" });
  const r = await page.evaluate(measure, [installed, repetitions, ROUND_TRIPS, BARE_SCRIPT]);
  const line = (label, value) => console.log(`  ${label.padEnd(90)} ${value.toFixed(2)}`);
  const ms = (values) => median(values).toFixed(2);
  console.log(`medians of ${repetitions} runs; ${ROUND_TRIPS} round trips per run`);
  console.log(`  open-to-ready ${ms(r.open)} ms, bare frame ${ms(r.bare)} ms; plugin requests ${ms(r.api)} ms, bare port ${ms(r.port)} ms`);
  printRatio("open-to-ready of a small plugin", "bare sandboxed frame with the same handshake", pairedRatios(r.open, r.bare), atMost(1.5));
  printRatio("plugin request round trip", "bare message-port round trip", pairedRatios(r.api, r.port), atMost(2));

  const lost = [];
  const latencies = [];
  for (let run = 0; run < MICROPHONE_RUNS; run += 1) {
    const frames = await page.evaluate(microphone, [installed, microphoneSeconds]);
    const span = frames.length ? frames.at(-1)[0] - frames[0][0] : 0;
    const expected = Math.round(span / 0.02) + 1;
    console.log(`microphone run ${run + 1}: ${frames.length} frames over ${span.toFixed(2)} s of audio, ${expected - frames.length} lost`);
    lost.push((expected - frames.length) / expected);
    latencies.push(...frames.map(([, latency]) => latency));
  }
  latencies.sort((a, b) => a - b);
  const percentile = (p) => latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))];
  printRatio("microphone frames lost", "frames expected over the span", lost, atMost(0));
  line("capture-to-plugin delivery latency p50 (ms)", percentile(0.5));
  line("capture-to-plugin delivery latency p99 (ms)", percentile(0.99));
} finally {
  await browser.close();
  await server.close();
  await web.remove();
}
