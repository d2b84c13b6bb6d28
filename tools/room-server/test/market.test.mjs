// The market folder as downloads meet it: files, byte ranges, cross-origin headers, and each
// shape of the `market` switch.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, get } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { marketHandler } from '../lib/market.mjs';
import { suiteServer } from './helpers.mjs';

const dir = mkdtempSync(join(tmpdir(), 'room-server-market-'));
const FILE = Buffer.from(Array.from({ length: 1000 }, (_, i) => i % 251));
writeFileSync(join(dir, 'component.exe'), FILE);
writeFileSync(join(dir, 'catalog.json'), '{"plugins":[]}');
after(() => rmSync(dir, { recursive: true, force: true }));

const state = suiteServer({ https: false, marketDir: dir });

// One GET with node's own client, which decodes nothing. The body is what arrived before the
// answer ended or the connection went; `stopAfter` ends it once that many bytes arrived.
function fetchRaw(path, { headers = {}, stopAfter = null, port = state.server.ports.http } = {}) {
  return new Promise((resolve, reject) => {
    const request = get({ host: '127.0.0.1', port, path, headers }, (res) => {
      const pieces = [];
      let received = 0;
      const finish = (complete) => resolve({
        status: res.statusCode, message: res.statusMessage, headers: res.headers,
        body: Buffer.concat(pieces), pieces: pieces.length, complete,
      });
      res.on('data', (piece) => {
        pieces.push(piece);
        received += piece.length;
        if (stopAfter !== null && received >= stopAfter) { request.destroy(); finish(false); }
      });
      res.on('end', () => finish(true));
      res.on('aborted', () => finish(false));
      res.on('error', () => finish(false));
    });
    request.on('error', reject);
  });
}

const market = (rule) => state.server.setFaults({ market: rule });

describe('market folder', () => {
  test('whole files and single ranges, readable cross-origin', async () => {
    const mark = state.server.view.mark();
    const whole = await fetchRaw('/plugins/component.exe', { headers: { 'accept-encoding': 'identity' } });
    assert.equal(whole.status, 200);
    assert.deepEqual(whole.body, FILE);
    assert.equal(whole.headers['content-length'], '1000');
    assert.equal(whole.headers['access-control-allow-origin'], '*');
    assert.equal(whole.headers['access-control-expose-headers'], 'content-range');
    assert.equal(whole.headers['content-range'], undefined);

    const cases = [
      ['bytes=400-', 206, 'bytes 400-999/1000', FILE.subarray(400)],
      ['bytes=0-', 206, 'bytes 0-999/1000', FILE],
      ['bytes=999-', 206, 'bytes 999-999/1000', FILE.subarray(999)],
      ['bytes=10-19', 206, 'bytes 10-19/1000', FILE.subarray(10, 20)],
      ['bytes=1000-', 416, 'bytes */1000', Buffer.alloc(0)],
      ['bytes=0-1,5-6', 200, undefined, FILE],
    ];
    for (const [range, status, contentRange, body] of cases) {
      const answer = await fetchRaw('/plugins/component.exe', { headers: { range } });
      assert.equal(answer.status, status, range);
      assert.equal(answer.headers['content-range'], contentRange, range);
      assert.deepEqual(answer.body, body, range);
      assert.equal(answer.headers['access-control-expose-headers'], 'content-range', range);
    }
    assert.equal((await fetchRaw('/plugins/missing.exe')).status, 404);
    assert.deepEqual(state.server.view.filter({ event: 'market' }, mark).slice(0, 2).map(({ range, acceptEncoding, status }) => ({ range, acceptEncoding, status })), [
      { range: null, acceptEncoding: 'identity', status: 200 },
      { range: 'bytes=400-', acceptEncoding: null, status: 206 },
    ]);
  });

  test('each answer the switch bends', async () => {
    const cases = [
      { name: '404', rule: { status: 404 }, status: 404, message: 'Not Found', body: '' },
      { name: 'status without a standard phrase', rule: { status: 599 }, status: 599, body: '' },
      { name: 'redirect', rule: { status: 302, location: '/plugins/catalog.json' }, status: 302, location: '/plugins/catalog.json', body: '' },
      { name: '200 to a range', rule: { range: 'ignore' }, range: 'bytes=400-', status: 200, body: FILE },
      { name: 'wrong content-range', rule: { contentRange: 'bytes 400-999/1001' }, range: 'bytes=400-', status: 206, contentRange: 'bytes 400-999/1001', body: FILE.subarray(400) },
      { name: 'no content-range', rule: { contentRange: false }, range: 'bytes=400-', status: 206, contentRange: undefined, body: FILE.subarray(400) },
      { name: 'gzip header over raw bytes', rule: { gzipHeader: true }, status: 200, encoding: 'gzip', body: FILE },
      { name: 'longer than the file, no length', rule: { chunked: true, extraBytes: 3 }, status: 200, length: undefined, body: Buffer.concat([FILE, Buffer.from('xxx')]) },
      { name: 'slow body', rule: { chunkBytes: 300, delayMs: 5 }, status: 200, body: FILE, pieces: 4 },
      { name: 'not UTF-8', rule: { bodyBase64: '/w==' }, status: 200, length: '1', body: Buffer.from([0xff]) },
    ];
    for (const c of cases) {
      market(c.rule);
      const answer = await fetchRaw('/plugins/component.exe', { headers: c.range ? { range: c.range } : {} });
      assert.equal(answer.status, c.status, c.name);
      if (c.message) assert.equal(answer.message, c.message, c.name);
      if ('location' in c) assert.equal(answer.headers.location, c.location, c.name);
      if ('contentRange' in c) assert.equal(answer.headers['content-range'], c.contentRange, c.name);
      if ('encoding' in c) assert.equal(answer.headers['content-encoding'], c.encoding, c.name);
      if ('length' in c) assert.equal(answer.headers['content-length'], c.length, c.name);
      if (c.pieces) assert.ok(answer.pieces >= c.pieces, `${c.name}: ${answer.pieces} pieces`);
      assert.deepEqual(answer.body, Buffer.from(c.body), c.name);
      assert.ok(answer.complete, c.name);
    }
  });

  test('answers that end early or never come', async () => {
    market({ lengthDelta: 1 });
    const longer = await fetchRaw('/plugins/component.exe', { stopAfter: 1000 });
    assert.equal(longer.headers['content-length'], '1001');

    market({ cutAfter: 300 });
    const cut = await fetchRaw('/plugins/component.exe');
    assert.equal(cut.status, 200);
    assert.equal(cut.headers['content-length'], '1000');
    assert.deepEqual(cut.body, FILE.subarray(0, 300));
    assert.equal(cut.complete, false);

    market({ stallAfter: 200 });
    const stalled = await fetchRaw('/plugins/component.exe', { stopAfter: 200 });
    assert.deepEqual(stalled.body, FILE.subarray(0, 200));

    market({ stallHead: true });
    const mark = state.server.view.mark();
    let answered = false;
    const request = get({ host: '127.0.0.1', port: state.server.ports.http, path: '/plugins/component.exe' }, () => { answered = true; });
    request.on('error', () => {});
    await state.server.view.waitFor({ event: 'market', status: null }, { from: mark });
    request.destroy();
    assert.equal(answered, false);
  });

  test('rules with unknown fields or bad values change nothing', () => {
    for (const rule of [{ cutAfter: -1 }, { range: 'honour' }, { status: 42 }, { contentRange: 'a\r\nb: c' }, { bogus: 1 }, []]) {
      assert.throws(() => market(rule), /bad value for market/, JSON.stringify(rule));
    }
    assert.equal(state.server.faults.current.market, null);
  });

  test('the handler serves a folder for other tools', async () => {
    const handler = marketHandler({ dir });
    const server = createServer(async (req, res) => {
      if (!await handler(req, res)) res.writeHead(500).end();
    });
    await new Promise((done) => server.listen(0, '127.0.0.1', done));
    try {
      const answer = await fetchRaw('/component.exe', { headers: { range: 'bytes=990-' }, port: server.address().port });
      assert.equal(answer.status, 206);
      assert.deepEqual(answer.body, FILE.subarray(990));
      assert.equal((await fetchRaw('/../market.test.mjs', { port: server.address().port })).status, 404);
    } finally {
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    }
  });
});
