// Prints a known-answer vector of the TCP handshake and the first sealed frames as one JSON
// object, for fixed keys and randoms (each may be given in hexadecimal):
//   node tools/room-server/vectors.mjs [--client-key HEX] [--client-random HEX] [--server-key HEX]
//     [--server-random HEX] [--identity JSON] [--variant uncompressed|compressed|compact]
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { encodeSealedFrame } from './lib/cipher.mjs';
import { KIND, makePacket } from './lib/frame.mjs';
import { Initiator, Responder } from './lib/handshake.mjs';

export function handshakeVector({
  clientKey = '11'.repeat(32), clientRandom = 'c1'.repeat(32), serverKey = '22'.repeat(32),
  serverRandom = '5e'.repeat(32), identity = '{}', variant = 'uncompressed',
} = {}) {
  const bytes = (text) => Buffer.from(text, 'hex');
  const client = new Initiator({ privateKey: bytes(clientKey), clientRandom: bytes(clientRandom) });
  const server = new Responder({ privateKey: bytes(serverKey), serverRandom: bytes(serverRandom), variant });
  server.acceptHello(client.hello);
  const serverHello = server.serverHello();
  const { frame, cipher } = client.identityFrame(serverHello, identity);
  const opened = server.acceptIdentity(frame);
  const reply = encodeSealedFrame(opened.cipher.send, makePacket(KIND.IDENTITY_REPLY, 'ok:1\n', identity));
  const ping = encodeSealedFrame(cipher.send, makePacket(KIND.PING, '', '{"pingId":"00000000000000000000000000000000","sentAtMs":0}'));
  const hex = (b) => Buffer.from(b).toString('hex');
  return {
    inputs: { clientKey, clientRandom, serverKey, serverRandom, identity, variant },
    hello: hex(client.hello),
    serverHello: hex(serverHello),
    identityFrame: hex(frame),
    clientSend: { key: hex(cipher.send.key), keyId: hex(cipher.send.keyId) },
    clientReceive: { key: hex(cipher.receive.key), keyId: hex(cipher.receive.keyId) },
    identityReply: hex(reply),
    firstClientPing: hex(ping),
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  const { values } = parseArgs({
    options: Object.fromEntries(['client-key', 'client-random', 'server-key', 'server-random', 'identity', 'variant']
      .map((name) => [name, { type: 'string' }])),
  });
  const camel = Object.fromEntries(Object.entries(values).map(([k, v]) => [k.replace(/-(.)/g, (_, c) => c.toUpperCase()), v]));
  process.stdout.write(`${JSON.stringify(handshakeVector(camel), null, 2)}\n`);
}
