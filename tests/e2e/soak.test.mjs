// The soak, short: no crash, every failure a user's text, memory flat after warm-up. The figures
// are printed for the record; `node tests/e2e/soak.mjs` runs it longer.
import assert from "node:assert/strict";
import { test } from "node:test";
import { isUserText, memoryGrowth, runSoak } from "./soak.mjs";

test("two programs keep talking while the server restarts under them", { timeout: 20 * 60 * 1000 }, async (t) => {
  const result = await runSoak({ rounds: 3, steadySeconds: 10, log: (line) => t.diagnostic(line) });
  t.diagnostic(JSON.stringify({ totals: { ...result.totals, errors: result.totals.errors.length }, memory: result.memory }));
  assert.deepEqual(result.alive, { a: true, b: true });
  const { sent, received } = result.totals;
  for (const path of ["relay", "direct"]) {
    assert.ok(sent[path] > 0, `${path} messages were sent`);
    assert.ok(received[path] <= sent[path], `${path}: no message arrives twice`);
  }
  // The direct path does not depend on the server: what was sent over it arrives.
  assert.ok(received.direct >= sent.direct * 0.95, `direct: ${received.direct} of ${sent.direct} arrived`);
  const odd = result.totals.errors.map((entry) => entry.slice(entry.indexOf(": ") + 2)).filter((text) => !isUserText(text));
  assert.deepEqual(odd, [], "every failure the plugin saw is a user's text");
  const growth = memoryGrowth(result.memory);
  t.diagnostic(`memory growth after warm-up: ${JSON.stringify(growth)}`);
  for (const [process, fraction] of Object.entries(growth)) {
    if (process.endsWith(".program")) assert.ok(fraction <= 0.1, `${process} grew by ${(fraction * 100).toFixed(1)}%`);
  }
});
