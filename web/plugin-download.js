// plugin-download module.
export {};
