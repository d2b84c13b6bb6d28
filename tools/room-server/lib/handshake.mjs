// Key schedule and the TCP handshake in both roles. The client (initiator) writes HELLO, reads
// SERVER_HELLO and writes the identity frame: share length, share (client random and its key
// info), then the identity JSON sealed under the new keys. The server (responder) answers HELLO
// and opens the identity. Randoms and ephemeral keys can be given, for known-answer vectors.
import { createECDH, createHash, hkdfSync, randomBytes } from 'node:crypto';
import { CipherDirection, openPayload, sealPayload } from './cipher.mjs';
import { HEADER_LEN, KIND, SEAL_OVERHEAD, decodeFrame, encodeFrame, fail, makePacket, writeFrameHeader } from './frame.mjs';
import { KEY_ENCODINGS, SPKI_PREFIX, decodeSpki, encodeSpki, isCompactable } from './p256.mjs';

export const TCP_INFO = 'vexa-room/tcp/v3';
export const SHARE_LEN = 123;

const sha256 = (...parts) => parts.reduce((h, p) => h.update(p), createHash('sha256')).digest();

export function deriveSessionCipher(ikm, salt, info, initiator) {
  const okm = Buffer.from(hkdfSync('sha256', ikm, salt, info, 72));
  const first = new CipherDirection(okm.subarray(0, 32), okm.subarray(64, 68));
  const second = new CipherDirection(okm.subarray(32, 64), okm.subarray(68, 72));
  okm.fill(0);
  return initiator ? { send: first, receive: second } : { send: second, receive: first };
}

function linkCipher(secret, serverRandom, clientRandom, transcript, initiator) {
  const cipher = deriveSessionCipher(secret, sha256(serverRandom, clientRandom),
    Buffer.concat([Buffer.from(TCP_INFO), transcript]), initiator);
  secret.fill(0);
  return cipher;
}

function ephemeral(privateKey) {
  const ecdh = createECDH('prime256v1');
  if (privateKey) ecdh.setPrivateKey(privateKey);
  else ecdh.generateKeys();
  return ecdh;
}

export const helloFrame = () => encodeFrame(makePacket(KIND.HELLO));

// Compact JSON with the keys of every object in byte order, as clients write their identity.
export function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

export class Initiator {
  constructor({ privateKey, clientRandom } = {}) {
    this.ecdh = ephemeral(privateKey);
    this.clientRandom = clientRandom ? Buffer.from(clientRandom) : randomBytes(32);
    this.hello = helloFrame();
  }

  get share() { return Buffer.concat([this.clientRandom, SPKI_PREFIX, this.ecdh.getPublicKey()]); }

  // Checks SERVER_HELLO as received and builds the identity frame; throws the client's texts.
  identityFrame(serverHello, identityText) {
    const answer = decodeFrame(serverHello);
    if (answer.kind !== KIND.SERVER_HELLO || answer.control.length) fail('SERVER_HELLO无效');
    if (answer.body.length < 33 || answer.body.length > 256) fail('Invalid server key');
    const serverPoint = decodeSpki(answer.body.subarray(32));
    const identity = Buffer.from(identityText, 'utf8');
    const share = this.share;
    const head = Buffer.alloc(2);
    head.writeUInt16BE(share.length);
    const placeholder = encodeFrame(makePacket(KIND.IDENTITY, '',
      Buffer.concat([head, share, Buffer.alloc(identity.length + SEAL_OVERHEAD)])));
    const prefix = placeholder.subarray(0, HEADER_LEN + 2 + share.length);
    const transcript = sha256(this.hello, serverHello, prefix);
    const cipher = linkCipher(this.ecdh.computeSecret(serverPoint), answer.body.subarray(0, 32),
      this.clientRandom, transcript, true);
    return { frame: Buffer.concat([prefix, sealPayload(cipher.send, prefix, identity)]), cipher };
  }
}

// SERVER_HELLO variants beyond the key encodings of p256.mjs.
export const SERVER_HELLO_VARIANTS = Object.freeze([
  ...KEY_ENCODINGS, 'wrongKind', 'controlLine', 'sealedFlag', 'shortBody', 'longBody', 'oneKeyByte',
]);

export class Responder {
  constructor({ privateKey, serverRandom, variant = 'uncompressed' } = {}) {
    if (!SERVER_HELLO_VARIANTS.includes(variant)) fail(`unknown SERVER_HELLO variant ${variant}`);
    this.variant = variant;
    this.ecdh = ephemeral(privateKey);
    // The compact form needs the smaller of the two Y values; draw again until it fits.
    while (variant === 'compact' && !privateKey && !isCompactable(this.ecdh.getPublicKey())) this.ecdh.generateKeys();
    this.serverRandom = serverRandom ? Buffer.from(serverRandom) : randomBytes(32);
  }

  acceptHello(frame) {
    const hello = decodeFrame(frame);
    if (hello.kind !== KIND.HELLO || hello.control.length || hello.body.length) fail('Invalid HELLO');
    this.hello = frame;
  }

  // The SERVER_HELLO frame in this responder's variant; the transcript takes it as sent.
  serverHello() {
    const key = KEY_ENCODINGS.includes(this.variant) ? encodeSpki(this.ecdh.getPublicKey(), this.variant)
      : encodeSpki(this.ecdh.getPublicKey());
    let body = Buffer.concat([this.serverRandom, key]);
    let kind = KIND.SERVER_HELLO;
    let control = '';
    switch (this.variant) {
      case 'wrongKind': kind = KIND.IDENTITY_REPLY; break;
      case 'controlLine': control = 'ok:1\n'; break;
      case 'shortBody': body = body.subarray(0, 32); break;
      case 'longBody': body = Buffer.concat([body, Buffer.alloc(257 - body.length)]); break;
      case 'oneKeyByte': body = body.subarray(0, 33); break;
      default: break;
    }
    const packet = makePacket(kind, control, body);
    this.sentServerHello = this.variant === 'sealedFlag'
      ? Buffer.concat([writeFrameHeader(packet, true), body, randomBytes(SEAL_OVERHEAD)])
      : encodeFrame(packet);
    return this.sentServerHello;
  }

  // Opens the identity frame; gives the session cipher (server side) and the identity text.
  acceptIdentity(frame) {
    const { kind, control, body } = decodeFrame(frame);
    if (kind !== KIND.IDENTITY || control.length) fail('Invalid identity frame');
    if (body.length < 2 + SHARE_LEN + SEAL_OVERHEAD || body.readUInt16BE(0) !== SHARE_LEN ||
        !body.subarray(2 + 32, 2 + 32 + SPKI_PREFIX.length).equals(SPKI_PREFIX)) fail('Invalid identity frame');
    const share = body.subarray(2, 2 + SHARE_LEN);
    let secret;
    try {
      secret = this.ecdh.computeSecret(share.subarray(32 + SPKI_PREFIX.length));
    } catch {
      fail('Invalid P256 key');
    }
    const prefix = frame.subarray(0, HEADER_LEN + 2 + SHARE_LEN);
    const transcript = sha256(this.hello, this.sentServerHello, prefix);
    const cipher = linkCipher(secret, this.serverRandom, share.subarray(0, 32), transcript, false);
    const identity = openPayload(cipher.receive, prefix, body.subarray(2 + SHARE_LEN), false);
    return { cipher, identity: identity.toString('utf8') };
  }
}
