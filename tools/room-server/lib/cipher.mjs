// Session cipher: AES-256-GCM, nonce = 4-byte key id || 64-bit counter, the frame header as
// additional data. Stream mode wants exactly the next counter; datagram mode keeps a window.
import { createCipheriv, createDecipheriv } from 'node:crypto';
import { HEADER_LEN, checkFrameHeader, fail, writeFrameHeader } from './frame.mjs';

export const MAX_COUNTER = 0xfffffffen;
export const REPLAY_WINDOW = 256n;
const TAG_LEN = 16;
const NONCE_LEN = 12;
const MAX_SEAL_INPUT = 2 ** 36;

export class CipherDirection {
  constructor(key, keyId) {
    this.key = Buffer.from(key);
    this.keyId = Buffer.from(keyId);
    this.counter = 0n;
    this.highest = null;
    this.seen = new Set();
  }
}

export function nonceOf(keyId, counter) {
  const nonce = Buffer.alloc(NONCE_LEN);
  keyId.copy(nonce, 0);
  nonce.writeBigUInt64BE(counter, 4);
  return nonce;
}

// Returns nonce || ciphertext || tag and moves the counter on.
export function sealPayload(dir, aad, plaintext) {
  if (dir.counter > MAX_COUNTER) fail('Session exhausted');
  if (plaintext.length > MAX_SEAL_INPUT || aad.length > MAX_SEAL_INPUT) fail('Encryption failed');
  const nonce = nonceOf(dir.keyId, dir.counter);
  const gcm = createCipheriv('aes-256-gcm', dir.key, nonce);
  gcm.setAAD(aad);
  const sealed = Buffer.concat([nonce, gcm.update(plaintext), gcm.final(), gcm.getAuthTag()]);
  dir.counter += 1n;
  return sealed;
}

export function encodeSealedFrame(dir, packet) {
  const header = writeFrameHeader(packet, true);
  return Buffer.concat([header, sealPayload(dir, header, Buffer.concat([packet.control, packet.body]))]);
}

// Opens nonce || ciphertext || tag; the direction changes only when everything passed.
export function openPayload(dir, aad, sealed, datagram) {
  if (!sealed.subarray(0, 4).equals(dir.keyId)) fail('Cipher mismatch');
  const counter = sealed.readBigUInt64BE(4);
  if (counter > MAX_COUNTER) fail('Replay');
  if (!datagram && counter !== dir.counter) fail('Replay');
  if (datagram && (dir.seen.has(counter) ||
      (dir.highest !== null && dir.highest > counter && dir.highest - counter >= REPLAY_WINDOW))) {
    fail('Replay');
  }
  let plaintext;
  try {
    const gcm = createDecipheriv('aes-256-gcm', dir.key, sealed.subarray(0, NONCE_LEN));
    gcm.setAAD(aad);
    gcm.setAuthTag(sealed.subarray(sealed.length - TAG_LEN));
    // Nothing is released before final() has verified the tag.
    plaintext = Buffer.concat([gcm.update(sealed.subarray(NONCE_LEN, sealed.length - TAG_LEN)), gcm.final()]);
  } catch {
    fail('Authentication failed');
  }
  if (!datagram) {
    dir.counter += 1n;
  } else {
    dir.highest = dir.highest === null || counter > dir.highest ? counter : dir.highest;
    dir.seen.add(counter);
    for (const c of dir.seen) if (dir.highest - c >= REPLAY_WINDOW) dir.seen.delete(c);
  }
  return plaintext;
}

export function openSealedFrame(dir, frame, datagram = false) {
  const total = checkFrameHeader(frame);
  if (total !== frame.length) fail('Truncated frame');
  if (frame[16] !== 1) fail('Cipher mismatch');
  const plaintext = openPayload(dir, frame.subarray(0, HEADER_LEN), frame.subarray(HEADER_LEN), datagram);
  const controlLength = frame.readUInt32BE(6);
  return {
    kind: frame[15],
    control: plaintext.subarray(0, controlLength),
    body: plaintext.subarray(controlLength),
  };
}
