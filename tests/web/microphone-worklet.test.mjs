import { describe, test } from "node:test";
import assert from "node:assert/strict";

// The worklet scope: the processor base class with its port, the registry, and the context's
// rate and clock as globals that each test sets.
const registered = new Map();
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = {
      posted: [],
      postMessage(message, transfer) {
        this.posted.push({ message, transfer });
      },
    };
  }
};
globalThis.registerProcessor = (name, processor) => registered.set(name, processor);
await import("../../web/microphone-worklet.js");

// A processor at `rate`; `feed` hands it blocks of 128 input samples whose values are their
// index in the whole stream, so every output sample names the input sample it came from.
function processorAt(rate) {
  globalThis.sampleRate = rate;
  globalThis.currentTime = 0;
  const processor = new (registered.get("microphone-input"))();
  let next = 0;
  return {
    processor,
    posted: processor.port.posted,
    feed(blocks, { channels = 1 } = {}) {
      for (let b = 0; b < blocks; b += 1) {
        globalThis.currentTime = next / rate;
        const block = Float32Array.from({ length: 128 }, (_, i) => next + i);
        const input = Array.from({ length: channels }, (_, c) => (c === 0 ? block : block.map(() => -1)));
        assert.equal(processor.process([input], [[new Float32Array(128)]]), true);
        next += 128;
      }
    },
    gap() {
      globalThis.currentTime = next / rate;
      assert.equal(processor.process([[]], [[]]), true);
      next += 128;
    },
  };
}

describe("microphone worklet", () => {
  test("registers under its name", () => {
    assert.deepEqual([...registered.keys()], ["microphone-input"]);
  });

  const rates = [
    { rate: 48000, first: [2, 5, 8, 11, 14, 17], perFrame: 960 },
    { rate: 44100, first: [2, 5, 8, 11, 13, 16], perFrame: 882 },
    { rate: 16000, first: [0, 1, 2, 3, 4, 5], perFrame: 320 },
    { rate: 8000, first: [0, 1, 2, 3, 4, 5], perFrame: 320 },
  ];
  for (const { rate, first, perFrame } of rates) {
    test(`${rate} Hz: frames of 320 picked samples, stamped at their last input sample`, () => {
      const rig = processorAt(rate);
      rig.feed(Math.ceil((perFrame * 3) / 128) + 1);
      assert.ok(rig.posted.length >= 3);
      for (const [n, { message, transfer }] of rig.posted.slice(0, 3).entries()) {
        assert.equal(message.samples.length, 320);
        assert.deepEqual(transfer, [message.samples.buffer]);
        const last = message.samples[319];
        assert.equal(last, (n + 1) * perFrame - 1, `frame ${n} ends with input ${(n + 1) * perFrame - 1}`);
        assert.ok(Math.abs(message.at - (last + 1) / rate) < 1e-12, `at ${message.at}`);
        // Gaps between picked inputs are the rate's own pattern.
        const gaps = new Set(Array.from(message.samples.slice(1), (v, i) => v - message.samples[i]));
        assert.ok([...gaps].every((g) => g >= 1 && g <= Math.ceil(rate / 16000)), `gaps ${[...gaps]}`);
      }
      assert.deepEqual(Array.from(rig.posted[0].message.samples.slice(0, 6)), first);
      // A posted buffer is never written again: every frame has its own array.
      assert.notEqual(rig.posted[0].message.samples, rig.posted[1].message.samples);
    });
  }

  test("a block without input abandons the partial frame and restarts the pattern", () => {
    const rig = processorAt(48000);
    rig.feed(4);
    rig.gap();
    rig.feed(8);
    assert.equal(rig.posted.length, 1);
    const samples = Array.from(rig.posted[0].message.samples);
    // The stream resumed at input 640; the pattern starts again with its third sample.
    assert.deepEqual(samples.slice(0, 3), [642, 645, 648]);
  });

  test("a stereo stream gives its first channel only", () => {
    const rig = processorAt(16000);
    rig.feed(3, { channels: 2 });
    assert.ok(rig.posted[0].message.samples.every((v) => v >= 0));
  });
});
