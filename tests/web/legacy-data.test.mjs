import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { fakeWindow } from "./fakes.mjs";

const { migrateLegacyData } = await import("../../web/legacy-data.js");

// A window whose storage holds `entries` (raw texts) and counts the keys read.
function storageWith(entries) {
  const win = fakeWindow({ storage: entries });
  const read = [];
  const getItem = win.localStorage.getItem.bind(win.localStorage);
  win.localStorage.getItem = (key) => {
    read.push(key);
    return getItem(key);
  };
  globalThis.window = win;
  return { storage: win.localStorage, read };
}

const ALL_OLD = { "vexa.miner.save": '{"depth":7}', "vexa.watch.host.v1": '"http://media.lan"', "vexa.emby.base": "[1,2]" };

describe("legacy data", () => {
  const cases = [
    { name: "an id outside the map reads nothing", id: "official.other", storage: ALL_OLD, values: {}, changed: false, after: {}, reads: [] },
    { name: "a map-looking id reads nothing", id: "__proto__", storage: ALL_OLD, values: {}, changed: false, after: {}, reads: [] },
    { name: "the miner's save is copied", id: "official.miner", storage: ALL_OLD, values: { own: 1 }, changed: true, after: { own: 1, "vexa.miner.save": { depth: 7 } } },
    { name: "both watch keys are copied in map order", id: "official.watch", storage: ALL_OLD, values: {}, changed: true, after: { "vexa.watch.host.v1": "http://media.lan", "vexa.emby.base": [1, 2] } },
    { name: "a value the plugin holds wins, even null", id: "official.miner", storage: ALL_OLD, values: { "vexa.miner.save": null }, changed: false, after: { "vexa.miner.save": null } },
    { name: "stored null is not copied", id: "official.miner", storage: { "vexa.miner.save": "null" }, values: {}, changed: false, after: {} },
    { name: "an empty text is not copied", id: "official.miner", storage: { "vexa.miner.save": "" }, values: {}, changed: false, after: {} },
    { name: "text that is not JSON is not copied", id: "official.miner", storage: { "vexa.miner.save": "{depth" }, values: {}, changed: false, after: {} },
    { name: "a missing key is not copied", id: "official.miner", storage: {}, values: {}, changed: false, after: {} },
    { name: "0 is copied", id: "official.miner", storage: { "vexa.miner.save": "0" }, values: {}, changed: true, after: { "vexa.miner.save": 0 } },
    { name: "false is copied", id: "official.miner", storage: { "vexa.miner.save": "false" }, values: {}, changed: true, after: { "vexa.miner.save": false } },
    { name: "an empty JSON string is copied", id: "official.miner", storage: { "vexa.miner.save": '""' }, values: {}, changed: true, after: { "vexa.miner.save": "" } },
    { name: "watch keys are handled each by itself", id: "official.watch", storage: { "vexa.emby.base": '"http://emby"' }, values: {}, changed: true, after: { "vexa.emby.base": "http://emby" } },
    { name: "a watch key already held leaves the other to be copied", id: "official.watch", storage: ALL_OLD, values: { "vexa.watch.host.v1": "mine" }, changed: true, after: { "vexa.watch.host.v1": "mine", "vexa.emby.base": [1, 2] } },
  ];
  for (const { name, id, storage, values, changed, after, reads } of cases) {
    test(name, () => {
      const { storage: stored, read } = storageWith(storage);
      assert.equal(migrateLegacyData(id, values), changed);
      assert.deepEqual(values, after);
      if (reads) assert.deepEqual(read, reads);
      // The old keys are never removed or changed, and nothing is written.
      assert.deepEqual(Object.fromEntries(stored.items), storage);
    });
  }

  test("a second open copies nothing; a key the plugin dropped is filled again", () => {
    storageWith(ALL_OLD);
    const values = {};
    assert.equal(migrateLegacyData("official.miner", values), true);
    assert.equal(migrateLegacyData("official.miner", values), false);
    delete values["vexa.miner.save"];
    assert.equal(migrateLegacyData("official.miner", values), true);
    assert.deepEqual(values, { "vexa.miner.save": { depth: 7 } });
  });
});
