// Shared by the server's tests: one server per suite, faults reset after each test, clients
// closed after each test.
import { readFileSync } from 'node:fs';
import { after, afterEach, before } from 'node:test';
import { connectTcp, connectWs } from '../lib/client.mjs';
import { KIND, makePacket } from '../lib/frame.mjs';
import { startRoomServer } from '../server.mjs';

export function suiteServer(options = { https: false }) {
  const state = { server: null, clients: [] };
  before(async () => { state.server = await startRoomServer(options); });
  afterEach(async () => {
    state.server.resetFaults();
    await Promise.all(state.clients.splice(0).map((c) => c.end().catch(() => {})));
  });
  after(() => state.server.close());

  // A client over "tcp", "ws" or "wss", kept for closing after the test.
  state.connect = async (transport = 'tcp', options = {}) => {
    const { ports, caFile } = state.server;
    const client = transport === 'tcp'
      ? await connectTcp({ port: ports.tcp, ...options })
      : await connectWs({
        url: transport === 'ws' ? `ws://127.0.0.1:${ports.http}/ws` : `wss://127.0.0.1:${ports.https}/ws`,
        ca: transport === 'wss' ? readFileSync(caFile) : undefined,
        ...options,
      });
    state.clients.push(client);
    return client;
  };

  // A confirmed session.
  state.session = async (transport, identity) => {
    const client = await state.connect(transport, { identity });
    await client.identify();
    return client;
  };
  return state;
}

export const ping = (pingId = '0123456789abcdef0123456789abcdef') =>
  makePacket(KIND.PING, '', { pingId, sentAtMs: 1700000000000 });

// Resolves when the promise rejects with exactly this message.
export async function rejectsWith(promise, text) {
  try {
    await promise;
  } catch (e) {
    if (e.message === text) return e;
    throw new Error(`expected "${text}", got "${e.message}"`);
  }
  throw new Error(`expected "${text}", got success`);
}

// Long enough for a frame on loopback to arrive, short enough to assert that none does.
export const QUIET_MS = 300;
