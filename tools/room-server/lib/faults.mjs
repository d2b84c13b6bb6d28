// Fault switches. Every switch but nextFrame stays until it is changed or reset; nextFrame is a
// queue of one-shot changes to the next frames the server sends, on whichever connection.
import { SERVER_HELLO_VARIANTS } from './handshake.mjs';
import { validMarketRule } from './market.mjs';

export const PHASES = Object.freeze(['accept', 'hello', 'identity', 'session']);
export const FRAME_MUTATIONS = Object.freeze(['plain', 'tampered', 'badMagic', 'skipCounter', 'sealed', 'twoFrames']);
export const IDENTITY_REPLIES = Object.freeze(['refuse', 'noOk', 'repeatedRoute', 'wrongKind']);
export const WS_ENDS = Object.freeze(['closeThenShut', 'fin', 'reset']);
const REPLY_CORRUPTIONS = Object.freeze(['control', 'body', ...FRAME_MUTATIONS]);

const DEFAULTS = Object.freeze({
  silence: null,
  close: null,
  serverHello: 'uncompressed',
  identityReply: null,
  identityError: null,
  nextFrame: [],
  noPongs: false,
  stopReading: false,
  wsUpgradeStatus: null,
  wsNoise: false,
  wsEnd: null,
  untrustedCert: false,
  replies: {},
  market: null,
});

const oneOf = (list) => (v) => v === null || list.includes(v);
const bool = (v) => typeof v === 'boolean';
const code = (v) => v === null || (typeof v === 'string' && /^[^\n\r\0]+$/.test(v));

function validReplyRule(rule) {
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) return false;
  const checks = {
    refuse: code,
    delayMs: (v) => Number.isInteger(v) && v >= 0,
    drop: bool,
    unknownRequestId: bool,
    corrupt: oneOf(REPLY_CORRUPTIONS),
    body: () => true,
  };
  return Object.entries(rule).every(([k, v]) => checks[k]?.(v));
}

const VALID = {
  silence: oneOf(PHASES),
  close: oneOf(PHASES),
  serverHello: (v) => SERVER_HELLO_VARIANTS.includes(v),
  identityReply: oneOf(IDENTITY_REPLIES),
  identityError: code,
  nextFrame: (v) => Array.isArray(v) && v.every((m) => FRAME_MUTATIONS.includes(m)),
  noPongs: bool,
  stopReading: bool,
  wsUpgradeStatus: (v) => v === null || (Number.isInteger(v) && v >= 200 && v <= 599 && v !== 101),
  wsNoise: bool,
  wsEnd: oneOf(WS_ENDS),
  untrustedCert: bool,
  replies: (v) => v && typeof v === 'object' && !Array.isArray(v) &&
    Object.entries(v).every(([op, rule]) => (op === '*' || /^\d+$/.test(op)) && validReplyRule(rule)),
  market: validMarketRule,
};

export class Faults {
  #state = structuredClone(DEFAULTS);
  #listeners = new Set();

  get current() { return structuredClone(this.#state); }

  // Merges the given switches; throws, changing nothing, on an unknown name or a bad value.
  set(partial) {
    if (!partial || typeof partial !== 'object' || Array.isArray(partial)) throw new Error('faults must be an object');
    const next = { ...this.#state };
    for (const [name, raw] of Object.entries(partial)) {
      if (!(name in VALID)) throw new Error(`unknown fault ${name}`);
      const value = name === 'nextFrame' && typeof raw === 'string' ? [raw] : raw;
      if (!VALID[name](value)) throw new Error(`bad value for ${name}: ${JSON.stringify(raw)}`);
      next[name] = structuredClone(value);
    }
    this.#state = next;
    for (const listener of this.#listeners) listener(this.current);
  }

  reset() {
    this.#state = structuredClone(DEFAULTS);
    for (const listener of this.#listeners) listener(this.current);
  }

  onChange(listener) { this.#listeners.add(listener); }

  get(name) { return this.#state[name]; }

  takeNextFrame() { return this.#state.nextFrame.shift() ?? null; }

  // The reply rule of an op: its own entry, else the "*" entry.
  replyRule(op) { return this.#state.replies[String(op)] ?? this.#state.replies['*'] ?? {}; }
}
