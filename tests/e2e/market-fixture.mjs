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
  const built = await buildMarket({ sources, out, privateKey, componentFiles: { "test.native/windows": componentFile } });
  return {
    dir: out,
    trust: trustList([privateKey]),
    releases: built.releases,
    envelope: built.envelope,
    // Signs another catalog (object or exact payload text) with this market's key.
    sign: (catalog) => signCatalog(catalog, privateKey),
    // Rewrites catalog.json with another catalog signed by this market's key.
    publish: (catalog) => writeFile(join(out, "catalog.json"), JSON.stringify(signCatalog(catalog, privateKey))),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}
