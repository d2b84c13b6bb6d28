// legacy-data module.
export {};
