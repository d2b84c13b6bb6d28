// The TCP link, server side: HELLO, SERVER_HELLO, the identity frame, then sealed frames with
// strict counters both ways. Any frame that fails its checks ends the connection.
import { encodeSealedFrame, openSealedFrame } from './cipher.mjs';
import { FrameSplitter, encodeFrame } from './frame.mjs';
import { Responder } from './handshake.mjs';
import { Link } from './link.mjs';

export class TcpLink extends Link {
  #socket;
  #splitter = new FrameSplitter();
  #responder;
  #cipher;
  #sawEnd = false;

  constructor(ctx, socket) {
    super(ctx, 'tcp', `${socket.remoteAddress}:${socket.remotePort}`);
    this.#socket = socket;
    socket.setNoDelay(true);
    socket.on('end', () => { this.#sawEnd = true; });
    socket.on('error', () => {});
    socket.on('close', () => this.ended(this.#sawEnd));
    socket.on('data', (chunk) => this.#data(chunk));
    if (this.closesAt('accept') || this.silentAt('accept')) return;
    this.#responder = new Responder({ ...ctx.handshake, variant: this.faults.get('serverHello') });
  }

  #data(chunk) {
    if (this.closing) return;
    let frames;
    try {
      frames = this.#splitter.push(chunk);
    } catch (e) {
      return this.protocolError(e.message);
    }
    for (const frame of frames) {
      if (this.closed || this.closing) return;
      this.#frame(frame);
    }
  }

  #frame(frame) {
    try {
      if (this.phase === 'accept') return this.#hello(frame);
      if (this.phase === 'hello') {
        const { cipher, identity } = this.#responder.acceptIdentity(frame);
        this.#cipher = cipher;
        return this.identity(identity);
      }
      if (this.phase === 'session' || this.phase === 'refused') {
        const counter = frame.length >= 29 ? frame.readBigUInt64BE(21) : undefined;
        return this.frame(openSealedFrame(this.#cipher.receive, frame), counter);
      }
      this.view.record({ event: 'frame', conn: this.id, bytes: frame.length, ignored: this.phase });
    } catch (e) {
      this.protocolError(e.message);
    }
  }

  #hello(frame) {
    this.#responder.acceptHello(frame);
    this.enter('hello');
    if (this.closesAt('hello') || this.silentAt('hello')) return;
    const serverHello = this.#responder.serverHello();
    this.#socket.write(serverHello);
    this.view.record({ event: 'sent', conn: this.id, kind: serverHello[15], variant: this.#responder.variant });
  }

  writeFrame(packet, mutation) {
    const send = this.#cipher.send;
    if (mutation === 'plain') {
      this.#socket.write(encodeFrame(packet));
      return { applied: true };
    }
    if (mutation === 'skipCounter') send.counter += 1n;
    const counter = send.counter;
    const bytes = encodeSealedFrame(send, packet);
    if (mutation === 'tampered') bytes[bytes.length - 1] ^= 0x01;
    if (mutation === 'badMagic') bytes[1] ^= 0x01;
    this.#socket.write(bytes);
    return { counter, applied: ['skipCounter', 'tampered', 'badMagic'].includes(mutation) };
  }

  pause(paused) {
    if (paused) this.#socket.pause();
    else this.#socket.resume();
  }

  shutdown() {
    this.#socket.end();
  }

  destroy() {
    this.#socket.destroy();
  }
}
