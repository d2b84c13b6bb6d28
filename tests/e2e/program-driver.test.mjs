// The test driver of the real program and the program's automation socket: a result holding lone
// surrogates comes back as it was, and an answer that is not JSON fails the one request it answers.
import assert from "node:assert/strict";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { EACH_TEST } from "./harness.mjs";
import { Program } from "./program.mjs";

test("a result with lone surrogates comes back as the page had it", EACH_TEST, async () => {
  const program = await Program.start({ name: "surrogates", settings: { host: "127.0.0.1", port: 9, transport: "TCP" } });
  try {
    const values = await program.evaluate(() => ["a\ud800b", { key: "\udc00" }, "\ud83d\ude00"]);
    assert.deepEqual(values, ["a\ud800b", { key: "\udc00" }, "\ud83d\ude00"]);
    assert.equal(await program.evaluate(() => "still answering"), "still answering");
  } finally {
    await program.stop();
  }
});

// A stand-in for the program: it answers every request on the automation socket, the ones whose
// script names "broken" with a line that is not JSON.
const STAND_IN = `#!${process.execPath}
const { createServer } = require("node:net");
const { createInterface } = require("node:readline");
createServer((socket) => {
  createInterface({ input: socket }).on("line", (line) => {
    const { id, script } = JSON.parse(line);
    socket.write(script.includes("broken") ? '{"id":' + id + ',"ok":true,"value":<discarded>}\\n' : JSON.stringify({ id, ok: true, value: true }) + "\\n");
  });
}).listen(process.env.VEXA_TEST_AUTOMATION);
`;

test("an answer that is not JSON fails its own request; the others go on", EACH_TEST, async () => {
  const dir = mkdtempSync(join(tmpdir(), "stand-in-"));
  const program = join(dir, "stand-in");
  writeFileSync(program, STAND_IN);
  chmodSync(program, 0o755);
  let started = null;
  try {
    started = await Program.start({ name: "stand-in", program });
    const [broken, fine] = await Promise.allSettled([started.evaluate(() => "broken"), started.evaluate(() => "fine")]);
    assert.equal(broken.status, "rejected");
    assert.match(broken.reason.message, /^stand-in: an answer that is not JSON/);
    assert.deepEqual(fine, { status: "fulfilled", value: true });
  } finally {
    await started?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
