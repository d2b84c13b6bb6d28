// The checked-in handshake vector must be what the JavaScript implementation computes today, so the
// C++ known-answer test and this independent implementation stay in step.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';

import { VECTOR_PATH, vectorText } from './handshake-vector.mjs';

test('checked-in handshake vector matches a fresh computation', () => {
  assert.equal(fs.readFileSync(VECTOR_PATH, 'utf8'), vectorText());
});
