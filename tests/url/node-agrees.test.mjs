// The address table the C++ URL reader is tested with (cases.json) holds node's own answers:
// the reader must agree with a browser's URL parser, and this checks the table against one.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

const rows = JSON.parse(readFileSync(new URL('./cases.json', import.meta.url), 'utf8'));

const parse = (input) => {
  try {
    return new URL(input);
  } catch {
    return null;
  }
};

test('every row is what node\'s URL parser reads', () => {
  for (const row of rows) {
    const url = parse(row.input);
    const name = JSON.stringify(row.input);
    if ('node' in row) {
      // Where the reader deliberately differs, the row names node's answer.
      assert.equal(url?.href ?? null, row.node, name);
      continue;
    }
    assert.equal(url?.href ?? null, row.href, name);
    if (!url) continue;
    assert.equal(url.hostname, row.host ?? '', name);
    const web = ['http:', 'https:'].includes(url.protocol) && url.hostname !== '' && !url.username && !url.password;
    assert.equal(web, row.web, name);
  }
});
