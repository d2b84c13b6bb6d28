// plugin-runtime module.
export {};
