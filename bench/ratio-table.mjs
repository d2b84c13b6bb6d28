// The ratio table of the benchmarks. A page benchmark records each ratio with `printRatio` (its
// own line) or `recordRatio` (after printing its own); when VEXA_BENCH_TABLE names a file, the
// ratio is appended to it as one tab-separated row
//   program, measure, baseline, ratio, spread, target, met (yes / no / -)
// as the C++ programs do. A ratio is given as the list of its repetitions' ratios (or one number):
// the row holds their median, which decides the target, and their lowest and highest as the
// spread. Run as a program, it reads such a file and prints the one table:
//   node bench/ratio-table.mjs <rows.tsv> [<table.md>]
// printing it aligned and, given a second path, writing it there as markdown.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { basename } from "node:path";
import { fileURLToPath } from "node:url";

export const reported = Object.freeze({ text: "reported", met: () => "-" });
// A ratio that was not measured misses its target.
export const atMost = (bound) => Object.freeze({ text: `<= ${bound}`, met: (ratio) => (ratio !== null && ratio <= bound ? "yes" : "no") });
export const atLeast = (bound) => Object.freeze({ text: `>= ${bound}`, met: (ratio) => (ratio !== null && ratio >= bound ? "yes" : "no") });

// Tabs and line breaks would split the row.
const field = (text) => String(text).replace(/[\t\r\n]/g, " ");
const ratioText = (ratio) => (ratio === null ? "-" : ratio.toFixed(2));

// The median of the repetitions' ratios with the lowest and highest, or null when there are none
// or one of them is not a finite number: a lost repetition must not leave a median that looks whole.
// An even count takes the mean of the middle two.
export function spreadOf(ratios) {
  const values = (Array.isArray(ratios) ? ratios : [ratios]).map(Number);
  if (values.length === 0 || !values.every(Number.isFinite)) return null;
  values.sort((a, b) => a - b);
  const middle = Math.floor(values.length / 2);
  const median = values.length % 2 === 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return { median, low: values[0], high: values[values.length - 1], count: values.length };
}

// The median of measurements, NaN when there are none.
export const median = (values) => spreadOf(values)?.median ?? NaN;

const spreadText = (spread) => (spread && spread.count > 1 ? `${ratioText(spread.low)}-${ratioText(spread.high)}` : "-");

// The console's form: "1.23 (1.10-1.40, 5 runs)".
export function summaryText(ratios) {
  const spread = spreadOf(ratios);
  if (!spread) return "not measured";
  if (spread.count < 2) return ratioText(spread.median);
  return `${ratioText(spread.median)} (${spreadText(spread)}, ${spread.count} runs)`;
}

// One row of `program`, or nothing when no table is named.
export function recordRatio(measure, baseline, ratios, target, { program = basename(process.argv[1] ?? ""), table = process.env.VEXA_BENCH_TABLE } = {}) {
  if (!table) return;
  const spread = spreadOf(ratios);
  const median = spread ? spread.median : null;
  const row = [program, measure, baseline, ratioText(median), spreadText(spread), target.text, target.met(median)].map(field);
  appendFileSync(table, `${row.join("\t")}\n`);
}

// The usual line of a page benchmark, then the row.
export function printRatio(measure, baseline, ratios, target, options) {
  const label = `${measure} / ${baseline}${target === reported ? "" : ` (target ${target.text})`}`;
  console.log(`  ${label.padEnd(90)} ${summaryText(ratios)}`);
  recordRatio(measure, baseline, ratios, target, options);
}

// Each repetition's ratio of two lists of measurements taken in turn: the i-th of one over the
// i-th of the other.
export const pairedRatios = (measured, baselines) => measured.map((value, i) => value / baselines[i]);

const COLUMNS = ["program", "measure", "baseline", "ratio", "spread", "target", "met"];

// The rows of a table file; a line with fewer fields is kept, its missing fields empty.
export function parseRows(text) {
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => {
      const fields = line.split("\t");
      return COLUMNS.map((_, i) => fields[i] ?? "");
    });
}

// Program names are shown once, on the first of their rows.
const grouped = (rows) => rows.map((row, i) => (i > 0 && rows[i - 1][0] === row[0] ? ["", ...row.slice(1)] : row));

export function markdownTable(rows) {
  const cell = (text) => text.replace(/\|/g, "\\|");
  const line = (cells) => `| ${cells.map(cell).join(" | ")} |`;
  return [line(COLUMNS), line(COLUMNS.map(() => "---")), ...grouped(rows).map(line)].join("\n") + "\n";
}

export function consoleTable(rows) {
  const all = [COLUMNS, ...grouped(rows)];
  const widths = COLUMNS.map((_, i) => Math.max(...all.map((row) => row[i].length)));
  return all.map((row) => row.map((text, i) => text.padEnd(widths[i])).join("  ").trimEnd()).join("\n") + "\n";
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [rowsPath, markdownPath] = process.argv.slice(2);
  if (!rowsPath) {
    console.error("usage: node bench/ratio-table.mjs <rows.tsv> [<table.md>]");
    process.exit(2);
  }
  const rows = parseRows(readFileSync(rowsPath, "utf8"));
  process.stdout.write(consoleTable(rows));
  if (markdownPath) writeFileSync(markdownPath, markdownTable(rows));
}
