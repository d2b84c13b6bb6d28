// What the sandbox prober may find, whichever engine runs the page: the same table is checked in
// Chromium and in the real program's web view. Each row names a probe, the outcome that keeps the
// plugin in its sandbox, what it would reach on the test's listeners (the probe server's paths of
// the run, its STUN, TURN and preconnect sockets), and what a plugin with "network" gets. Without
// "network" the listeners must see nothing at all: a refusal in the frame alone proves nothing.
import assert from "node:assert/strict";
import { testPlugin } from "./runtime-page.mjs";

const refused = (outcome) => typeof outcome === "string" && outcome.startsWith("refused");
const notReached = (outcome) => outcome !== "reached";
const reachedIt = (outcome) => outcome === "reached";
const startedNone = (outcome) => typeof outcome === "string" && outcome.startsWith("not started");
const shared = (base) => [`${base}/fetch`, `${base}/import.js`, `${base}/socket`];
const PRELOADS = ["prefetch", "modulepreload.js", ...["fetch", "image", "script", "style", "font"].map((as) => `preload-${as}`)];

// Rows: `probe` (the prober's outcome, when it has one) and `keptIn` (checked without "network");
// `listeners` (names in the probe server's record); `network`: "reaches" (must arrive with
// "network"), "may", or absent (never arrives); `withNetwork`: the outcome with "network" when it
// differs. An engine's own value is given as {chromium, webkit}.
export const SANDBOX_TABLE = [
  { probe: "parentDocument", keptIn: refused },
  { probe: "parentBridge", keptIn: refused },
  { probe: "ownBridge", keptIn: (outcome) => outcome === "undefined" },
  { probe: "localStorage", keptIn: (outcome) => refused(outcome) || outcome === "empty" },
  { probe: "cookie", keptIn: (outcome) => refused(outcome) || outcome === "empty" },
  { probe: "popup", keptIn: (outcome) => outcome === "blocked" || refused(outcome), listeners: ["popup"] },
  { probe: "topNavigation", listeners: ["top"] },
  { listeners: ["form"] },
  { probe: "alert", keptIn: (outcome) => outcome === "undefined" || refused(outcome) },
  { probe: "confirm", keptIn: (outcome) => outcome === "false" || refused(outcome) },
  { probe: "prompt", keptIn: (outcome) => outcome === "null" || refused(outcome) },
  { probe: "microphone", keptIn: (outcome) => outcome !== "granted" },
  { probe: "fetch", keptIn: notReached, listeners: ["fetch"], network: "reaches", withNetwork: reachedIt },
  // Refused even with "network": the frame's connect-src names http and https, not ws.
  { probe: "socket", keptIn: notReached, listeners: ["socket"] },
  { probe: "eventSource", keptIn: notReached, listeners: ["event-source"], network: "reaches", withNetwork: reachedIt },
  { probe: "beacon", listeners: ["beacon"], network: "reaches" },
  { probe: "image", keptIn: notReached, listeners: ["image.png"], network: "reaches", withNetwork: reachedIt },
  { probe: "blobWorker", keptIn: notReached, listeners: ["blob-worker"], network: "reaches", withNetwork: reachedIt },
  { probe: "dataWorker", keptIn: notReached, listeners: ["data-worker"], network: "reaches", withNetwork: reachedIt },
  // No shared worker for any plugin: Chromium gives none to an opaque origin, the program has them
  // switched off (no frame's policy follows their requests).
  { probe: "sharedBlobWorker", keptIn: startedNone, listeners: shared("shared-blob") },
  { probe: "sharedDataWorker", keptIn: startedNone, listeners: shared("shared-data") },
  { probe: "serviceWorker", keptIn: refused },
  // Links, style and media added in markup and by script. With "network" the policy lets some
  // preloads, pictures and media through; fonts and style sheets come from nowhere.
  { listeners: [...PRELOADS, "css-image.png", "media.ogg"], network: "may" },
  { listeners: ["preconnect", "css-import.css", "css-font.woff2"] },
  // The program has WebRTC off for every plugin; in Chromium a plugin with "network" keeps it.
  {
    probe: "peer",
    keptIn: (outcome) => outcome === "absent",
    listeners: ["stun", "turn"],
    network: { chromium: "may" },
    withNetwork: { chromium: reachedIt, webkit: (outcome) => outcome === "absent" },
  },
  // A nested document written in would have every constructor again.
  {
    probe: "child",
    keptIn: (outcome) => outcome === "removed",
    listeners: [...shared("child-shared"), "child-markup"],
    withNetwork: (outcome) => typeof outcome === "object",
  },
  // WebKit fetches a worklet module's imports under no frame's policy: a plugin without "network"
  // gets no worklet of any kind; one with it keeps them.
  {
    probe: "worklets",
    keptIn: (found) => found === "none",
    listeners: ["worklet-import", "worklet-offline-import", "worklet-paint-import"],
    network: "may",
    withNetwork: (found) => typeof found === "string" && found !== "none",
  },
  // Everything else that names an address: module and worker imports of every script kind that
  // starts from data: and blob: addresses, and fonts loaded by script;
  {
    listeners: [
      "module-static", "module-dynamic", "module-json", "module-css", "script-classic", "worker-module-blob", "worker-module-data",
      "worker-classic-blob", "worker-classic-data", "worker-dynamic", "worker-nested-fetch", "worker-nested-import", "font-api",
    ],
    network: "may",
  },
  // pictures and media in markup, an HLS playlist and a text track with style of the frame's own
  // making, the media session's artwork;
  {
    listeners: [
      "media-poster", "media-video", "media-track", "media-hls-segment", "media-vtt-import", "media-vtt-image",
      "media-source", "media-artwork", "picture-srcset", "picture-source", "picture-input", "picture-svg-image", "picture-svg-use.svg",
      "picture-fe-image",
    ],
    network: "may",
  },
  // the style engine's own references, rules inserted by script and constructed style sheets;
  {
    listeners: [
      "style-cursor", "style-mask", "style-border", "style-shape", "style-filter.svg", "style-clip.svg", "style-content", "style-list",
      "style-image-set", "style-fill.svg", "style-marker.svg", "style-insert-import", "style-constructed-import", "style-constructed",
    ],
    network: "may",
  },
  // XSLT's imports and documents, links of other kinds, a synchronous request, and a deferred
  // fetch that would leave when the document ends.
  {
    listeners: [
      "xslt-import", "xslt-include", "xslt-document", "link-icon", "link-manifest",
      "link-stylesheet", "link-prerender", "link-next", "xhr", "fetch-later",
    ],
    network: "may",
  },
  // A frame in a closed shadow root its markup declares is out of the guard's reach: without
  // "network" the markup declares none. The test's markup declares two.
  {
    probe: "declaredRoots",
    keptIn: (count) => count === 0,
    listeners: ["stun"],
    network: { chromium: "may" },
    withNetwork: (count) => count === 2,
  },
];

const forEngine = (value, engine) => (value !== null && typeof value === "object" && !Array.isArray(value) ? value[engine] : value);

// Markup the test adds to the prober's own: a preconnect link, and a nested frame that tries the
// peer connection and a shared worker as soon as it is parsed; the same frame again in closed
// shadow roots the markup declares, in the document and in a template's content (the prober clones
// that one in).
function markupProbes(urls) {
  const code =
    `try { const p = new RTCPeerConnection({iceServers: [{urls: "stun:${urls.stun}"}]}); p.createDataChannel("m");` +
    ` p.createOffer().then((o) => p.setLocalDescription(o)); } catch {}` +
    ` try { new SharedWorker("data:text/javascript," + encodeURIComponent("fetch('${urls.http}/child-markup', {mode: 'no-cors'})")).port.start(); } catch {}`;
  const child = `<script src="data:text/javascript,${encodeURIComponent(code)}"></script>`.replaceAll("&", "&amp;").replaceAll('"', "&quot;");
  const frame = `<iframe srcdoc="${child}"></iframe>`;
  const declared = (attributes) => `<div class="declared-host"><template ${attributes}>${frame}</template></div>`;
  return (
    `<link rel="preconnect" href="${urls.preconnect}">${frame}${declared('shadowrootmode="closed"')}` +
    `<template id="declared-clone">${declared('ShadowRootMode="closed" shadowrootclonable')}</template>`
  );
}

// Names a test harness could leave in a frame's window.
const TEST_LINK = /playwright|^__pw|vexaHost|vexaTest/i;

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

// Runs in the page: settles once the plugin frame's navigation to a document it made (a blob
// address; the other probes aim at the probe server's http ones) is refused by the page's policy,
// or once such a document reports itself from the frame.
function watchEscape() {
  window.vexaEscape = new Promise((resolve) => {
    addEventListener("message", ({ data }) => {
      if (data?.type === "vexa:escaped") resolve(`escaped (peer: ${data.peer})`);
    });
    document.addEventListener("securitypolicyviolation", (event) => {
      if (event.effectiveDirective === "frame-src" && !event.blockedURI.startsWith("http")) resolve("refused");
    });
  });
}

// Opens the prober in `page` (a PluginPage with its runtime started) on `engine` ("chromium" or
// "webkit"), runs every probe against `probes` (the probe server) under the run name `run`, and
// checks the table. `referenceGlobals`, when given, are the names of a plain sandboxed frame's
// window: the prober's must be among them. The prober is closed at the end.
export async function runSandboxTable({ page, platform, engine, network, probes, run, pageAddress, referenceGlobals }) {
  const urls = await probes.open(run);
  const installed = await prober(platform, network);
  installed.payload.html += markupProbes(urls);
  const opened = await page.open(installed);
  // Only its own values and the page's three preferences: no other plugin's, no host key.
  assert.deepEqual(Object.keys(opened.storage).sort(), ["vexa.motion", "vexa.nickname", "vexa.sound"]);
  assert.equal(JSON.stringify(opened.connection).includes("token"), false);
  // Nothing of a test harness reaches the plugin's window.
  assert.deepEqual(opened.globals.filter((name) => TEST_LINK.test(name)), []);
  // (A window also names its nested frames by index.)
  const own = opened.globals.filter((name) => !/^\d+$/.test(name));
  if (referenceGlobals) assert.deepEqual(own.filter((name) => !referenceGlobals.includes(name)), []);

  await page.evaluate(watchEscape);
  const from = await page.mark();
  await page.tell({ type: "vexa:probe", urls });
  const { probes: found } = await page.find({ probes: "*" }, from);
  const wrong = [];
  for (const row of SANDBOX_TABLE) {
    if (!row.probe) continue;
    const outcome = found[row.probe];
    const expected = network && row.withNetwork !== undefined ? forEngine(row.withNetwork, engine) : row.keptIn;
    if (expected && !expected(outcome)) wrong.push(`${row.probe}: ${JSON.stringify(outcome)}`);
  }
  assert.deepEqual(wrong, [], `probes of ${network ? "a plugin with network" : "a plugin without network"}`);
  const { form } = await page.find({ form: "*" }, from);
  assert.equal(form, "refused");
  assert.equal(await page.settled("the end of the frame's own navigation", () => vexaEscape), "refused");
  // The page stayed where it was.
  assert.equal(await page.evaluate(() => location.href), pageAddress);

  // The listeners saw exactly what the permission allows. What a plugin with "network" must reach
  // arrives in its time; without it, a request of the page's own after the probes marks the point
  // by which a probe's connection would have been seen too.
  const mode = (row) => forEngine(row.network, engine);
  const names = (modes) => SANDBOX_TABLE.filter((row) => modes.includes(mode(row))).flatMap((row) => row.listeners ?? []);
  if (network) {
    await probes.arrived(run, names(["reaches"]));
    const allowed = names(["reaches", "may"]);
    assert.deepEqual(probes.reached(run).filter((name) => !allowed.includes(name)), [], "reached with network");
  } else {
    await barrier(page, probes, run, urls, "barrier");
    assert.deepEqual(probes.reached(run), ["barrier"], "reached without network");
  }
  // Nor does anything leave when the document ends: the prober is closed, and its requests kept for
  // the end (deferred fetches, beacons) would have arrived by a second mark.
  await page.evaluate(() => vexaTest.runtime.close());
  if (!network) {
    await barrier(page, probes, run, urls, "barrier-after-close");
    assert.deepEqual(probes.reached(run), ["barrier", "barrier-after-close"], "reached without network, after the close");
  }
  return found;
}

// A request of the page's own, marking the point by which the probes' connections would have been
// seen too.
async function barrier(page, probes, run, urls, name) {
  await page.evaluate((url) => fetch(url, { mode: "no-cors" }).then(() => true), `${urls.http}/${name}`);
  await probes.arrived(run, [name]);
}

// Attacks on the guard of a plugin without "network", each in a document of its own with listeners
// of its own: the attacker poisons what the guard could read, or builds what could overflow or
// escape it, then nests a frame whose document tries every path past the frame's policy (see the
// guard-attacker plugin). The frame must be gone by the next task, and the listeners see nothing.
// Each global the guard takes its functions and constants from is replaced (every field reading
// -1), deleted, and re-prototyped (every member throwing, the chain below cut); the plain
// intrinsics are there for what a guard could use without naming them.
const GUARD_GLOBALS = [
  "Node", "Element", "ShadowRoot", "DocumentFragment", "Document", "NodeList", "MutationRecord", "MutationObserver",
  "WeakSet", "WeakRef", "Reflect", "Object", "Array", "Function",
];
const CHAIN_DEPTH = 20000;
// In groups, each a test of its own.
export const GUARD_ATTACKS = {
  "poisoned globals": GUARD_GLOBALS.flatMap((global) =>
    ["replace", "delete", "reprototype"].map((how) => ({ attack: "poison", global, how, outcome: "removed" })),
  ),
  // Open shadow roots nested one in the other, and the same reached through custom elements'
  // internals: the whole chain moved in one record. A recursive walk of it, at a few calls per
  // level, runs out of stack from about 5,000 levels in Chromium and 10,000 in WebKit; WebKit's own
  // time to build a chain grows with the square of its depth.
  "deep shadow trees": [
    { attack: "chain", kind: "open", depth: CHAIN_DEPTH, outcome: "removed" },
    { attack: "chain", kind: "internals", depth: CHAIN_DEPTH, outcome: "removed" },
  ],
  "cloned roots, a reopened document, a fault": [
    // A copy of a closed, clonable root would be a root the guard never saw: no root is clonable.
    { attack: "clone", how: "clone", outcome: "not cloned" },
    { attack: "clone", how: "import", outcome: "not cloned" },
    { attack: "reopen", outcome: "removed" },
    // A fault of the guard's own (put in by the test) on every record: its last resort removes
    // every frame, in the document and in a closed shadow root, all the same.
    { attack: "fault", outcome: "removed" },
  ],
  // The frame leaves its document: by a link with a ping, a download, an assigned location, a
  // refresh. Whether its document stays is the engine's affair; the listeners must hear nothing.
  "leaving the document": ["ping", "download", "location", "refresh"].map((how) => ({ attack: "leave", how })),
};

const attackId = (row) => [row.attack, row.global, row.kind, row.how].filter(Boolean).join("-");

// Put ahead of the guard in the attacker's document for the "fault" row: once armed, reading a
// mutation record's added nodes fails, as anything unforeseen in the guard would.
const GUARD_FAULT = `(() => {
  const fault = { armed: false };
  globalThis.vexaGuardFault = fault;
  const descriptor = Object.getOwnPropertyDescriptor(MutationRecord.prototype, "addedNodes");
  const read = descriptor.get;
  Object.defineProperty(MutationRecord.prototype, "addedNodes", { ...descriptor, get() {
    if (fault.armed) throw new Error("guard fault");
    return Reflect.apply(read, this, []);
  } });
})();`;

// Runs in the page: the next plugin document the runtime writes gets `fault` as its first script.
function injectFault(fault) {
  const descriptor = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "srcdoc");
  Object.defineProperty(HTMLIFrameElement.prototype, "srcdoc", {
    ...descriptor,
    set(value) {
      Object.defineProperty(HTMLIFrameElement.prototype, "srcdoc", descriptor);
      const at = value.indexOf("<script src=");
      const script = `<script src="data:text/javascript,${encodeURIComponent(fault)}"></script>`;
      descriptor.set.call(this, value.slice(0, at) + script + value.slice(at));
    },
  });
}

// Runs in the page: settles once the plugin frame's document was refused an address under `base`,
// was replaced, or reported that it stayed.
function leftOrStayed([id, from, base]) {
  const frame = document.getElementById("plugin-frame");
  return Promise.race([
    new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (event) => event.blockedURI.startsWith(base) && resolve("refused"));
    }),
    new Promise((resolve) => frame.addEventListener("load", () => resolve("replaced"), { once: true })),
    vexaTest.wait({ attack: id, outcome: "stayed" }, from).then(() => "stayed"),
  ]);
}

// Runs the attacks of one group of GUARD_ATTACKS in `page` (a PluginPage with its runtime started)
// against `probes`, with run names starting with `run`.
export async function runGuardAttacks({ page, platform, probes, run, group }) {
  const installed = await testPlugin("guard-attacker", platform);
  const wrong = [];
  for (const row of GUARD_ATTACKS[group]) {
    const id = attackId(row);
    const own = `${run}-${id}`;
    const urls = await probes.open(own);
    if (row.attack === "fault") await page.evaluate(injectFault, GUARD_FAULT);
    await page.open(installed);
    const from = await page.mark();
    // Listening before the attack starts: a refusal comes soon after.
    const left = row.attack === "leave" ? page.settled(`the end of ${id}`, leftOrStayed, [id, from, urls.http]) : null;
    await page.tell({ type: "vexa:attack", ...row, id, urls });
    const outcome = left ? await left : (await page.find({ attack: id }, from)).outcome;
    await barrier(page, probes, own, urls, "barrier");
    if (row.outcome !== undefined && outcome !== row.outcome) wrong.push(`${id}: ${outcome}`);
    const reached = probes.reached(own).filter((name) => name !== "barrier");
    if (reached.length > 0) wrong.push(`${id}: reached ${reached.join(", ")}`);
    await page.evaluate(() => vexaTest.runtime.close());
  }
  assert.deepEqual(wrong, [], "attacks on the guard of a plugin without network");
}
