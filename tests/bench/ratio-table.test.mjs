// The benchmark table decides which ratios are reported as met: a wrong verdict or a row split by
// a stray tab would misreport a whole run.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import test from "node:test";

import { atLeast, atMost, markdownTable, parseRows, recordRatio, reported } from "../../bench/ratio-table.mjs";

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
    rows.map(([, , , ratio, target, met]) => [target, ratio, met]),
    cases.map(([target, , ratio, met]) => [target.text, ratio, met]),
  );
});

test("rows of several programs make one markdown table", async () => {
  const rows = await withTable((table) => {
    recordRatio("refresh\tof a catalog", "JSON.parse | once", 2.346, atMost(3), { program: "a.mjs", table });
    recordRatio("second", "pass", NaN, atLeast(0.9), { program: "a.mjs", table });
    recordRatio("memory", "bare", 1.02, reported, { program: "b.mjs", table });
  });
  assert.deepEqual(rows, [
    ["a.mjs", "refresh of a catalog", "JSON.parse | once", "2.35", "<= 3", "yes"],
    ["a.mjs", "second", "pass", "-", ">= 0.9", "no"],
    ["b.mjs", "memory", "bare", "1.02", "reported", "-"],
  ]);
  assert.deepEqual(markdownTable(rows).trimEnd().split("\n"), [
    "| program | measure | baseline | ratio | target | met |",
    "| --- | --- | --- | --- | --- | --- |",
    "| a.mjs | refresh of a catalog | JSON.parse \\| once | 2.35 | <= 3 | yes |",
    "|  | second | pass | - | >= 0.9 | no |",
    "| b.mjs | memory | bare | 1.02 | reported | - |",
  ]);
});
