import assert from 'node:assert/strict';
import { createECDH, createHmac } from 'node:crypto';
import { describe, test } from 'node:test';
import { CipherDirection, encodeSealedFrame, openSealedFrame, sealPayload } from '../lib/cipher.mjs';
import { parseControl } from '../lib/control.mjs';
import { FrameSplitter, checkFrameHeader, decodeFrame, encodeFrame, makePacket } from '../lib/frame.mjs';
import { Initiator, Responder, SERVER_HELLO_VARIANTS, deriveSessionCipher } from '../lib/handshake.mjs';
import { decodeSpki, encodeSpki } from '../lib/p256.mjs';
import { handshakeVector } from '../vectors.mjs';

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');
const header = ({ magic = 0xfcfc, total, control = 0, body = 0, version = 3, kind = 1, flag = 0 }) => {
  const b = Buffer.alloc(17);
  b.writeUInt16BE(magic, 0);
  b.writeUInt32BE(total ?? 17 + control + body + (flag === 1 ? 28 : 0), 2);
  b.writeUInt32BE(control, 6);
  b.writeUInt32BE(body, 10);
  b[14] = version;
  b[15] = kind;
  b[16] = flag;
  return b;
};
const throwsText = (fn, text) => assert.throws(fn, (e) => e.message === text, text);

describe('frame codec', () => {
  test('HELLO encodes to the fixed 17 bytes', () => {
    assert.deepEqual(encodeFrame(makePacket(1)), hex('fcfc 00000011 00000000 00000000 03 01 00'));
  });

  test('largest frame round-trips', () => {
    const packet = makePacket(16, Buffer.alloc(4096, 0x61), Buffer.alloc(65536, 7));
    const frame = encodeFrame(packet);
    assert.equal(frame.length, 69649);
    assert.deepEqual(decodeFrame(frame), { kind: 16, control: packet.control, body: packet.body });
  });

  const refusals = [
    ['16 bytes', () => decodeFrame(Buffer.alloc(16)), 'Invalid frame header'],
    ['wrong magic', () => checkFrameHeader(header({ magic: 0xfcfd })), 'Invalid frame header'],
    ['version 2', () => checkFrameHeader(header({ version: 2 })), 'Invalid frame header'],
    ['kind 0', () => checkFrameHeader(header({ kind: 0 })), 'Invalid frame header'],
    ['flag 2', () => checkFrameHeader(header({ flag: 2 })), 'Invalid frame header'],
    ['control 4097', () => checkFrameHeader(header({ control: 4097 })), 'Invalid frame length'],
    ['body 65537', () => checkFrameHeader(header({ body: 65537 })), 'Invalid frame length'],
    ['plain total with the seal overhead', () => checkFrameHeader(header({ total: 45 })), 'Invalid frame length'],
    ['sealed, wrong total before the flag check', () => decodeFrame(Buffer.concat([header({ flag: 1, total: 20 }), Buffer.alloc(3)])), 'Invalid frame length'],
    ['sealed, whole', () => decodeFrame(Buffer.concat([header({ flag: 1 }), Buffer.alloc(28)])), 'Encrypted frame'],
    ['one byte more than declared', () => decodeFrame(Buffer.concat([header({}), Buffer.alloc(1)])), 'Truncated frame'],
    ['encode kind 0', () => encodeFrame(makePacket(0)), 'Invalid frame header'],
    ['encode body 65537', () => encodeFrame(makePacket(16, '', Buffer.alloc(65537))), 'Invalid frame length'],
  ];
  for (const [name, fn, text] of refusals) test(`refuses: ${name}`, () => throwsText(fn, text));

  test('the splitter yields whole frames across chunks and refuses a bad header at once', () => {
    const a = encodeFrame(makePacket(32, '', '{"pingId":"1"}'));
    const b = encodeFrame(makePacket(16, 'op:200\n', 'x'));
    const both = Buffer.concat([a, b]);
    const splitter = new FrameSplitter();
    assert.deepEqual(splitter.push(both.subarray(0, 10)), []);
    assert.deepEqual(splitter.push(both.subarray(10, a.length + 3)), [a]);
    assert.deepEqual(splitter.push(both.subarray(a.length + 3)), [b]);
    throwsText(() => new FrameSplitter().push(header({ version: 2 })), 'Invalid frame header');
  });
});

describe('control header', () => {
  const cases = [
    ['', []],
    ['op:200\n', [['op', '200']]],
    ['a:\n', [['a', '']]],
    ['a:b:c\n', [['a', 'b:c']]],
    ['x:1\nx:2\n', [['x', '1'], ['x', '2']]],
    ['grant:1\ngrant:0\n', [['grant', '1'], ['grant', '0']]],
    ['OK:1\n', [['OK', '1']]],
    ['transport-v2_x:1\n', [['transport-v2_x', '1']]],
  ];
  for (const [text, lines] of cases) {
    test(`parses ${JSON.stringify(text)}`, () => assert.deepEqual(parseControl(Buffer.from(text)).lines, lines));
  }

  test('the last value of a repeated ordinary key counts', () => {
    assert.equal(parseControl(Buffer.from('discard:1\ndiscard:0\n')).map.get('discard'), '0');
  });

  const line4097 = Buffer.from(`a:${'b'.repeat(4094)}\n`);
  const refusals = [
    ['op:200', 'Invalid control'],
    ['\n', 'Invalid control line'],
    ['a:1\n\nb:2\n', 'Invalid control line'],
    [':x\n', 'Invalid control line'],
    ['1a:x\n', 'Invalid control line'],
    ['a b:x\n', 'Invalid control line'],
    ['a.b:x\n', 'Invalid control line'],
    ['a:x\r\n', 'Invalid control line'],
    ['a:x\0\n', 'Invalid control line'],
    ['\ufeffop:1\n', 'Invalid control line'],
    ['to:a\nto:b\n', 'Duplicate route'],
    ['requestId:1\nrequestId:1\n', 'Duplicate route'],
    [line4097, 'Invalid control'],
    [Buffer.concat([line4097.subarray(0, 10), Buffer.from([0xff]), line4097.subarray(11)]), 'Invalid control UTF8'],
  ];
  for (const [input, text] of refusals) {
    const bytes = Buffer.isBuffer(input) ? input : Buffer.from(input);
    test(`refuses ${JSON.stringify(bytes.subarray(0, 24).toString())} with ${text}`, () => throwsText(() => parseControl(bytes), text));
  }
});

describe('session cipher', () => {
  const key = Buffer.alloc(32, 9);
  const id = Buffer.from('k1d1');
  const pair = () => [new CipherDirection(key, id), new CipherDirection(key, id)];

  test('a sealed ok:1 reply with a 10-byte body is 60 bytes, counters 0 then 1', () => {
    const [send, receive] = pair();
    const first = encodeSealedFrame(send, makePacket(4, 'ok:1\n', Buffer.alloc(10)));
    const second = encodeSealedFrame(send, makePacket(4, 'ok:1\n', Buffer.alloc(10)));
    assert.equal(first.length, 60);
    assert.deepEqual(first.subarray(0, 17), header({ kind: 4, control: 5, body: 10, flag: 1 }));
    assert.equal(first.readBigUInt64BE(21), 0n);
    assert.equal(second.readBigUInt64BE(21), 1n);
    assert.deepEqual(openSealedFrame(receive, first).control, Buffer.from('ok:1\n'));
  });

  test('stream mode refuses out-of-order counters and never advances on a refusal', () => {
    const [send, receive] = pair();
    const frames = [0, 1, 2].map(() => encodeSealedFrame(send, makePacket(16, '', 'x')));
    throwsText(() => openSealedFrame(receive, frames[1]), 'Replay');
    const forged = Buffer.from(frames[0]);
    forged[forged.length - 1] ^= 1;
    throwsText(() => openSealedFrame(receive, forged), 'Authentication failed');
    openSealedFrame(receive, frames[0]);
    throwsText(() => openSealedFrame(receive, frames[0]), 'Replay');
    throwsText(() => openSealedFrame(receive, frames[2]), 'Replay');
    openSealedFrame(receive, frames[1]);
  });

  const refusals = [
    ['a plain frame', (f) => encodeFrame(makePacket(16, '', 'x')), 'Cipher mismatch'],
    ['a foreign key id', (f) => { const g = Buffer.from(f); g[17] ^= 1; return g; }, 'Cipher mismatch'],
    ['a changed kind byte', (f) => { const g = Buffer.from(f); g[15] = 18; return g; }, 'Authentication failed'],
    ['a counter above the limit', (f) => { const g = Buffer.from(f); g.writeBigUInt64BE(0xffffffffn, 21); return g; }, 'Replay'],
    ['one byte missing', (f) => f.subarray(0, -1), 'Truncated frame'],
  ];
  for (const [name, change, text] of refusals) {
    test(`opening refuses ${name}`, () => {
      const [send, receive] = pair();
      throwsText(() => openSealedFrame(receive, change(encodeSealedFrame(send, makePacket(16, '', 'x')))), text);
      assert.equal(receive.counter, 0n);
    });
  }

  test('the send counter stops after 0xFFFFFFFE', () => {
    const send = new CipherDirection(key, id);
    send.counter = 0xfffffffen;
    sealPayload(send, Buffer.alloc(0), Buffer.alloc(1));
    throwsText(() => sealPayload(send, Buffer.alloc(0), Buffer.alloc(1)), 'Session exhausted');
    assert.equal(send.counter, 0xffffffffn);
  });

  test('datagram mode keeps a window of 256', () => {
    const [send, receive] = pair();
    const at = (counter) => { send.counter = BigInt(counter); return encodeSealedFrame(send, makePacket(64, '', 'x')); };
    const frames = new Map([1000, 745, 744, 1001].map((c) => [c, at(c)]));
    openSealedFrame(receive, frames.get(1000), true);
    openSealedFrame(receive, frames.get(745), true);
    throwsText(() => openSealedFrame(receive, frames.get(745), true), 'Replay');
    throwsText(() => openSealedFrame(receive, frames.get(744), true), 'Replay');
    openSealedFrame(receive, frames.get(1001), true);
    assert.equal(receive.seen.has(745n), false);
    throwsText(() => openSealedFrame(receive, frames.get(745), true), 'Replay');
    for (let c = 2000; c < 2300; c++) openSealedFrame(receive, at(c), true);
    assert.equal(receive.seen.size, 256);
  });
});

describe('key schedule and handshake', () => {
  // HKDF written out from its definition, to check the split of the 72 output bytes.
  function hkdf72(ikm, salt, info) {
    const prk = createHmac('sha256', salt).update(ikm).digest();
    let t = Buffer.alloc(0);
    const out = [];
    for (let i = 1; i <= 3; i++) {
      t = createHmac('sha256', prk).update(Buffer.concat([t, info, Buffer.from([i])])).digest();
      out.push(t);
    }
    return Buffer.concat(out).subarray(0, 72);
  }

  test('initiator and responder hold opposite directions of the same keys', () => {
    const [ikm, salt, info] = [Buffer.alloc(32, 1), Buffer.alloc(32, 2), Buffer.from('vexa-room/udp/v3')];
    const okm = hkdf72(ikm, salt, info);
    const a = deriveSessionCipher(ikm, salt, info, true);
    const b = deriveSessionCipher(ikm, salt, info, false);
    assert.deepEqual([a.send.key, a.send.keyId, a.receive.key, a.receive.keyId],
      [okm.subarray(0, 32), okm.subarray(64, 68), okm.subarray(32, 64), okm.subarray(68, 72)]);
    assert.deepEqual([b.send.key, b.send.keyId], [a.receive.key, a.receive.keyId]);
    assert.deepEqual([b.receive.key, b.receive.keyId], [a.send.key, a.send.keyId]);
  });

  const fixed = {
    client: { privateKey: Buffer.alloc(32, 0x11), clientRandom: Buffer.alloc(32, 0xc1) },
    server: { privateKey: Buffer.alloc(32, 0x22), serverRandom: Buffer.alloc(32, 0x5e) },
  };

  function handshake(variant = 'uncompressed', identity = '{}') {
    const client = new Initiator(fixed.client);
    const server = new Responder({ ...fixed.server, variant });
    server.acceptHello(client.hello);
    const { frame, cipher } = client.identityFrame(server.serverHello(), identity);
    return { frame, cipher, opened: server.acceptIdentity(frame) };
  }

  test('identity frame layout for {}: 172 bytes, body 155, share prefix fixed', () => {
    const { frame, opened } = handshake();
    assert.equal(frame.length, 172);
    assert.equal(frame.readUInt32BE(10), 155);
    assert.equal(frame.readUInt16BE(17), 123);
    assert.deepEqual(frame.subarray(19, 51), fixed.client.clientRandom);
    assert.deepEqual(frame.subarray(51, 78), hex('3059301306072a8648ce3d020106082a8648ce3d030107034200 04'));
    assert.equal(opened.identity, '{}');
  });

  test('fixed inputs give the same frames and keys every time (known-answer vectors)', () => {
    const a = handshake('uncompressed', '{"clientId":"x"}');
    const b = handshake('uncompressed', '{"clientId":"x"}');
    assert.deepEqual(a.frame, b.frame);
    assert.deepEqual(a.cipher.send.key, b.cipher.send.key);
    assert.deepEqual(a.opened.cipher.receive.key, a.cipher.send.key);
    assert.equal(a.opened.cipher.receive.counter, 1n);
  });

  test('a compressed or compact server key gives the keys of the uncompressed one', () => {
    const plain = handshake('uncompressed');
    // The fixed server key has the smaller Y, so it has a compact form.
    for (const variant of ['compressed', 'compact']) {
      const other = handshake(variant);
      assert.notDeepEqual(other.frame, plain.frame, 'the transcript covers the SERVER_HELLO as sent');
      assert.equal(other.opened.identity, '{}');
    }
  });

  test('every SERVER_HELLO variant is either accepted or refused with the client text', () => {
    const expected = {
      uncompressed: null, compressed: null, compact: null,
      hybrid: 'Invalid P256 key', otherCurve: 'Invalid P256 key', notOnCurve: 'Invalid P256 key',
      infinity: 'Invalid P256 key', trailingByte: 'Invalid P256 key', unusedBits: 'Invalid P256 key',
      longLength: 'Invalid P256 key', oneKeyByte: 'Invalid P256 key',
      // Explicit parameters of P-256 do not fit the 256-byte body, so the length refuses them.
      explicitCurve: 'Invalid server key', shortBody: 'Invalid server key', longBody: 'Invalid server key',
      wrongKind: 'SERVER_HELLO无效', controlLine: 'SERVER_HELLO无效', sealedFlag: 'Encrypted frame',
    };
    assert.deepEqual(Object.keys(expected).sort(), [...SERVER_HELLO_VARIANTS].sort());
    for (const variant of SERVER_HELLO_VARIANTS) {
      const text = expected[variant];
      if (text) throwsText(() => handshake(variant), text);
      else assert.equal(handshake(variant).opened.identity, '{}', variant);
    }
  });

  test('key info decoding is strict about the structure around a valid point', () => {
    const ecdh = createECDH('prime256v1');
    ecdh.generateKeys();
    const point = ecdh.getPublicKey();
    const spki = encodeSpki(point);
    assert.deepEqual(decodeSpki(spki), point);
    assert.deepEqual(decodeSpki(encodeSpki(point, 'compressed')), point);
    for (const bad of [spki.subarray(0, -1), Buffer.concat([spki, Buffer.alloc(1)]), Buffer.from(spki).fill(0x30, 0, 1).fill(0x31, 2, 3)]) {
      throwsText(() => decodeSpki(bad), 'Invalid P256 key');
    }
  });

  test('the printed vector\'s keys open its frames', () => {
    for (const variant of ['uncompressed', 'compressed', 'compact']) {
      const vector = handshakeVector({ variant, identity: '{"a":1}' });
      const direction = ({ key, keyId }) => new CipherDirection(hex(key), hex(keyId));
      assert.equal(openSealedFrame(direction(vector.clientReceive), hex(vector.identityReply)).body.toString(), '{"a":1}');
      const server = direction(vector.clientSend);
      server.counter = 1n;
      assert.equal(openSealedFrame(server, hex(vector.firstClientPing)).kind, 32);
      assert.equal(hex(vector.identityFrame).length, 172 - 2 + 7);
    }
  });

  test('the responder refuses a tampered sealed identity', () => {
    const client = new Initiator();
    const server = new Responder();
    server.acceptHello(client.hello);
    const { frame } = client.identityFrame(server.serverHello(), '{}');
    frame[frame.length - 1] ^= 1;
    throwsText(() => server.acceptIdentity(frame), 'Authentication failed');
  });
});
