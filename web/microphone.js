// microphone module.
export {};
