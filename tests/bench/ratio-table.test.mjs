// The benchmark table decides which ratios are reported as met: a wrong verdict or a row split by
// a stray tab would misreport a whole run.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import test from "node:test";

import { atLeast, atMost, markdownTable, pairedRatios, parseRows, recordRatio, reported, summaryText } from "../../bench/ratio-table.mjs";

async function withTable(run) {
  const dir = await mkdtemp(join(tmpdir(), "ratio-table-"));
  try {
    const table = join(dir, "rows.tsv");
    await run(table);
    return parseRows(await readFile(table, "utf8"));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

test("verdicts of the targets as written to the table", async () => {
  const cases = [
    [atMost(2), 2, "2.00", "yes"],
    [atMost(2), 2.01, "2.01", "no"],
    [atLeast(0.8), 0.8, "0.80", "yes"],
    [atLeast(0.8), 0.79, "0.79", "no"],
    [atMost(0), 0, "0.00", "yes"],
    [atMost(1.5), NaN, "-", "no"],  // not measured misses its target
    [atLeast(0.5), Infinity, "-", "no"],
    [reported, 7, "7.00", "-"],
    [reported, NaN, "-", "-"],
  ];
  const rows = await withTable((table) => {
    for (const [target, ratio] of cases) recordRatio("m", "b", ratio, target, { program: "p", table });
  });
  assert.deepEqual(
    rows.map(([, , , ratio, spread, target, met]) => [target, ratio, spread, met]),
    cases.map(([target, , ratio, met]) => [target.text, ratio, "-", met]),
  );
});

test("repetitions: the median decides, the lowest and highest stand beside it", async () => {
  const cases = [
    // ratios of the repetitions, target, ratio, spread, met, console
    [[2.5, 1.2, 1.4], atMost(1.5), "1.40", "1.20-2.50", "yes", "1.40 (1.20-2.50, 3 runs)"],
    [[1.2, 1.6, 1.7, 1.4], atMost(1.5), "1.50", "1.20-1.70", "yes", "1.50 (1.20-1.70, 4 runs)"],
    [[0.95, 0.7, 0.85], atLeast(0.9), "0.85", "0.70-0.95", "no", "0.85 (0.70-0.95, 3 runs)"],
    [[1.1], atMost(2), "1.10", "-", "yes", "1.10"],
    // A repetition that measured nothing leaves the ratio unmeasured, not a median of the rest.
    [[1.1, NaN, 1.2], atMost(2), "-", "-", "no", "not measured"],
    [[], atMost(2), "-", "-", "no", "not measured"],
  ];
  const rows = await withTable((table) => {
    for (const [ratios, target] of cases) recordRatio("m", "b", ratios, target, { program: "p", table });
  });
  assert.deepEqual(
    rows.map(([, , , ratio, spread, , met]) => [ratio, spread, met]),
    cases.map(([, , ratio, spread, met]) => [ratio, spread, met]),
  );
  assert.deepEqual(cases.map(([ratios]) => summaryText(ratios)), cases.map((c) => c[5]));
  assert.deepEqual(pairedRatios([3, 4, 10], [2, 8, 5]), [1.5, 0.5, 2]);
});

test("rows of several programs make one markdown table", async () => {
  const rows = await withTable((table) => {
    recordRatio("refresh\tof a catalog", "JSON.parse | once", [2.346, 2.1, 2.9], atMost(3), { program: "a.mjs", table });
    recordRatio("second", "pass", NaN, atLeast(0.9), { program: "a.mjs", table });
    recordRatio("memory", "bare", 1.02, reported, { program: "b.mjs", table });
  });
  assert.deepEqual(rows, [
    ["a.mjs", "refresh of a catalog", "JSON.parse | once", "2.35", "2.10-2.90", "<= 3", "yes"],
    ["a.mjs", "second", "pass", "-", "-", ">= 0.9", "no"],
    ["b.mjs", "memory", "bare", "1.02", "-", "reported", "-"],
  ]);
  assert.deepEqual(markdownTable(rows).trimEnd().split("\n"), [
    "| program | measure | baseline | ratio | spread | target | met |",
    "| --- | --- | --- | --- | --- | --- | --- |",
    "| a.mjs | refresh of a catalog | JSON.parse \\| once | 2.35 | 2.10-2.90 | <= 3 | yes |",
    "|  | second | pass | - | - | >= 0.9 | no |",
    "| b.mjs | memory | bare | 1.02 | - | reported | - |",
  ]);
});
