// transport module.
export {};
