// What the server saw: a list of events, each a flat JSON object with an "event" name.
const utf8 = new TextDecoder('utf-8', { fatal: true });

// The text of a body when it is UTF-8, else its base64 under another key.
export function bodyFields(body) {
  try {
    return { body: utf8.decode(body) };
  } catch {
    return { bodyBase64: Buffer.from(body).toString('base64') };
  }
}

const matches = (event, match) => (typeof match === 'function' ? match(event)
  : Object.entries(match).every(([k, v]) => event[k] === v));

export class View {
  events = [];
  #listeners = new Set();
  #waiters = new Set();

  // keep: whether events stay in `events` (waitFor sees only kept events and later ones).
  constructor({ keep = true } = {}) {
    this.keep = keep;
  }

  record(event) {
    if (this.keep) this.events.push(event);
    for (const listener of this.#listeners) listener(event);
    for (const waiter of this.#waiters) if (matches(event, waiter.match)) waiter.done(event);
  }

  on(listener) { this.#listeners.add(listener); return () => this.#listeners.delete(listener); }

  // The number of events so far, to wait only for later ones.
  mark() { return this.events.length; }

  find(match, from = 0) { return this.events.slice(from).find((e) => matches(e, match)); }

  filter(match, from = 0) { return this.events.slice(from).filter((e) => matches(e, match)); }

  // The first event from index `from` on that matches (a function, or fields that must be equal).
  waitFor(match, { from = 0, timeoutMs = 10000 } = {}) {
    const seen = this.find(match, from);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = {
        match,
        done: (event) => { clearTimeout(timer); this.#waiters.delete(waiter); resolve(event); },
      };
      const timer = setTimeout(() => {
        this.#waiters.delete(waiter);
        reject(new Error(`no event ${typeof match === 'function' ? match : JSON.stringify(match)} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.#waiters.add(waiter);
    });
  }
}
