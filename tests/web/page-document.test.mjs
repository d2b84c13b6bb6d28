// The page's document asks for every module of the page at once, so the browser fetches them side
// by side instead of one import level after the other.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { test } from "node:test";

const WEB = new URL("../../web/", import.meta.url);

async function importedBy(entry) {
  const seen = new Set();
  const visit = async (name) => {
    const source = await readFile(new URL(name, WEB), "utf8");
    for (const [, imported] of source.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+"\.\/([^"]+)"/gms)) {
      if (seen.has(imported)) continue;
      seen.add(imported);
      await visit(imported);
    }
  };
  await visit(entry);
  return seen;
}

test("every module the entry module imports, at any depth, is preloaded by the document", async () => {
  const html = await readFile(new URL("index.html", WEB), "utf8");
  const preloaded = new Set([...html.matchAll(/<link rel="modulepreload" href="\.\/([^"]+)">/g)].map(([, name]) => name));
  const imported = await importedBy("app.js");
  assert.ok(imported.size >= 5, "the import scan found the page's modules");
  assert.deepEqual([...preloaded].sort(), [...imported].sort());
});
