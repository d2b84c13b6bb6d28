import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { connectTcp } from '../lib/client.mjs';
import { optionsFromArgs } from '../server.mjs';
import { QUIET_MS, rejectsWith } from './helpers.mjs';

const SERVER = join(dirname(fileURLToPath(import.meta.url)), '..', 'server.mjs');
const running = new Set();
afterEach(() => { for (const child of running) child.kill(); });

// The server as another process would run it: JSON lines in, JSON lines out.
function launch(args) {
  const child = spawn(process.execPath, [SERVER, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  running.add(child);
  const lines = [];
  let wake = () => {};
  let ended = false;
  const exited = new Promise((resolve) => child.on('exit', (code) => { running.delete(child); resolve(code); }));
  const output = createInterface({ input: child.stdout });
  output.on('line', (line) => { lines.push(JSON.parse(line)); wake(); });
  output.on('close', () => { ended = true; wake(); });
  const next = async (match) => {
    for (;;) {
      const index = lines.findIndex((l) => Object.entries(match).every(([k, v]) => l[k] === v));
      if (index >= 0) return lines.splice(0, index + 1).at(-1);
      if (ended) throw new Error(`the server ended without ${JSON.stringify(match)}`);
      await new Promise((resolve) => { wake = resolve; });
    }
  };
  const send = (value) => child.stdin.write(`${JSON.stringify(value)}\n`);
  return { child, exited, next, send };
}

test('command line: ports first, fault switches by option and by control line, the view on stdout', async () => {
  const server = launch(['--no-https', '--fault', 'silence=hello', '--fault', 'noPongs=true', '--page-size', '7']);
  const listening = await server.next({ event: 'listening' });
  assert.deepEqual(Object.keys(listening), ['event', 'host', 'tcp', 'http', 'https', 'udp', 'caFile', 'webDir', 'marketDir']);
  assert.equal(listening.https, null);

  await rejectsWith(connectTcp({ port: listening.tcp, timeoutMs: QUIET_MS }), 'timeout');
  const { conn } = await server.next({ event: 'silenced', phase: 'hello' });

  server.send({ cmd: 'set', id: 7, faults: { silence: null } });
  const ack = await server.next({ ack: 'set' });
  assert.deepEqual([ack.id, ack.ok, ack.faults.silence, ack.faults.noPongs], [7, true, null, true]);
  const client = await connectTcp({ port: listening.tcp });
  await client.identify();
  await server.next({ event: 'phase', phase: 'confirmed' });

  server.send({ cmd: 'set', id: 8, faults: { silence: 'never' } });
  assert.deepEqual(await server.next({ ack: 'set' }), { ack: 'set', id: 8, ok: false, error: 'bad value for silence: "never"' });
  server.send({ cmd: 'view' });
  const view = await server.next({ ack: 'view' });
  assert.deepEqual(view.connections.map((c) => c.phase), ['session']);
  assert.ok(conn < view.connections[0].conn);

  server.send({ cmd: 'push', clientId: client.identity.clientId, kind: 16, control: 'op:102\n', body: 'hi' });
  await server.next({ ack: 'push' });
  const pushed = await client.next();
  assert.deepEqual([pushed.kind, pushed.control.toString(), pushed.body.toString()], [16, 'op:102\n', 'hi']);
  server.send({ cmd: 'push', conn, body: 'x' });
  assert.equal((await server.next({ ack: 'push' })).error, 'no such session connection');

  server.send({ cmd: 'kick', clientId: client.identity.clientId });
  await server.next({ event: 'close', reason: 'kicked' });
  await client.end();
  // The end of standard input stops the server.
  server.child.stdin.end();
  assert.equal(await server.exited, 0);
});

test('the close command stops the server and removes its certificates', async () => {
  const server = launch([]);
  const { caFile, https } = await server.next({ event: 'listening' });
  assert.ok(https > 0 && existsSync(caFile));
  server.send({ cmd: 'seedRooms', count: 3 });
  assert.equal((await server.next({ ack: 'seedRooms' })).rooms, 3);
  server.send({ cmd: 'close', id: 'x' });
  assert.deepEqual(await server.next({ ack: 'close' }), { ack: 'close', id: 'x', ok: true });
  assert.equal(await server.exited, 0);
  assert.equal(existsSync(dirname(caFile)), false);
});

test('fixed ports that another program holds: refused, or replaced by ephemeral ones with --fallback-ports', async () => {
  const tcp = createServer().listen(0, '127.0.0.1');
  const udp = createSocket('udp4').bind(0, '127.0.0.1');
  await Promise.all([once(tcp, 'listening'), once(udp, 'listening')]);
  const held = { tcp: tcp.address().port, udp: udp.address().port };
  try {
    const fixed = ['--no-https', '--tcp-port', String(held.tcp), '--udp-port', String(held.udp)];
    assert.notEqual(await launch(fixed).exited, 0);

    const server = launch([...fixed, '--fallback-ports']);
    const listening = await server.next({ event: 'listening' });
    assert.deepEqual(listening.taken, held);
    assert.ok(listening.tcp !== held.tcp && listening.udp !== held.udp);
    const client = await connectTcp({ port: listening.tcp });
    await client.identify();
    await client.end();

    const free = launch(['--no-https', '--fallback-ports']);
    assert.deepEqual((await free.next({ event: 'listening' })).taken, {});
  } finally {
    tcp.close();
    udp.close();
  }
});

test('options: every switch and value form', () => {
  const { options, stdin } = optionsFromArgs([
    '--host', '127.0.0.2', '--tcp-port', '9000', '--no-https', '--no-stdin', '--seed-rooms', '20', '--seed-room-type', 'x',
    '--faults', '{"close":"session"}', '--fault', 'wsUpgradeStatus=404', '--fault', 'replies={"100":{"drop":true}}',
    '--fault', 'nextFrame=tampered', '--fallback-ports',
  ]);
  assert.equal(stdin, false);
  assert.deepEqual([options.host, options.tcpPort, options.https, options.seedRooms, options.fallbackPorts],
    ['127.0.0.2', 9000, false, { count: 20, roomType: 'x' }, true]);
  assert.deepEqual(options.faults, { close: 'session', wsUpgradeStatus: 404, replies: { 100: { drop: true } }, nextFrame: 'tampered' });
  assert.throws(() => optionsFromArgs(['--fault', 'silence']), { message: '--fault wants name=value, not silence' });
  assert.throws(() => optionsFromArgs(['--bogus']));
});
