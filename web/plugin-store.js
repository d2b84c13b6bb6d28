// plugin-store module.
export {};
