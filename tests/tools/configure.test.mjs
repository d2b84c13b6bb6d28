// Configuring a build as a user does from a fresh clone, without the shared test material beside
// it: nothing is said about test data there (the tests that read it say so when they skip), and
// the demo's page, the first thing a newcomer's run builds, is made without a warning either.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import test from "node:test";
import { promisify } from "node:util";

const run = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");

test("a fresh configure without the shared test material, and the demo page's market address, print no warning", { timeout: 5 * 60 * 1000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), "vexa-configure-"));
  const build = join(work, "build");
  try {
    const { stderr } = await run("cmake", ["-S", ROOT, "-B", build, "-G", "Ninja", `-DVEXA_SHARED_DIR=${join(work, "no-shared")}`]);
    assert.doesNotMatch(stderr, /warning/i, stderr);
    // The demo page's store script with the demo market's address, as the demo build makes it.
    const store = "tests/program/vexa_demo_page/plugin-store.js";
    const built = await run("ninja", ["-C", build, "-v", store]);
    assert.doesNotMatch(built.stdout + built.stderr, /warning/i, built.stdout + built.stderr);
    assert.match(readFileSync(join(build, store), "utf8"), /const DEFAULT_MARKET = "http:\/\/127\.0\.0\.1:\d+\/plugins\/";/);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
