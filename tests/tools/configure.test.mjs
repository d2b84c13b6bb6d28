// Configuring a build as a user does from a fresh clone, without the shared test material beside
// it: nothing is said about test data there (the tests that read it say so when they skip).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import test from "node:test";
import { promisify } from "node:util";

const run = promisify(execFile);
const ROOT = resolve(import.meta.dirname, "../..");

test("a fresh configure without the shared test material prints no warning", { timeout: 5 * 60 * 1000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), "vexa-configure-"));
  try {
    const { stderr } = await run("cmake", ["-S", ROOT, "-B", join(work, "build"), "-G", "Ninja", `-DVEXA_SHARED_DIR=${join(work, "no-shared")}`]);
    assert.doesNotMatch(stderr, /warning/i, stderr);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
