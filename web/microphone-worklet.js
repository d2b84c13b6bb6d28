// Audio worklet of the microphone, on the audio rendering thread: picks 16000 Hz frames of 320
// samples out of the context's own sample stream, one input sample per output sample, and posts
// each frame with its buffer transferred. `sampleRate` and `currentTime` are the worklet scope's.
const TARGET_RATE = 16000;
const FRAME_SAMPLES = 320;

class MicrophoneInput extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frame = new Float32Array(FRAME_SAMPLES);
    this.offset = 0;
    this.phase = 0;
  }

  process(inputs) {
    const channel = inputs[0]?.[0];
    if (!channel) {
      // No input in this block: the partly filled frame is abandoned and the pattern restarts.
      this.offset = 0;
      this.phase = 0;
      return true;
    }
    for (let i = 0; i < channel.length; i += 1) {
      this.phase += TARGET_RATE;
      if (this.phase >= sampleRate) {
        this.phase -= sampleRate;
        this.frame[this.offset] = channel[i];
        this.offset += 1;
      }
      if (this.offset === FRAME_SAMPLES) {
        this.port.postMessage({ samples: this.frame, at: currentTime + (i + 1) / sampleRate }, [this.frame.buffer]);
        this.frame = new Float32Array(FRAME_SAMPLES);
        this.offset = 0;
      }
    }
    return true;
  }
}

registerProcessor("microphone-input", MicrophoneInput);
