// Stand-ins for the web platform's capture and audio graph, driven by the test: a microphone
// stream whose tracks can end by themselves, an audio context whose clock and state the test
// sets, and the worklet node whose port the test feeds with frames as the processor would.

// A promise with its settle functions, for steps the test finishes when it wants.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeTrack extends EventTarget {
  stopped = false;

  stop() {
    this.stopped = true;
  }

  // The device went away: the platform ends the track without stop().
  end() {
    this.dispatchEvent(new Event("ended"));
  }
}

export class FakeStream {
  constructor(count = 1) {
    this.tracks = Array.from({ length: count }, () => new FakeTrack());
  }

  getTracks() {
    return [...this.tracks];
  }
}

class FakeNode {
  connections = [];
  disconnected = false;

  connect(target) {
    this.connections.push(target);
  }

  disconnect() {
    this.disconnected = true;
  }
}

// `steps` lets a test hold the module load and the resume: each is a function returning the
// promise to wait for (default: settled at once).
export function audioPlatform({ hidden = false, capture = true } = {}) {
  const platform = {
    contexts: [],
    nodes: [],
    requests: [],
    steps: { addModule: null, resume: null },
    // What the next getUserMedia gives: a function of the constraints returning a promise.
    grant: () => Promise.resolve(new FakeStream()),
    now: 1000,
  };
  class AudioContext {
    state = "suspended";
    currentTime = 0;
    closed = false;
    resumes = 0;
    destination = new FakeNode();
    modules = [];

    constructor(...options) {
      this.options = options;
      platform.contexts.push(this);
      const context = this;
      this.audioWorklet = {
        addModule(url) {
          context.modules.push(url);
          return platform.steps.addModule?.() ?? Promise.resolve();
        },
      };
    }

    resume() {
      this.resumes += 1;
      if (this.closed) return Promise.reject(new Error("InvalidStateError"));
      const step = platform.steps.resume?.(this.resumes) ?? Promise.resolve();
      return step.then(() => {
        if (!this.closed) this.state = "running";
      });
    }

    close() {
      this.closed = true;
      this.state = "closed";
      return Promise.resolve();
    }

    createMediaStreamSource(stream) {
      const source = new FakeNode();
      source.stream = stream;
      this.source = source;
      return source;
    }
  }
  class AudioWorkletNode extends FakeNode {
    constructor(context, name) {
      super();
      this.context = context;
      this.name = name;
      this.port = { onmessage: null };
      platform.nodes.push(this);
    }

    // A frame from the processor: `at` seconds of context time.
    post(samples, at) {
      this.port.onmessage?.({ data: { samples, at } });
    }
  }
  platform.window = {
    AudioContext,
    AudioWorkletNode,
    document: { hidden },
    navigator: {
      mediaDevices: capture
        ? {
            getUserMedia(constraints) {
              platform.requests.push(constraints);
              return platform.grant(constraints);
            },
          }
        : {},
    },
    performance: { timeOrigin: 5000, now: () => platform.now },
  };
  return platform;
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));
