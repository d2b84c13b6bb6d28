import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { decode, packet } from "../../web/transport.js";
import { FRAMES_DIR, frameBytes } from "../golden/make-frames.mjs";

const index = JSON.parse(readFileSync(FRAMES_DIR + "index.json", "utf8"));
const read = (file) => new Uint8Array(readFileSync(FRAMES_DIR + file));

test("the index names every frame file once", () => {
  const files = index.frames.map((entry) => entry.file);
  assert.equal(new Set(files).size, files.length);
  assert.deepEqual(files.sort(), readdirSync(FRAMES_DIR).filter((name) => name.endsWith(".bin")).sort());
});

for (const entry of index.frames) {
  test(`golden frame ${entry.file}`, () => {
    const bytes = read(entry.file);
    assert.deepEqual(bytes, new Uint8Array(frameBytes(entry)), "the file is what its entry describes");
    if (entry.page === "accept") {
      const frame = decode(bytes);
      assert.equal(frame.kind, entry.kind);
      assert.deepEqual(Object.entries(frame.control), Object.entries(entry.fields));
      assert.deepEqual(packet(frame.kind, frame.rawControl, frame.rawBody), bytes, "encodes back to the same bytes");
    } else if (entry.page.platform) {
      assert.throws(() => decode(bytes), globalThis[entry.page.platform]);
    } else {
      assert.throws(() => decode(bytes), { message: entry.page.error });
    }
  });
}
