// Frame codec: a 17-byte big-endian header, then the control header, then the body.
// Errors are thrown as Error objects whose message is the short wire text.
import { buildControl } from './control.mjs';

export const HEADER_LEN = 17;
export const FRAME_MAGIC = 0xfcfc;
export const FRAME_VERSION = 3;
export const MAX_CONTROL_LEN = 4096;
export const MAX_BODY_LEN = 65536;
export const SEAL_OVERHEAD = 28;

export const KIND = Object.freeze({
  HELLO: 1,
  SERVER_HELLO: 2,
  IDENTITY: 3,
  IDENTITY_REPLY: 4,
  REQUEST: 16,
  RESPONSE: 18,
  PING: 32,
  PONG: 33,
  PEER: 64,
});

export const fail = (text) => { throw new Error(text); };

// A packet is { kind, control: Buffer, body: Buffer }. Control may be given as text, bytes, a list
// of [key, value] pairs or an object; a body as bytes, text, or any other value written as JSON.
export function makePacket(kind, control = '', body = Buffer.alloc(0)) {
  return { kind, control: controlBytesOf(control), body: bodyBytesOf(body) };
}

function controlBytesOf(control) {
  if (Buffer.isBuffer(control)) return control;
  if (control instanceof Uint8Array) return Buffer.from(control);
  if (typeof control === 'string') return Buffer.from(control, 'utf8');
  return buildControl(control);
}

export function bodyBytesOf(body) {
  if (Buffer.isBuffer(body)) return body;
  if (body instanceof Uint8Array) return Buffer.from(body);
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  return Buffer.from(JSON.stringify(body), 'utf8');
}

export function checkFrameHeader(buf) {
  if (buf.length < HEADER_LEN || buf[0] !== 0xfc || buf[1] !== 0xfc || buf[14] !== FRAME_VERSION ||
      buf[15] === 0 || buf[16] > 1) fail('Invalid frame header');
  const controlLength = buf.readUInt32BE(6);
  const bodyLength = buf.readUInt32BE(10);
  if (controlLength > MAX_CONTROL_LEN || bodyLength > MAX_BODY_LEN) fail('Invalid frame length');
  const total = HEADER_LEN + controlLength + bodyLength + (buf[16] === 1 ? SEAL_OVERHEAD : 0);
  if (total !== buf.readUInt32BE(2)) fail('Invalid frame length');
  return total;
}

export function writeFrameHeader(packet, encrypted) {
  const header = Buffer.alloc(HEADER_LEN);
  const total = HEADER_LEN + packet.control.length + packet.body.length + (encrypted ? SEAL_OVERHEAD : 0);
  header.writeUInt16BE(FRAME_MAGIC, 0);
  // Oversized lengths are written truncated and then refused by the check below.
  header.writeUInt32BE(total >>> 0, 2);
  header.writeUInt32BE(packet.control.length >>> 0, 6);
  header.writeUInt32BE(packet.body.length >>> 0, 10);
  header[14] = FRAME_VERSION;
  header[15] = packet.kind & 0xff;
  header[16] = encrypted ? 1 : 0;
  if (packet.kind !== (packet.kind & 0xff)) fail('Invalid frame header');
  checkFrameHeader(header);
  return header;
}

export function encodeFrame(packet) {
  return Buffer.concat([writeFrameHeader(packet, false), packet.control, packet.body]);
}

export function decodeFrame(buf) {
  const total = checkFrameHeader(buf);
  if (total !== buf.length) fail('Truncated frame');
  if (buf[16] === 1) fail('Encrypted frame');
  const controlEnd = HEADER_LEN + buf.readUInt32BE(6);
  return { kind: buf[15], control: buf.subarray(HEADER_LEN, controlEnd), body: buf.subarray(controlEnd) };
}

// Splits a byte stream into whole frames. A bad header is thrown at once, before the rest of
// that frame is waited for, so a peer can never make the reader hold more than one frame.
export class FrameSplitter {
  #pending = Buffer.alloc(0);

  push(chunk) {
    this.#pending = this.#pending.length ? Buffer.concat([this.#pending, chunk]) : chunk;
    const frames = [];
    while (this.#pending.length >= HEADER_LEN) {
      const total = checkFrameHeader(this.#pending);
      if (this.#pending.length < total) break;
      frames.push(Buffer.from(this.#pending.subarray(0, total)));
      this.#pending = this.#pending.subarray(total);
    }
    return frames;
  }
}
