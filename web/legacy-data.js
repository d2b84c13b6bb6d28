// Values that an earlier version of the page kept under keys of their own, copied into the data
// of the plugin that owns them. The map is fixed here: nothing a plugin declares or asks for can
// extend it, so no plugin reaches another plugin's or the host's keys through it.
import { storageGet } from "./transport.js";

const LEGACY_KEYS = new Map([
  ["official.miner", ["vexa.miner.save"]],
  ["official.watch", ["vexa.watch.host.v1", "vexa.emby.base"]],
]);

// Copies into `values` every old value it lacks; true when it copied one. Writes nothing itself:
// the caller stores `values` when the answer is true. The old keys stay as they are.
export function migrateLegacyData(id, values) {
  const keys = LEGACY_KEYS.get(id);
  if (!keys) return false;
  let changed = false;
  for (const key of keys) {
    if (Object.hasOwn(values, key)) continue;
    const value = storageGet(key);
    if (value === null) continue;
    values[key] = value;
    changed = true;
  }
  return changed;
}
