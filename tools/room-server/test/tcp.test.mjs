import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { bodyJson, connectTcp, controlOf } from '../lib/client.mjs';
import { SERVER_HELLO_VARIANTS } from '../lib/handshake.mjs';
import { KIND, encodeFrame, makePacket } from '../lib/frame.mjs';
import { encodeSealedFrame } from '../lib/cipher.mjs';
import { QUIET_MS, ping, rejectsWith, suiteServer } from './helpers.mjs';

const state = suiteServer();
const connOf = (client) => state.server.view.find({ event: 'connection', remote: `127.0.0.1:${client.socket.localPort}` }).conn;

describe('TCP session', () => {
  test('sealed session: counters from 0 (server) and 1 (client), pong echoes the ping, orderly end', async () => {
    const { view } = state.server;
    const client = await state.session('tcp');
    const conn = connOf(client);
    client.send(ping('aa'.repeat(16)));
    const pong = await client.next();
    assert.equal(pong.kind, KIND.PONG);
    assert.deepEqual(pong.control, Buffer.alloc(0));
    assert.deepEqual(pong.body, ping('aa'.repeat(16)).body);
    client.send(ping());
    await client.next();
    assert.deepEqual(view.filter({ event: 'frame', conn }).map((e) => [e.kind, e.counter]), [[32, 1], [32, 2]]);
    assert.deepEqual(view.filter({ event: 'sent', conn }).map((e) => [e.kind, e.counter]), [[2, undefined], [4, 0], [33, 1], [33, 2]]);
    await client.end();
    assert.equal((await view.waitFor({ event: 'end', conn })).orderly, true);
  });

  test('a reset connection is reported as not orderly', async () => {
    const client = await state.session('tcp');
    const conn = connOf(client);
    client.socket.resetAndDestroy();
    assert.equal((await state.server.view.waitFor({ event: 'end', conn })).orderly, false);
  });

  test('identity: a new client, a resumed one (the older connection is closed), expired ones', async () => {
    const first = await state.session('tcp');
    const identity = first.identity;
    assert.match(identity.clientId, /^[0-9a-f]{32}$/);
    assert.equal(typeof identity.token, 'string');
    assert.deepEqual(identity.capabilities, ['room-descriptors', 'room-sync', 'room-broadcast', 'host-grant']);
    assert.equal(typeof identity.serverVersion, 'string');

    const again = await state.session('tcp', { ...identity, extra: 1 });
    assert.deepEqual(again.identity, identity);
    assert.equal(state.server.view.find({ event: 'phase', phase: 'confirmed', conn: connOf(again) }).resumed, true);
    await rejectsWith(first.next(), '读取失败');

    const refusals = [
      [{ clientId: 'f'.repeat(32), token: identity.token }, 'SESSION_EXPIRED'],
      [{ clientId: identity.clientId, token: 'other' }, 'SESSION_EXPIRED'],
      [{ clientId: identity.clientId }, 'SESSION_EXPIRED'],
      [[], 'INVALID_ARGUMENT'],
    ];
    for (const [sent, code] of refusals) {
      const client = await state.connect('tcp', { identity: sent });
      const reply = await client.next();
      assert.equal(reply.kind, KIND.IDENTITY_REPLY);
      assert.deepEqual([...controlOf(reply)], [['ok', '0'], ['error', code]], JSON.stringify(sent));
    }
  });

  const broken = [
    ['a skipped counter', (c) => { c.cipher.send.counter += 1n; c.send(ping()); }, 'Replay'],
    ['a plain frame', (c) => c.socket.write(encodeFrame(ping())), 'Cipher mismatch'],
    ['a broken tag', (c) => { const f = encodeSealedFrame(c.cipher.send, ping()); f[f.length - 1] ^= 1; c.socket.write(f); }, 'Authentication failed'],
    ['a bad magic', (c) => { const f = encodeSealedFrame(c.cipher.send, ping()); f[0] = 0; c.socket.write(f); }, 'Invalid frame header'],
  ];
  for (const [name, send, text] of broken) {
    test(`the server ends the connection on ${name} from the client`, async () => {
      const client = await state.session('tcp');
      const conn = connOf(client);
      send(client);
      assert.equal((await state.server.view.waitFor({ event: 'error', conn })).error, text);
      await rejectsWith(client.next(), '读取失败');
    });
  }
});

describe('TCP fault switches', () => {
  test('silence: at accept and hello no SERVER_HELLO, at identity no reply, in session nothing', async () => {
    const { server } = state;
    for (const phase of ['accept', 'hello']) {
      server.setFaults({ silence: phase });
      const from = server.view.mark();
      await rejectsWith(connectTcp({ port: server.ports.tcp, timeoutMs: QUIET_MS }), 'timeout');
      await server.view.waitFor({ event: 'silenced', phase }, { from });
    }
    server.setFaults({ silence: 'identity' });
    const quiet = await state.connect('tcp');
    await rejectsWith(quiet.next(QUIET_MS), `timeout after ${QUIET_MS} ms`);

    server.setFaults({ silence: 'session' });
    const client = await state.session('tcp');
    client.send(ping());
    await server.view.waitFor({ event: 'silenced', phase: 'session', kind: KIND.PONG, conn: connOf(client) });
    await rejectsWith(client.next(QUIET_MS), `timeout after ${QUIET_MS} ms`);
  });

  test('close: the server ends the connection at accept, hello, identity, or right after the reply', async () => {
    const { server } = state;
    for (const phase of ['accept', 'hello']) {
      server.setFaults({ close: phase });
      await rejectsWith(connectTcp({ port: server.ports.tcp }), '读取失败');
    }
    server.setFaults({ close: 'identity' });
    await rejectsWith((await state.connect('tcp')).next(), '读取失败');
    server.setFaults({ close: 'session' });
    const client = await state.connect('tcp');
    await client.identify();
    await rejectsWith(client.next(), '读取失败');
  });

  test('every SERVER_HELLO variant reaches the client as built', async () => {
    const { server } = state;
    for (const variant of SERVER_HELLO_VARIANTS) {
      server.setFaults({ serverHello: variant });
      const from = server.view.mark();
      try {
        const client = await connectTcp({ port: server.ports.tcp });
        await client.identify();
        await client.end();
        assert.ok(['uncompressed', 'compressed', 'compact'].includes(variant), variant);
      } catch (e) {
        assert.ok(!['uncompressed', 'compressed', 'compact'].includes(variant), `${variant}: ${e.message}`);
      }
      assert.equal((await server.view.waitFor({ event: 'sent', variant }, { from })).variant, variant);
    }
  });

  test('identity reply faults: ok:0 with and without a code, no ok, repeated ok, wrong kind', async () => {
    const cases = [
      [{ identityReply: 'refuse', identityError: 'SERVER_BUSY' }, KIND.IDENTITY_REPLY, 'ok:0\nerror:SERVER_BUSY\n'],
      [{ identityReply: 'refuse' }, KIND.IDENTITY_REPLY, 'ok:0\n'],
      [{ identityReply: 'noOk' }, KIND.IDENTITY_REPLY, ''],
      [{ identityReply: 'repeatedRoute' }, KIND.IDENTITY_REPLY, 'ok:1\nok:1\n'],
      [{ identityReply: 'wrongKind' }, KIND.RESPONSE, 'ok:1\n'],
    ];
    for (const [faults, kind, control] of cases) {
      state.server.resetFaults();
      state.server.setFaults(faults);
      const reply = await (await state.connect('tcp')).next();
      assert.deepEqual([reply.kind, reply.control.toString()], [kind, control], JSON.stringify(faults));
    }
  });

  const mutations = [
    ['plain', 'first', 'Cipher mismatch'],
    ['tampered', 'first', 'Authentication failed'],
    ['skipCounter', 'first', 'Replay'],
    ['badMagic', 'first', 'Invalid frame header'],
    ['skipCounter', 'session', 'Replay'],
    ['tampered', 'session', 'Authentication failed'],
  ];
  for (const [mutation, when, text] of mutations) {
    test(`nextFrame ${mutation} on the ${when} sealed frame: the client refuses it with ${text}`, async () => {
      if (when === 'first') state.server.setFaults({ nextFrame: mutation });
      const client = await state.connect('tcp');
      if (when === 'session') {
        await client.identify();
        state.server.setFaults({ nextFrame: [mutation] });
        client.send(ping());
      }
      await rejectsWith(client.next(), text);
      assert.deepEqual(state.server.faults.get('nextFrame'), [], 'used once');
    });
  }

  test('noPongs: pings go unanswered while requests are still answered', async () => {
    state.server.setFaults({ noPongs: true });
    const client = await state.session('tcp');
    client.send(ping());
    const reply = await client.request(210);
    assert.equal(controlOf(reply).get('ok'), '1');
    await rejectsWith(client.next(QUIET_MS), `timeout after ${QUIET_MS} ms`);
  });

  test('stopReading: the server stops consuming until switched back', async () => {
    const { server } = state;
    const client = await state.session('tcp');
    const conn = connOf(client);
    server.setFaults({ stopReading: true });
    // More than the loopback socket buffers of both ends hold.
    const frames = 400;
    const big = makePacket(KIND.PEER, '', Buffer.alloc(60000));
    for (let i = 0; i < frames; i++) client.send(big);
    // Server and client share this process: give the server's side a chance to read.
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(server.view.filter({ event: 'frame', conn }).length, 0);
    assert.ok(client.socket.writableLength > 4_000_000, `still queued: ${client.socket.writableLength}`);
    server.setFaults({ stopReading: false });
    await server.view.waitFor((e) => e.event === 'frame' && e.conn === conn && e.counter === frames, { timeoutMs: 10000 });
    assert.equal(client.socket.writableLength, 0);
    const reply = bodyJson(await client.request(210));
    assert.equal(reply.port, server.ports.udp);
  });
});
