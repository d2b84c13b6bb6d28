import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { FakeStream, audioPlatform, deferred, settle } from "./audio-fakes.mjs";

const { Microphone } = await import("../../web/microphone.js");

const HIDDEN_TEXT = "开麦需要 HTTPS、麦克风权限及前台页面";

// A microphone on a fresh fake platform, with the arguments of every delivery recorded.
function rig(options) {
  const platform = audioPlatform(options);
  globalThis.window = platform.window;
  const delivered = [];
  const microphone = new Microphone((...args) => delivered.push(args));
  return { platform, microphone, delivered };
}

const frame = () => new Float32Array(320);
const node = (platform) => platform.nodes.at(-1);
const context = (platform) => platform.contexts.at(-1);

describe("microphone", () => {
  test("a start builds the graph, resolves true and delivers frames by transfer with the token", async () => {
    const { platform, microphone, delivered } = rig();
    assert.equal(await microphone.start("t1"), true);
    const audio = context(platform);
    assert.deepEqual(audio.options, []);
    assert.deepEqual(platform.requests, [
      { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 }, video: false },
    ]);
    assert.deepEqual(audio.modules, ["./microphone-worklet.js"]);
    const worklet = node(platform);
    assert.equal(worklet.name, "microphone-input");
    assert.deepEqual(audio.source.connections, [worklet]);
    assert.deepEqual(worklet.connections, [audio.destination]);
    assert.equal(audio.state, "running");

    audio.currentTime = 2;
    const samples = frame();
    worklet.post(samples, 1.9);
    assert.equal(delivered.length, 1);
    const [value, transfer] = delivered[0];
    assert.deepEqual(Object.keys(value), ["samples", "at", "generation", "capturedAt"]);
    assert.equal(value.samples, samples);
    assert.deepEqual(transfer, [samples.buffer]);
    assert.equal(value.at, 1.9);
    assert.equal(value.generation, "t1");
  });

  test("frames are taken only inside the age window, while running and current", async () => {
    // [context time, frame's at]: exact binary differences, so each bound is met exactly.
    const cases = [
      { clock: [1, 1], delivered: true, before: 0 },
      { clock: [0.25, 0.051], delivered: true, before: 199 },
      { clock: [0.2, 0], delivered: false },
      { clock: [0.2, 0.25], delivered: true, before: 0 },
      { clock: [0.1, 0.2], delivered: false },
      { clock: [1, 0.99], state: "suspended", delivered: false },
    ];
    for (const { clock: [now, at], state, delivered: taken, before } of cases) {
      const { platform, microphone, delivered } = rig();
      await microphone.start();
      const audio = context(platform);
      audio.currentTime = now;
      if (state) audio.state = state;
      platform.now = 250;
      node(platform).post(frame(), at);
      assert.equal(delivered.length, taken ? 1 : 0, `${now} - ${at} ${state ?? ""}`);
      if (taken) assert.ok(Math.abs(delivered[0][0].capturedAt - (5000 + 250 - before)) < 1e-6, `${now} - ${at}`);
    }
  });

  test("the token passes through unchanged; only an absent one is 0", async () => {
    for (const [args, expected] of [[[], 0], [[null], null], [[undefined], undefined], [[{ n: 1 }], { n: 1 }]]) {
      const { platform, microphone, delivered } = rig();
      await microphone.start(...args);
      context(platform).currentTime = 1;
      node(platform).post(frame(), 1);
      assert.deepEqual(delivered[0][0].generation, expected);
    }
  });

  test("a stop at any wait of a start makes it resolve false and releases what it got", async () => {
    for (const wait of ["stream", "module", "resume"]) {
      const { platform, microphone, delivered } = rig();
      const step = deferred();
      const stream = new FakeStream();
      if (wait === "stream") platform.grant = () => step.promise.then(() => stream);
      else platform.grant = () => Promise.resolve(stream);
      if (wait === "module") platform.steps.addModule = () => step.promise;
      if (wait === "resume") platform.steps.resume = (n) => (n === 2 ? step.promise : Promise.resolve());
      const started = microphone.start();
      await settle();
      microphone.stop();
      step.resolve();
      assert.equal(await started, false, wait);
      assert.equal(stream.tracks[0].stopped, true, `${wait}: tracks stopped`);
      assert.equal(context(platform).closed, true);
      assert.equal(microphone.audio, null);
      // Whatever the superseded start left behind delivers nothing.
      for (const each of platform.nodes) each.post(frame(), 0);
      stream.tracks[0].end();
      assert.deepEqual(delivered, [], wait);
    }
  });

  test("two starts in a row: the first resolves false, the second owns the capture", async () => {
    const { platform, microphone, delivered } = rig();
    const first = microphone.start("a");
    const second = microphone.start("b");
    assert.deepEqual(await Promise.all([first, second]), [false, true]);
    assert.equal(platform.contexts.length, 2);
    assert.equal(platform.contexts[0].closed, true);
    assert.equal(platform.nodes.length, 1, "the first start never built its graph");
    context(platform).currentTime = 1;
    node(platform).post(frame(), 1);
    assert.deepEqual(delivered.map(([value]) => value.generation), ["b"]);
  });

  test("a hidden page or a platform without capture refuses and stops a running capture", async () => {
    for (const options of [{ hidden: true }, { capture: false }]) {
      const { platform, microphone } = rig();
      await microphone.start();
      const running = context(platform);
      const stream = running.source.stream;
      Object.assign(platform.window, audioPlatform(options).window, { AudioContext: platform.window.AudioContext });
      await assert.rejects(microphone.start(), { message: HIDDEN_TEXT });
      assert.equal(running.closed, true);
      assert.equal(stream.tracks[0].stopped, true);
      assert.equal(platform.contexts.length, 1, "nothing acquired for the refused start");
    }
  });

  test("a failing step rejects with the platform's error and releases everything", async () => {
    const refusal = Object.assign(new Error("Permission denied"), { name: "NotAllowedError" });
    const broken = new Error("module failed");
    for (const [name, setup, error] of [
      ["permission", (p) => (p.grant = () => Promise.reject(refusal)), refusal],
      ["module", (p) => (p.steps.addModule = () => Promise.reject(broken)), broken],
      ["resume", (p) => (p.steps.resume = (n) => (n === 2 ? Promise.reject(broken) : Promise.resolve())), broken],
    ]) {
      const { platform, microphone } = rig();
      const stream = new FakeStream();
      platform.grant = () => Promise.resolve(stream);
      setup(platform);
      const generation = microphone.generation;
      await assert.rejects(microphone.start(), (e) => e === error, name);
      assert.equal(context(platform).closed, true, name);
      assert.equal(microphone.audio, null, name);
      assert.equal(microphone.generation, generation + 2, `${name}: the failure stopped the capture`);
      if (name !== "permission") assert.equal(stream.tracks[0].stopped, true, name);
    }
  });

  test("a superseded start whose stream request fails still rejects but leaves the newer capture alone", async () => {
    const { platform, microphone, delivered } = rig();
    const first = deferred();
    platform.grant = () => first.promise;
    const stale = microphone.start("old");
    await settle();
    platform.grant = () => Promise.resolve(new FakeStream());
    assert.equal(await microphone.start("new"), true);
    first.reject(new Error("device busy"));
    await assert.rejects(stale, { message: "device busy" });
    const audio = context(platform);
    assert.equal(audio.closed, false);
    audio.currentTime = 1;
    node(platform).post(frame(), 1);
    assert.deepEqual(delivered.map(([value]) => value.generation), ["new"]);
  });

  test("a track that ends by itself gives exactly one stop notice and then no frame", async () => {
    const { platform, microphone, delivered } = rig();
    const stream = new FakeStream(2);
    platform.grant = () => Promise.resolve(stream);
    await microphone.start();
    const worklet = node(platform);
    stream.tracks[0].end();
    stream.tracks[1].end();
    assert.deepEqual(delivered, [[{ stopped: true }]]);
    assert.equal(stream.tracks[1].stopped, true);
    worklet.post(frame(), 0);
    assert.equal(delivered.length, 1);
  });

  test("tracks stopped by stop() never give a notice; stop on an idle microphone moves only the counter", async () => {
    const { platform, microphone, delivered } = rig();
    microphone.stop();
    microphone.stop();
    assert.equal(microphone.generation, 2);
    assert.equal(platform.contexts.length, 0);
    const stream = new FakeStream();
    platform.grant = () => Promise.resolve(stream);
    await microphone.start();
    microphone.stop();
    stream.tracks[0].end();
    assert.deepEqual(delivered, []);
  });
});
