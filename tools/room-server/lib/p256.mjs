// P-256 public keys as DER SubjectPublicKeyInfo: strict decoding (named curve only, one
// structure with nothing after it, uncompressed, compressed or compact point on the curve) and
// encoding, including the malformed encodings a client must refuse.
import { fail } from './frame.mjs';

const P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffffn;
const B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604bn;
const N = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;
const GX = 0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296n;
const GY = 0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5n;

const OID_EC_PUBLIC_KEY = Buffer.from('06072a8648ce3d0201', 'hex');
const OID_PRIME256V1 = Buffer.from('06082a8648ce3d030107', 'hex');
const OID_SECP384R1 = Buffer.from('06052b81040022', 'hex');
const OID_PRIME_FIELD = Buffer.from('06072a8648ce3d0101', 'hex');

// The 27 bytes every uncompressed P-256 key info starts with.
export const SPKI_PREFIX = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');

const mod = (a) => ((a % P) + P) % P;
function pow(base, exp) {
  let result = 1n;
  for (base = mod(base); exp > 0n; exp >>= 1n, base = mod(base * base)) if (exp & 1n) result = mod(result * base);
  return result;
}
const big = (bytes) => BigInt('0x' + (bytes.length ? bytes.toString('hex') : '0'));
const bytes32 = (n) => Buffer.from(n.toString(16).padStart(64, '0'), 'hex');
const curveRhs = (x) => mod(x * x * x - 3n * x + B);

function yFor(x) {
  // p = 3 (mod 4), so a square root is a power.
  const y = pow(curveRhs(x), (P + 1n) / 4n);
  if (mod(y * y) !== curveRhs(x)) fail('Invalid P256 key');
  return y;
}

// Decodes a SEC1 point into its 65-byte uncompressed form.
export function decodePoint(point) {
  const x = big(point.subarray(1, 33));
  if ((point[0] === 0x04 && point.length !== 65) || ([2, 3, 5].includes(point[0]) && point.length !== 33) ||
      ![2, 3, 4, 5].includes(point[0]) || x >= P) fail('Invalid P256 key');
  let y;
  if (point[0] === 0x04) {
    y = big(point.subarray(33));
    if (y >= P || mod(y * y) !== curveRhs(x)) fail('Invalid P256 key');
  } else {
    const root = yFor(x);
    const other = mod(P - root);
    if (point[0] === 0x05) y = root < other ? root : other;
    else y = (root & 1n) === BigInt(point[0] & 1) ? root : other;
  }
  return Buffer.concat([Buffer.from([4]), bytes32(x), bytes32(y)]);
}

function readTlv(buf, offset) {
  if (offset + 2 > buf.length) fail('Invalid P256 key');
  const tag = buf[offset];
  let length = buf[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count < 1 || count > 2 || start + count > buf.length) fail('Invalid P256 key');
    length = buf.readUIntBE(start, count);
    if (length < 0x80 || (count === 2 && length < 0x100)) fail('Invalid P256 key');
    start += count;
  }
  if (start + length > buf.length) fail('Invalid P256 key');
  return { tag, start, end: start + length, raw: buf.subarray(offset, start + length) };
}

// Decodes exactly one key info structure (nothing may follow it) into an uncompressed point.
export function decodeSpki(der) {
  const outer = readTlv(der, 0);
  if (outer.tag !== 0x30 || outer.end !== der.length) fail('Invalid P256 key');
  const algorithm = readTlv(der, outer.start);
  if (algorithm.tag !== 0x30) fail('Invalid P256 key');
  const keyType = readTlv(der, algorithm.start);
  const curve = readTlv(der, keyType.end);
  if (!keyType.raw.equals(OID_EC_PUBLIC_KEY) || !curve.raw.equals(OID_PRIME256V1) || curve.end !== algorithm.end) {
    fail('Invalid P256 key');
  }
  const bits = readTlv(der, algorithm.end);
  if (bits.tag !== 0x03 || bits.end !== outer.end || bits.end - bits.start < 2 || der[bits.start] !== 0) {
    fail('Invalid P256 key');
  }
  return decodePoint(der.subarray(bits.start + 1, bits.end));
}

function tlv(tag, content) {
  const length = content.length < 0x80 ? Buffer.from([content.length])
    : content.length < 0x100 ? Buffer.from([0x81, content.length]) : Buffer.from([0x82, content.length >> 8, content.length & 0xff]);
  return Buffer.concat([Buffer.from([tag]), length, content]);
}
function integer(n) {
  const hex = n.toString(16);
  let b = Buffer.from(hex.length % 2 ? '0' + hex : hex, 'hex');
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return tlv(0x02, b);
}

// ECParameters spelled out in full instead of the named-curve OID.
function explicitCurveParameters() {
  return tlv(0x30, Buffer.concat([
    integer(1n),
    tlv(0x30, Buffer.concat([OID_PRIME_FIELD, integer(P)])),
    tlv(0x30, Buffer.concat([tlv(0x04, bytes32(P - 3n)), tlv(0x04, bytes32(B))])),
    tlv(0x04, Buffer.concat([Buffer.from([4]), bytes32(GX), bytes32(GY)])),
    integer(N),
    integer(1n),
  ]));
}

// Whether the point can be written in the compact form (X alone stands for the smaller Y).
export function isCompactable(uncompressed) {
  const y = big(uncompressed.subarray(33));
  return y <= mod(P - y);
}

export const KEY_ENCODINGS = Object.freeze([
  'uncompressed', 'compressed', 'compact',
  'hybrid', 'explicitCurve', 'otherCurve', 'notOnCurve', 'infinity', 'trailingByte', 'unusedBits', 'longLength',
]);

// Encodes an uncompressed 65-byte point as key info in one of KEY_ENCODINGS.
export function encodeSpki(uncompressed, encoding = 'uncompressed') {
  const x = uncompressed.subarray(1, 33);
  const yOdd = uncompressed[64] & 1;
  let point = uncompressed;
  let params = OID_PRIME256V1;
  let unused = 0;
  switch (encoding) {
    case 'uncompressed': case 'trailingByte': case 'longLength': break;
    case 'compressed': point = Buffer.concat([Buffer.from([2 + yOdd]), x]); break;
    case 'compact':
      if (!isCompactable(uncompressed)) fail('point has no compact form');
      point = Buffer.concat([Buffer.from([5]), x]);
      break;
    case 'hybrid': point = Buffer.concat([Buffer.from([6 + yOdd]), uncompressed.subarray(1)]); break;
    case 'explicitCurve': params = explicitCurveParameters(); break;
    case 'otherCurve': params = OID_SECP384R1; break;
    case 'notOnCurve': point = Buffer.from(uncompressed); point[64] ^= 1; break;
    case 'infinity': point = Buffer.from([0]); break;
    case 'unusedBits': unused = 1; break;
    default: fail(`unknown key encoding ${encoding}`);
  }
  const spki = tlv(0x30, Buffer.concat([
    tlv(0x30, Buffer.concat([OID_EC_PUBLIC_KEY, params])),
    tlv(0x03, Buffer.concat([Buffer.from([unused]), point])),
  ]));
  if (encoding === 'trailingByte') return Buffer.concat([spki, Buffer.from([0])]);
  // The same structure with a non-minimal outer length (0x81 0x59 instead of 0x59).
  if (encoding === 'longLength') return Buffer.concat([Buffer.from([0x30, 0x81]), spki.subarray(1)]);
  return spki;
}
