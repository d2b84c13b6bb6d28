// Client side of both links, for tests: the TCP initiator with sealed frames and strict counters,
// and the WebSocket link with plain frames. Received frames queue in an inbox from which a test
// takes the next one, or the next one that matches.
import { randomBytes } from 'node:crypto';
import { connect } from 'node:net';
import WebSocket from 'ws';
import { encodeSealedFrame, openSealedFrame } from './cipher.mjs';
import { parseControl } from './control.mjs';
import { FrameSplitter, KIND, decodeFrame, encodeFrame, makePacket } from './frame.mjs';
import { Initiator, sortedJson } from './handshake.mjs';

// How long a wait for something that should come soon lasts before it fails: generous, since a
// loaded machine can hold this process back for seconds. Waits that show that nothing comes pass
// their own, short time.
export const PATIENCE_MS = 10000;

export class Inbox {
  #items = [];
  #waiters = new Set();
  #drain = null;

  put(item) {
    if (this.#drain) return this.#drain(item);
    this.#items.push(item);
    for (const waiter of this.#waiters) waiter.check();
  }

  // Hands every queued item ({packet} or {error}) and each later one to `listener`, in order,
  // instead of queuing them: for a relay that forwards frames as they come.
  drain(listener) {
    this.#drain = listener;
    for (const item of this.#items.splice(0)) listener(item);
  }

  get size() { return this.#items.length; }

  // The first queued packet that matches; an error queued before it is thrown instead.
  take(match = () => true, timeoutMs = PATIENCE_MS) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          for (let i = 0; i < this.#items.length; i++) {
            const item = this.#items[i];
            if (!item.error && !match(item.packet)) continue;
            this.#items.splice(i, 1);
            finish();
            if (item.error) reject(item.error);
            else resolve(item.packet);
            return;
          }
        },
      };
      const timer = setTimeout(() => { finish(); reject(new Error(`timeout after ${timeoutMs} ms`)); }, timeoutMs);
      const finish = () => { clearTimeout(timer); this.#waiters.delete(waiter); };
      this.#waiters.add(waiter);
      waiter.check();
    });
  }
}

export const controlOf = (packet) => parseControl(packet.control).map;
export const bodyJson = (packet) => JSON.parse(packet.body.toString('utf8'));

class ClientBase {
  inbox = new Inbox();

  next(timeoutMs) { return this.inbox.take(undefined, timeoutMs); }

  // Reads the identity reply; resolves with its body when "ok" is "1", else throws.
  async identify(timeoutMs) {
    const reply = await this.next(timeoutMs);
    if (reply.kind !== KIND.IDENTITY_REPLY || controlOf(reply).get('ok') !== '1') {
      const error = new Error('identity refused');
      error.reply = reply;
      throw error;
    }
    this.identity = bodyJson(reply);
    return this.identity;
  }

  // Sends a request and resolves with its kind-18 reply, leaving other frames queued.
  async request(op, body = {}, control = [], timeoutMs) {
    const requestId = randomBytes(16).toString('hex');
    this.send(makePacket(KIND.REQUEST, [['op', op], ['requestId', requestId], ...control], body));
    return this.inbox.take((p) => p.kind === KIND.RESPONSE && controlOf(p).get('requestId') === requestId, timeoutMs);
  }
}

// Resolves with the bytes of the next whole frame of a socket, or rejects with the reader's text.
class FrameReader {
  #splitter = new FrameSplitter();
  #frames = [];
  #failure = null;
  #wake = null;

  constructor(socket, onFrame) {
    this.onFrame = onFrame;
    socket.on('data', (chunk) => {
      try {
        for (const frame of this.#splitter.push(chunk)) this.#deliver(frame);
      } catch (e) {
        this.#fail(e);
        socket.destroy();
      }
    });
    socket.on('end', () => this.#fail(new Error('读取失败')));
    socket.on('error', () => this.#fail(new Error('读取失败')));
  }

  #deliver(frame) {
    if (this.onFrame) return this.onFrame(frame);
    this.#frames.push(frame);
    this.#wake?.();
  }

  #fail(error) {
    if (this.#failure) return;
    this.#failure = error;
    if (this.onFrame) this.onFrame(null, error);
    this.#wake?.();
  }

  async frame(timeoutMs = PATIENCE_MS) {
    // The monotonic clock: the wall clock may be set while this waits.
    const deadline = performance.now() + timeoutMs;
    while (!this.#frames.length) {
      if (this.#failure) throw this.#failure;
      const left = deadline - performance.now();
      if (left <= 0) throw new Error('timeout');
      await new Promise((wake) => {
        const timer = setTimeout(wake, left);
        this.#wake = () => { clearTimeout(timer); wake(); };
      });
    }
    return this.#frames.shift();
  }
}

export class TcpClient extends ClientBase {
  constructor(socket, cipher, serverHello) {
    super();
    Object.assign(this, { socket, cipher, serverHello });
    this.ended = new Promise((done) => socket.on('close', done));
  }

  // Opens frames as they arrive, in order; the first failure ends the stream.
  receive(frame, error) {
    if (this.broken) return;
    if (error) {
      this.broken = true;
      return this.inbox.put({ error });
    }
    try {
      this.inbox.put({ packet: openSealedFrame(this.cipher.receive, frame) });
    } catch (e) {
      this.broken = true;
      this.inbox.put({ error: e });
    }
  }

  send(packet) { this.socket.write(encodeSealedFrame(this.cipher.send, packet)); }

  // Ends the sending direction, as the real client does, and waits for the socket to close.
  end() {
    this.socket.end();
    return this.ended;
  }
}

export async function connectTcp({ host = '127.0.0.1', port, identity = {}, privateKey, clientRandom, timeoutMs = PATIENCE_MS }) {
  const socket = connect({ host, port, noDelay: true });
  socket.on('error', () => {});
  await new Promise((done, failed) => { socket.once('connect', done); socket.once('error', failed); });
  const reader = new FrameReader(socket);
  try {
    const initiator = new Initiator({ privateKey, clientRandom });
    socket.write(initiator.hello);
    const serverHello = await reader.frame(timeoutMs);
    const { frame, cipher } = initiator.identityFrame(serverHello, sortedJson(identity));
    const client = new TcpClient(socket, cipher, serverHello);
    reader.onFrame = (f, error) => client.receive(f, error);
    socket.write(frame);
    return client;
  } catch (e) {
    socket.destroy();
    throw e;
  }
}

export class WsClient extends ClientBase {
  noise = [];

  constructor(ws) {
    super();
    this.ws = ws;
    this.ended = new Promise((done) => ws.on('close', (code) => done(code)));
    ws.on('ping', () => this.noise.push('ping'));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return this.noise.push('text');
      try {
        this.inbox.put({ packet: decodeFrame(data) });
      } catch (e) {
        this.inbox.put({ error: e });
      }
    });
    ws.on('close', () => this.inbox.put({ error: new Error('closed') }));
  }

  send(packet) { this.ws.send(encodeFrame(packet), { binary: true }); }

  sendRaw(bytes, binary = true) { this.ws.send(bytes, { binary }); }

  end() {
    this.ws.terminate();
    return this.ended;
  }
}

// Opens "/ws" and sends the identity; rejects with the opening failure (an HTTP status on the
// error's statusCode).
export async function connectWs({ url, identity = {}, sendIdentity = true, ...tls }) {
  // tls: ca, servername, handshakeTimeout and the other options of the WebSocket client.
  const ws = new WebSocket(url, tls);
  ws.on('error', () => {});
  await new Promise((done, failed) => {
    ws.once('open', done);
    ws.once('unexpected-response', (req, res) => {
      const error = new Error(`HTTP ${res.statusCode}`);
      error.statusCode = res.statusCode;
      ws.terminate();
      failed(error);
    });
    ws.once('error', failed);
  });
  const client = new WsClient(ws);
  if (sendIdentity) client.send(makePacket(KIND.IDENTITY, '', sortedJson(identity)));
  return client;
}
