// Control header: UTF-8 lines "key:value\n". The route keys may not repeat; any other key may,
// and its last value counts.
export const ROUTE_KEYS = Object.freeze(['op', 'to', 'ok', 'from', 'error', 'roomId', 'requestId']);
const ROUTE = new Set(ROUTE_KEYS);
const MAX_CONTROL_LEN = 4096;
const KEY = /^[A-Za-z][A-Za-z0-9_-]*$/;
// ignoreBOM keeps a leading byte-order mark in the text, where it then fails the key rule.
const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

const fail = (text) => { throw new Error(text); };

// Returns { map, lines }: map holds the last value of each key, lines every [key, value] in order.
export function parseControl(bytes) {
  let text;
  try { text = utf8.decode(bytes); } catch { fail('Invalid control UTF8'); }
  if (bytes.length > MAX_CONTROL_LEN || (bytes.length > 0 && bytes[bytes.length - 1] !== 0x0a)) {
    fail('Invalid control');
  }
  const map = new Map();
  const lines = [];
  if (text === '') return { map, lines };
  for (const line of text.slice(0, -1).split('\n')) {
    const colon = line.indexOf(':');
    if (colon < 0) fail('Invalid control line');
    const key = line.slice(0, colon);
    const value = line.slice(colon + 1);
    if (!KEY.test(key) || value.includes('\0') || value.includes('\r')) fail('Invalid control line');
    const repeated = map.has(key);
    map.set(key, value);
    lines.push([key, value]);
    if (repeated && ROUTE.has(key)) fail('Duplicate route');
  }
  return { map, lines };
}

// Builds control bytes from [key, value] pairs or an object, and checks them.
export function buildControl(entries) {
  const pairs = Array.isArray(entries) ? entries : Object.entries(entries ?? {});
  const bytes = Buffer.from(pairs.map(([k, v]) => `${k}:${v}\n`).join(''), 'utf8');
  parseControl(bytes);
  return bytes;
}

// The raw lines of a parsed header, kept byte for byte, without the given keys.
export function linesWithout(lines, keys) {
  return lines.filter(([k]) => !keys.has(k)).map(([k, v]) => `${k}:${v}\n`).join('');
}
