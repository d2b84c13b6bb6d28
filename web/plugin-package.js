// plugin-package module.
export {};
