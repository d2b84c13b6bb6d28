import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { connectWs } from '../lib/client.mjs';
import { KIND, encodeFrame, makePacket } from '../lib/frame.mjs';
import { DEFAULT_WEB_DIR } from '../server.mjs';
import { QUIET_MS, ping, rejectsWith, suiteServer } from './helpers.mjs';

const marketDir = mkdtempSync(join(tmpdir(), 'room-server-market-'));
mkdirSync(join(marketDir, 'pkg'));
writeFileSync(join(marketDir, 'catalog.json'), '{"plugins":[]}');
writeFileSync(join(marketDir, 'pkg', 'a.json'), '{}');
after(() => rmSync(marketDir, { recursive: true, force: true }));

const state = suiteServer({ marketDir });
const wsUrl = (path = '/ws') => `ws://127.0.0.1:${state.server.ports.http}${path}`;
const connOf = (client) => state.server.view.find({ event: 'connection', remote: `127.0.0.1:${client.ws._socket.localPort}` }).conn;
const page = (path, init) => fetch(`http://127.0.0.1:${state.server.ports.http}${path}`, init);

describe('page files over HTTP', () => {
  test('each file with its content type; the root and unknown paths give the entry document', async () => {
    const index = readFileSync(join(DEFAULT_WEB_DIR, 'index.html'));
    const cases = [
      ['/', index, 'text/html; charset=utf-8'],
      ['/index.html', index, 'text/html; charset=utf-8'],
      ['/no/such/file', index, 'text/html; charset=utf-8'],
      ['/app.js', readFileSync(join(DEFAULT_WEB_DIR, 'app.js')), 'text/javascript; charset=utf-8'],
      ['/style.css', readFileSync(join(DEFAULT_WEB_DIR, 'style.css')), 'text/css; charset=utf-8'],
      ['/icon.svg', readFileSync(join(DEFAULT_WEB_DIR, 'icon.svg')), 'image/svg+xml'],
      ['/plugin-trust.json', readFileSync(join(DEFAULT_WEB_DIR, 'plugin-trust.json')), 'application/json'],
      ['/plugins/catalog.json', Buffer.from('{"plugins":[]}'), 'application/json'],
      ['/plugins/pkg/a.json', Buffer.from('{}'), 'application/json'],
    ];
    for (const [path, bytes, type] of cases) {
      const response = await page(path);
      assert.equal(response.status, 200, path);
      assert.equal(response.headers.get('content-type'), type, path);
      assert.deepEqual(Buffer.from(await response.arrayBuffer()), bytes, path);
      assert.equal(response.headers.has('content-security-policy'), type.startsWith('text/html'), path);
    }
    for (const path of ['/plugins/missing.json', '/plugins/pkg', '/plugins/..%2F..%2Fserver.mjs']) {
      assert.equal((await page(path)).status, 404, path);
    }
    assert.equal((await page('/', { method: 'POST' })).status, 405);
  });

  test('the entry document\'s policy: script hashes of the page, and this server\'s WebSocket', async () => {
    const policy = (await page('/')).headers.get('content-security-policy');
    const directives = Object.fromEntries(policy.split('; ').map((d) => [d.split(' ')[0], d.split(' ').slice(1)]));
    const hashes = readdirSync(DEFAULT_WEB_DIR).filter((n) => n.endsWith('.js')).map((n) => {
      const text = readFileSync(join(DEFAULT_WEB_DIR, n), 'utf8').replaceAll('\r\n', '\n');
      return `'sha256-${createHash('sha256').update(text).digest('base64')}'`;
    });
    assert.deepEqual(directives['script-src'].slice(0, 4), ["'self'", "'unsafe-inline'", 'data:', 'blob:']);
    assert.deepEqual(directives['script-src'].slice(4).sort(), hashes.sort());
    assert.deepEqual(directives['connect-src'], ["'self'", `ws://127.0.0.1:${state.server.ports.http}`, 'https:', 'http:']);
    assert.deepEqual(Object.keys(directives), ['default-src', 'script-src', 'worker-src', 'style-src', 'img-src',
      'connect-src', 'media-src', 'object-src', 'frame-src', 'base-uri']);
  });

  test('over HTTPS the certificate is trusted through the printed CA, for 127.0.0.1 and localhost', async () => {
    const { ports, caFile } = state.server;
    const ca = readFileSync(caFile);
    for (const servername of [undefined, 'localhost']) {
      const response = await new Promise((resolve, reject) => {
        get({ host: '127.0.0.1', port: ports.https, path: '/', ca, servername }, resolve).on('error', reject);
      });
      response.resume();
      assert.equal(response.statusCode, 200);
      assert.match(response.headers['content-security-policy'], new RegExp(`connect-src 'self' wss://127\\.0\\.0\\.1:${ports.https} `));
    }
  });
});

describe('WebSocket link', () => {
  test('identity and pong over ws and wss; other paths are refused', async () => {
    for (const transport of ['ws', 'wss']) {
      const client = await state.session(transport);
      client.send(ping());
      const pong = await client.next();
      assert.deepEqual([pong.kind, pong.body], [KIND.PONG, ping().body]);
      assert.equal(state.server.view.find({ event: 'connection', conn: connOf(client) }).transport, transport);
    }
    assert.equal((await rejectsWith(connectWs({ url: wsUrl('/other') }), 'HTTP 404')).statusCode, 404);
  });

  test('text messages are ignored; a first frame other than the identity ends the connection', async () => {
    const client = await state.connect('ws', { sendIdentity: false });
    const conn = connOf(client);
    client.sendRaw('hello', false);
    client.send(ping());
    assert.equal(await client.ended, 1002);
    const { view } = state.server;
    assert.equal(view.find({ event: 'text', conn }).text, 'hello');
    assert.equal(view.find({ event: 'error', conn }).error, 'first frame is not the identity');
  });

  test('a message holding no whole frame ends the session', async () => {
    const client = await state.session('ws');
    const conn = connOf(client);
    client.sendRaw(encodeFrame(ping()).subarray(0, 20));
    assert.equal(await client.ended, 1002);
    assert.equal(state.server.view.find({ event: 'error', conn }).error, 'Truncated frame');
  });
});

describe('WebSocket fault switches', () => {
  test('wsUpgradeStatus answers the upgrade with that HTTP status', async () => {
    state.server.setFaults({ wsUpgradeStatus: 404 });
    assert.equal((await rejectsWith(connectWs({ url: wsUrl() }), 'HTTP 404')).statusCode, 404);
    await state.server.view.waitFor({ event: 'upgradeRefused', status: 404 });
  });

  test('untrustedCert serves a certificate the printed CA did not sign, until switched back', async () => {
    state.server.setFaults({ untrustedCert: true });
    await assert.rejects(state.connect('wss'), (e) => e.code === 'UNABLE_TO_VERIFY_LEAF_SIGNATURE');
    state.server.setFaults({ untrustedCert: false });
    await state.session('wss');
  });

  test('wsNoise sends a text message and a ping before the identity reply', async () => {
    state.server.setFaults({ wsNoise: true });
    const client = await state.session('ws');
    assert.deepEqual(client.noise, ['text', 'ping']);
  });

  const mutations = [
    ['sealed', 'Encrypted frame'],
    ['twoFrames', 'Truncated frame'],
    ['badMagic', 'Invalid frame header'],
  ];
  for (const [mutation, text] of mutations) {
    test(`nextFrame ${mutation}: the reply cannot be decoded (${text})`, async () => {
      state.server.setFaults({ nextFrame: mutation });
      await rejectsWith((await state.connect('ws')).next(), text);
    });
  }

  test('TCP-only frame changes leave WebSocket frames as they are, and say so', async () => {
    state.server.setFaults({ nextFrame: 'tampered' });
    const client = await state.session('ws');
    assert.equal(state.server.view.find({ event: 'sent', conn: connOf(client), kind: KIND.IDENTITY_REPLY }).applied, false);
  });

  test('a kind-18 first frame in place of the identity reply', async () => {
    state.server.setFaults({ identityReply: 'wrongKind' });
    assert.equal((await (await state.connect('ws')).next()).kind, KIND.RESPONSE);
  });

  test('close: at the upgrade, before the reply, right after the reply', async () => {
    state.server.setFaults({ close: 'accept' });
    await assert.rejects(connectWs({ url: wsUrl() }));
    state.server.setFaults({ close: 'identity' });
    const early = await state.connect('ws');
    assert.equal(await early.ended, 1000);
    assert.equal(early.inbox.size, 1, 'only the end, no frame');
    state.server.setFaults({ close: 'session' });
    const late = await state.session('ws');
    await rejectsWith(late.next(), 'closed');
  });

  test('wsEnd: how the server ends a connection, as the client and the server see it', async () => {
    // [switch, close code the client sees, its socket errors, close code the server ends with]
    const cases = [
      [null, 1000, [], 1000],
      ['closeThenShut', 1000, [], 1006],  // the close message came; the client's answer never got in
      ['fin', 1006, [], 1006],
      ['reset', 1006, ['ECONNRESET'], 1006],
    ];
    for (const [wsEnd, clientCode, errors, serverCode] of cases) {
      state.server.setFaults({ wsEnd });
      const client = await state.session('ws');
      const seen = [];
      client.ws._socket.on('error', (e) => seen.push(e.code));
      const conn = connOf(client);
      state.server.command({ cmd: 'kick', conn });
      assert.equal(await client.ended, clientCode, wsEnd);
      assert.deepEqual(seen, errors, wsEnd);
      assert.equal((await state.server.view.waitFor({ event: 'end', conn })).code, serverCode, wsEnd);
    }
  });

  test('silence: no answer to the upgrade, to the identity, in the session', async () => {
    state.server.setFaults({ silence: 'accept' });
    await rejectsWith(connectWs({ url: wsUrl(), handshakeTimeout: QUIET_MS }), 'Opening handshake has timed out');
    state.server.setFaults({ silence: 'identity' });
    await rejectsWith((await state.connect('ws')).next(QUIET_MS), `timeout after ${QUIET_MS} ms`);
    state.server.setFaults({ silence: 'session' });
    const client = await state.session('ws');
    client.send(ping());
    await rejectsWith(client.next(QUIET_MS), `timeout after ${QUIET_MS} ms`);
  });

  test('stopReading holds the client\'s messages until switched back', async () => {
    const client = await state.session('ws');
    const conn = connOf(client);
    state.server.setFaults({ stopReading: true });
    const frames = 400;
    for (let i = 0; i < frames; i++) client.send(makePacket(KIND.PEER, '', Buffer.alloc(60000)));
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(state.server.view.filter({ event: 'frame', conn }).length, 0);
    assert.ok(client.ws.bufferedAmount > 4_000_000, `still queued: ${client.ws.bufferedAmount}`);
    state.server.setFaults({ stopReading: false });
    await state.server.view.waitFor(() => state.server.view.filter({ event: 'frame', conn }).length === frames, { timeoutMs: 10000 });
  });
});
