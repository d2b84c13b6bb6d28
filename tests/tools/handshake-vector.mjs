// Known-answer vector for the C++ wire layer, computed with node's crypto from the protocol's own
// description: the TCP handshake (HELLO, SERVER_HELLO with three encodings of the server key, the
// identity frame, the derived keys and the first sealed frame each way) and the peer keys.
//
//   node tests/tools/handshake-vector.mjs            prints the vector
//   node tests/tools/handshake-vector.mjs --write    rewrites src/wire/testdata/handshake_vector.json
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const VECTOR_PATH = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/wire/testdata/handshake_vector.json');

const sha256 = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts)).digest();
// Fixed inputs: SHA-256 of a label, so anyone can see where they come from.
const fixed = (label) => sha256(Buffer.from(label, 'utf8'));
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// Frame header: magic FCFC, total, control length, body length (big-endian 32-bit), version 3, kind, flag.
function header(kind, controlLength, bodyLength, sealed) {
  const h = Buffer.alloc(17);
  h.writeUInt16BE(0xfcfc, 0);
  h.writeUInt32BE(17 + controlLength + bodyLength + (sealed ? 28 : 0), 2);
  h.writeUInt32BE(controlLength, 6);
  h.writeUInt32BE(bodyLength, 10);
  h[14] = 3;
  h[15] = kind;
  h[16] = sealed ? 1 : 0;
  return h;
}

function plainFrame(kind, control, body) {
  return Buffer.concat([header(kind, control.length, body.length, false), control, body]);
}

// SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING { 00, point } }.
const EC_ALGORITHM = Buffer.from('301306072a8648ce3d020106082a8648ce3d030107', 'hex');
function spki(point) {
  const bitString = Buffer.concat([Buffer.from([0x03, point.length + 1, 0x00]), point]);
  return Buffer.concat([Buffer.from([0x30, EC_ALGORITHM.length + bitString.length]), EC_ALGORITHM, bitString]);
}

// HKDF-SHA-256 into 72 bytes: first key, second key, first key id, second key id. The initiator
// sends with the first key and id.
function keySchedule(ikm, salt, info, initiator) {
  const okm = Buffer.from(crypto.hkdfSync('sha256', ikm, salt, info, 72));
  const first = { key: okm.subarray(0, 32), keyId: okm.subarray(64, 68) };
  const second = { key: okm.subarray(32, 64), keyId: okm.subarray(68, 72) };
  return { okm, send: initiator ? first : second, receive: initiator ? second : first };
}

function nonceOf(direction, counter) {
  const nonce = Buffer.alloc(12);
  direction.keyId.copy(nonce, 0);
  nonce.writeBigUInt64BE(BigInt(counter), 4);
  return nonce;
}

// nonce (key id and counter) || AES-256-GCM ciphertext || 16-byte tag.
function seal(direction, counter, aad, plaintext) {
  const nonce = nonceOf(direction, counter);
  const cipher = crypto.createCipheriv('aes-256-gcm', direction.key, nonce, { authTagLength: 16 });
  cipher.setAAD(aad);
  const ciphertext = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  return Buffer.concat([nonce, ciphertext, cipher.getAuthTag()]);
}

function open(direction, counter, aad, sealed) {
  const nonce = sealed.subarray(0, 12);
  assert.deepEqual(nonce, nonceOf(direction, counter));
  const decipher = crypto.createDecipheriv('aes-256-gcm', direction.key, nonce, { authTagLength: 16 });
  decipher.setAAD(aad);
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
}

function sealedFrame(direction, counter, packet) {
  const control = Buffer.from(packet.control, 'utf8');
  const body = Buffer.from(packet.body, 'utf8');
  const h = header(packet.kind, control.length, body.length, true);
  return Buffer.concat([h, seal(direction, counter, h, Buffer.concat([control, body]))]);
}

function openFrame(direction, counter, frame) {
  const h = frame.subarray(0, 17);
  assert.equal(h[16], 1);
  const plaintext = open(direction, counter, h, frame.subarray(17));
  const controlLength = h.readUInt32BE(6);
  return {
    kind: h[15],
    control: plaintext.subarray(0, controlLength).toString('utf8'),
    body: plaintext.subarray(controlLength).toString('utf8'),
  };
}

// Compact JSON with the keys of every object in ascending order.
function compactJson(value) {
  if (Array.isArray(value)) return `[${value.map(compactJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${compactJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

const KIND_HELLO = 1;
const KIND_SERVER_HELLO = 2;
const KIND_IDENTITY = 3;
const SHARE_LENGTH = 123;

function ecdhOf(scalar) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(scalar);
  return ecdh;
}

function handshakeCase(form, inputs) {
  const { clientScalar, clientRandom, serverScalar, serverRandom, identity, reply, first } = inputs;
  const client = ecdhOf(clientScalar);
  const server = ecdhOf(serverScalar);

  const hello = plainFrame(KIND_HELLO, Buffer.alloc(0), Buffer.alloc(0));

  // The server's key in the chosen encoding; compact is 05 and X alone.
  const serverX = server.getPublicKey(null, 'compressed').subarray(1);
  const point = {
    uncompressed: server.getPublicKey(null, 'uncompressed'),
    compressed: server.getPublicKey(null, 'compressed'),
    compact: Buffer.concat([Buffer.from([0x05]), serverX]),
  }[form];
  const serverHello = plainFrame(KIND_SERVER_HELLO, Buffer.alloc(0), Buffer.concat([serverRandom, spki(point)]));

  // Client: share = client random || SubjectPublicKeyInfo of its uncompressed public key.
  const clientSpki = spki(client.getPublicKey(null, 'uncompressed'));
  assert.equal(clientSpki.length, 91);
  const clientPoint = client.getPublicKey(null, 'uncompressed');
  const jwk = { kty: 'EC', crv: 'P-256', x: clientPoint.subarray(1, 33).toString('base64url'), y: clientPoint.subarray(33).toString('base64url') };
  const viaKeyObject = crypto.createPublicKey({ key: jwk, format: 'jwk' }).export({ type: 'spki', format: 'der' });
  assert.deepEqual(clientSpki, viaKeyObject);
  const share = Buffer.concat([clientRandom, clientSpki]);
  assert.equal(share.length, SHARE_LENGTH);

  // Identity frame: 00 7B || share || sealed identity; the lengths count the sealed part.
  const identityText = Buffer.from(compactJson(identity), 'utf8');
  const bodyLength = 2 + SHARE_LENGTH + identityText.length + 28;
  const shareLength = Buffer.alloc(2);
  shareLength.writeUInt16BE(SHARE_LENGTH);
  const prefix = Buffer.concat([header(KIND_IDENTITY, 0, bodyLength, false), shareLength, share]);
  const transcript = sha256(hello, serverHello, prefix);

  // The X coordinate is the same for a point and its negation: any Y of the compact X will do.
  const clientShared = client.computeSecret(form === 'compact' ? Buffer.concat([Buffer.from([0x02]), serverX]) : point);
  const salt = sha256(serverRandom, clientRandom);
  const info = Buffer.concat([Buffer.from('vexa-room/tcp/v3', 'utf8'), transcript]);
  const clientKeys = keySchedule(clientShared, salt, info, true);
  const identityFrame = Buffer.concat([prefix, seal(clientKeys.send, 0, prefix, identityText)]);
  assert.equal(identityFrame.length, 17 + bodyLength);

  // Server: reads the share from the identity frame, agrees on the same keys as responder and opens
  // the identity at counter 0; its first sealed frame (the reply) carries counter 0.
  const receivedShare = identityFrame.subarray(19, 19 + identityFrame.readUInt16BE(17));
  const serverShared = server.computeSecret(receivedShare.subarray(32 + 26));
  assert.deepEqual(serverShared, clientShared);
  const serverTranscript = sha256(hello, serverHello, identityFrame.subarray(0, 19 + SHARE_LENGTH));
  const serverKeys = keySchedule(serverShared, sha256(serverRandom, receivedShare.subarray(0, 32)),
    Buffer.concat([Buffer.from('vexa-room/tcp/v3', 'utf8'), serverTranscript]), false);
  assert.deepEqual(open(serverKeys.receive, 0, identityFrame.subarray(0, 19 + SHARE_LENGTH), identityFrame.subarray(19 + SHARE_LENGTH)), identityText);
  const serverReply = sealedFrame(serverKeys.send, 0, reply);
  assert.deepEqual(openFrame(clientKeys.receive, 0, serverReply), reply);

  // The client's first session frame carries counter 1: counter 0 sealed the identity.
  const clientFirst = sealedFrame(clientKeys.send, 1, first);
  assert.deepEqual(openFrame(serverKeys.receive, 1, clientFirst), first);

  return {
    form,
    serverHello: hex(serverHello),
    transcriptHash: hex(transcript),
    sharedSecret: hex(clientShared),
    salt: hex(salt),
    okm: hex(clientKeys.okm),
    clientSendKeyId: hex(clientKeys.send.keyId),
    clientReceiveKeyId: hex(clientKeys.receive.keyId),
    identityFrame: hex(identityFrame),
    serverReply: hex(serverReply),
    clientFirstFrame: hex(clientFirst),
  };
}

function peerVector() {
  const master = fixed('peer master key');
  const context = fixed('peer context').toString('hex').slice(0, 32);
  const salt = sha256(Buffer.from(context, 'ascii'));
  const info = Buffer.from('vexa-room/udp/v3', 'utf8');
  const initiator = keySchedule(master, salt, info, true);
  const responder = keySchedule(master, salt, info, false);
  const ping = { kind: 64, control: 'transport:ping\n', body: '01234567' };
  const pong = { kind: 64, control: 'transport:pong\n', body: '01234567' };
  const initiatorDatagram = sealedFrame(initiator.send, 0, ping);
  const responderDatagram = sealedFrame(responder.send, 0, pong);
  assert.deepEqual(openFrame(responder.receive, 0, initiatorDatagram), ping);
  assert.deepEqual(openFrame(initiator.receive, 0, responderDatagram), pong);
  return {
    master: master.toString('base64'),
    context,
    okm: hex(initiator.okm),
    initiatorSendKeyId: hex(initiator.send.keyId),
    initiatorReceiveKeyId: hex(initiator.receive.keyId),
    ping,
    pong,
    initiatorDatagram: hex(initiatorDatagram),
    responderDatagram: hex(responderDatagram),
  };
}

export function makeVector() {
  const inputs = {
    clientScalar: fixed('client ephemeral scalar'),
    clientRandom: fixed('client random'),
    serverScalar: fixed('server ephemeral scalar'),
    serverRandom: fixed('server random'),
    identity: { ticket: 'd7f1c0a2', nickname: '小明', clientId: '0123456789abcdef0123456789abcdef', version: '0.9.6' },
    reply: { kind: 4, control: 'ok:1\n', body: '{"clientId":"0123456789abcdef0123456789abcdef"}' },
    first: { kind: 16, control: 'op:200\nrequestId:1\n', body: '{}' },
  };
  return {
    clientScalar: hex(inputs.clientScalar),
    clientRandom: hex(inputs.clientRandom),
    serverScalar: hex(inputs.serverScalar),
    serverRandom: hex(inputs.serverRandom),
    identityJson: compactJson(inputs.identity),
    hello: hex(plainFrame(KIND_HELLO, Buffer.alloc(0), Buffer.alloc(0))),
    share: hex(Buffer.concat([inputs.clientRandom, spki(ecdhOf(inputs.clientScalar).getPublicKey(null, 'uncompressed'))])),
    reply: inputs.reply,
    first: inputs.first,
    cases: ['uncompressed', 'compressed', 'compact'].map((form) => handshakeCase(form, inputs)),
    peer: peerVector(),
  };
}

export function vectorText() {
  return `${JSON.stringify(makeVector(), null, 2)}\n`;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  if (process.argv.includes('--write')) {
    fs.mkdirSync(path.dirname(VECTOR_PATH), { recursive: true });
    fs.writeFileSync(VECTOR_PATH, vectorText());
  } else {
    process.stdout.write(vectorText());
  }
}
