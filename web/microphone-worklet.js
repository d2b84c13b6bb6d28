// Audio worklet processor of the microphone.
