// Microphone capture for plugins: the page owns the audio context, the stream and the graph, and
// hands 16000 Hz frames of 320 samples to one delivery function. Every asynchronous step compares
// the generation it started under, so a stop or a newer start makes a late continuation harmless.
const CAPTURE_UNAVAILABLE = "开麦需要 HTTPS、麦克风权限及前台页面";
const WORKLET_MODULE = "./microphone-worklet.js";
const PROCESSOR = "microphone-input";
// Frames older than this, or stamped this far ahead of the context's clock, are dropped (seconds).
const MAX_AGE = 0.2;
const MIN_AGE = -0.1;

// The page's window, looked up at use so tests can stand a fake in for it.
const pageWindow = () => globalThis.window ?? globalThis;

const stopTracks = (stream) => {
  for (const track of stream.getTracks()) track.stop();
};

export class Microphone {
  constructor(deliver) {
    this.deliver = deliver;
    this.generation = 0;
    this.audio = null;
    this.media = null;
    this.source = null;
    this.node = null;
  }

  // True when capture runs at the end, false when a stop or a newer start superseded it. Only an
  // absent token defaults to 0; any other value, null included, comes back in every frame.
  async start(...given) {
    const token = given.length === 0 ? 0 : given[0];
    this.stop();
    const generation = this.generation;
    const current = () => generation === this.generation;
    const win = pageWindow();
    const devices = win.navigator?.mediaDevices;
    if (win.document?.hidden || typeof devices?.getUserMedia !== "function") throw new Error(CAPTURE_UNAVAILABLE);
    const audio = new win.AudioContext();
    this.audio = audio;
    audio.resume().catch(() => {});
    let stream = null;
    try {
      stream = await devices.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
        video: false,
      });
      if (!current()) {
        stopTracks(stream);
        return false;
      }
      this.media = stream;
      await audio.audioWorklet.addModule(WORKLET_MODULE);
      // The stop that moved the counter has already released the stream and the context.
      if (!current()) return false;
      this.node = new win.AudioWorkletNode(audio, PROCESSOR);
      this.source = audio.createMediaStreamSource(stream);
      this.source.connect(this.node);
      this.node.connect(audio.destination);
      this.node.port.onmessage = (event) => this.#frame(generation, token, audio, event.data);
      for (const track of stream.getTracks()) track.addEventListener("ended", () => this.#ended(generation));
      await audio.resume();
      return current();
    } catch (error) {
      if (current()) this.stop();
      else if (stream) stopTracks(stream);
      throw error;
    }
  }

  stop() {
    this.generation += 1;
    if (this.media) stopTracks(this.media);
    this.source?.disconnect();
    this.node?.disconnect();
    if (this.audio) {
      try {
        this.audio.close().catch(() => {});
      } catch {
        // a context that cannot close is released all the same
      }
    }
    this.media = null;
    this.source = null;
    this.node = null;
    this.audio = null;
  }

  #frame(generation, token, audio, { samples, at }) {
    const age = audio.currentTime - at;
    if (generation !== this.generation || audio.state !== "running" || !(age < MAX_AGE && age > MIN_AGE)) return;
    const { performance } = pageWindow();
    const capturedAt = performance.timeOrigin + performance.now() - Math.max(0, age) * 1000;
    this.deliver({ samples, at, generation: token, capturedAt }, [samples.buffer]);
  }

  // A track ended by itself (device gone). The stop raises the counter before it stops the other
  // tracks, so their own ends find a stale generation and one capture gives one notice.
  #ended(generation) {
    if (generation !== this.generation) return;
    this.stop();
    this.deliver({ stopped: true });
  }
}
