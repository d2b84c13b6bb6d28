// A signed test market made for one run: a key pair that exists only in this process, and a market
// folder built by the market tool from the test plugins (a stand-in file for the native component
// unless a real one is given). Pages are given `trust` in place of the project's trust list.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { buildMarket, signCatalog } from "../../tools/market/lib/build.mjs";
import { makeKeyPair, trustList } from "../../tools/market/lib/keys.mjs";

const PLUGINS = resolve(dirname(fileURLToPath(import.meta.url)), "../plugins");
export const TEST_PLUGINS = Object.freeze(["web-only", "network", "native"].map((name) => join(PLUGINS, name)));

export async function makeTestMarket({ sources = TEST_PLUGINS, component = null } = {}) {
  const dir = await mkdtemp(join(tmpdir(), "test-market-"));
  const { privateKey } = makeKeyPair();
  let componentFile = component;
  if (!componentFile) {
    componentFile = join(dir, "stand-in-component");
    await writeFile(componentFile, "a stand-in for the native component\n");
  }
  const out = join(dir, "market");
  const componentFiles = { "test.native/windows": componentFile };
  const built = await buildMarket({ sources, out, privateKey, componentFiles });
  return {
    dir: out,
    trust: trustList([privateKey]),
    releases: built.releases,
    envelope: built.envelope,
    // Signs another catalog (object or exact payload text) with this market's key.
    sign: (catalog) => signCatalog(catalog, privateKey),
    // Rewrites catalog.json with another catalog signed by this market's key.
    publish: (catalog) => writeFile(join(out, "catalog.json"), JSON.stringify(signCatalog(catalog, privateKey))),
    // Builds the market again from other sources into the same folder; the catalog is written last.
    rebuild: (others) => buildMarket({ sources: others, out, privateKey, componentFiles }),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

// The smallest valid release of plugin number `n` ("bulk.p" + n) with a web target, for catalogs of
// many releases; `manifest` adds or replaces fields of its manifest.
export function smallRelease(n, manifest = {}) {
  const id = `bulk.p${n}`;
  const hash = n.toString(16).padStart(64, "0");
  return {
    id,
    version: "1.0.0",
    release: hash,
    manifest: {
      schemaVersion: 1, id, key: "k", name: "N", version: "1.0.0", hostApi: 1, protocol: "p",
      roomFeature: "0".repeat(32), room: { minMembers: 1, maxMembers: 2 }, targets: { web: { entry: "main.js" } },
      permissions: [], description: "",
      ...manifest,
    },
    artifacts: { web: { path: `${id}/1.0.0/web-${hash}.json`, sha256: hash, size: 1 } },
  };
}
