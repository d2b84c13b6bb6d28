// Checks the page table linked into the program against the page directory, computing every
// digest and hash source here with node's crypto.
//   node check-page-table.mjs <asset-dump-binary> <page-dir>
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';

const [dump, pageDir] = process.argv.slice(2);
const table = JSON.parse(execFileSync(dump, { encoding: 'utf8' }));

const names = readdirSync(pageDir).sort();
assert.equal(names.length, 14, 'page directory holds 14 files');
assert.deepEqual(Object.keys(table.files).sort(), names.map((n) => '/' + n));

const expectedHashes = [];
for (const name of names) {
  const bytes = readFileSync(join(pageDir, name));
  assert.equal(table.files['/' + name], createHash('sha256').update(bytes).digest('hex'), `decoded bytes of ${name}`);
  if (name.endsWith('.js')) {
    const text = bytes.toString('utf8').replaceAll('\r\n', '\n');
    expectedHashes.push(`'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`);
  }
}
assert.equal(table.scriptHashes.length, 10);
assert.deepEqual([...table.scriptHashes].sort(), expectedHashes.sort());
assert.deepEqual(table.documentHashes, { '/index.html': [] });
console.log('page table matches the page directory');
