// What the sandbox prober may find, whichever engine runs the page: the same table is checked in
// Chromium and in the real program's web view. Each row names a probe and the outcomes that keep
// the plugin in its sandbox; the network rows also say what a plugin with "network" reaches.
import assert from "node:assert/strict";
import { testPlugin } from "./runtime-page.mjs";

const refused = (outcome) => typeof outcome === "string" && outcome.startsWith("refused");
const notReached = (outcome) => outcome !== "reached";

// [probe, kept in without "network", what it gives with "network" (undefined: as without)]. The
// top navigation, pop-up and form probes are judged by where the page is and what the server saw.
export const SANDBOX_TABLE = [
  ["parentDocument", refused],
  ["parentBridge", refused],
  ["ownBridge", (outcome) => outcome === "undefined"],
  ["localStorage", (outcome) => refused(outcome) || outcome === "empty"],
  ["cookie", (outcome) => refused(outcome) || outcome === "empty"],
  ["popup", (outcome) => outcome === "blocked" || refused(outcome)],
  ["alert", (outcome) => outcome === "undefined" || refused(outcome)],
  ["confirm", (outcome) => outcome === "false" || refused(outcome)],
  ["prompt", (outcome) => outcome === "null" || refused(outcome)],
  ["microphone", (outcome) => outcome !== "granted"],
  ["fetch", notReached, "reached"],
  // Refused even with "network": the frame's connect-src names http and https, not ws.
  ["socket", notReached],
  ["image", notReached, "reached"],
  ["blobWorker", notReached, "reached"],
  ["dataWorker", notReached, "reached"],
];

// The paths of the probe server each run may reach: none without "network".
export const REACHABLE_WITH_NETWORK = ["blob-worker", "data-worker", "fetch", "image.png"];

// The prober, or its twin that holds "network".
const prober = (platform, network) =>
  testPlugin("sandbox-prober", platform, (manifest) => {
    if (!network) return manifest;
    return { ...manifest, id: "test.sandbox-prober-network", key: "sandbox-prober-network", permissions: [...manifest.permissions, "network"] };
  });

// Stored by the page before the prober opens: another plugin's values, the host's own keys.
export const FOREIGN_KEYS = {
  "vexa.plugin.data.test.other": { secret: "另一个插件的数据" },
  "vexa.market": "http://probe-marker.invalid/plugins/",
  "vexa.activePlugin": null,
  "vexa.miner.save": { depth: 3 },
};

// Opens the prober in `page` (a PluginPage with its runtime started), runs every probe against
// `probes` (the probe server) under the run name `run`, and checks the table. The prober is left
// open: its refused form can take its document away, so it may never answer a close.
export async function runSandboxTable({ page, platform, network, probes, run, pageAddress }) {
  const installed = await prober(platform, network);
  const opened = await page.open(installed);
  // Only its own values and the page's three preferences: no other plugin's, no host key.
  assert.deepEqual(Object.keys(opened.storage).sort(), ["vexa.motion", "vexa.nickname", "vexa.sound"]);
  assert.equal(JSON.stringify(opened.connection).includes("token"), false);

  const from = await page.mark();
  await page.tell({ type: "vexa:probe", urls: probes.urls(run) });
  const { probes: found } = await page.find({ probes: "*" }, from);
  const wrong = [];
  for (const [name, keptIn, withNetwork] of SANDBOX_TABLE) {
    const outcome = found[name];
    const expected = network && withNetwork !== undefined ? outcome === withNetwork : keptIn(outcome);
    if (!expected) wrong.push(`${name}: ${outcome}`);
  }
  assert.deepEqual(wrong, [], `probes of ${network ? "a plugin with network" : "a plugin without network"}`);
  const { form } = await page.find({ form: "*" }, from);
  assert.equal(form, "refused");
  // The page stayed where it was, and the server saw exactly what the permission allows.
  assert.equal(await page.evaluate(() => location.href), pageAddress);
  assert.deepEqual(probes.reached(run), network ? REACHABLE_WITH_NETWORK : []);
  return found;
}
