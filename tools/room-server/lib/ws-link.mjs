// The WebSocket link at "/ws": one plain frame per binary message, the kind-3 identity first.
import { randomBytes } from 'node:crypto';
import { STATUS_CODES } from 'node:http';
import { WebSocketServer } from 'ws';
import { CipherDirection, encodeSealedFrame } from './cipher.mjs';
import { KIND, MAX_CONTROL_LEN, MAX_BODY_LEN, HEADER_LEN, decodeFrame, encodeFrame } from './frame.mjs';
import { Link } from './link.mjs';

// An unmasked close message with a status code, as a server sends it.
const closeMessage = (code) => Buffer.from([0x88, 0x02, code >> 8, code & 0xff]);

export class WsLink extends Link {
  #ws;
  #socket;

  constructor(ctx, ws, socket, transport) {
    super(ctx, transport, `${socket.remoteAddress}:${socket.remotePort}`);
    this.#ws = ws;
    this.#socket = socket;
    let sawEnd = false;
    socket.on('end', () => { sawEnd = true; });
    ws.on('error', () => {});
    ws.on('close', (code) => this.ended(sawEnd, { code }));
    ws.on('message', (data, isBinary) => this.#message(data, isBinary));
    this.phase = 'hello';
  }

  #message(data, isBinary) {
    if (this.closing) return;
    if (!isBinary) {
      this.view.record({ event: 'text', conn: this.id, text: data.toString('utf8') });
      return;
    }
    let packet;
    try {
      packet = decodeFrame(data);
    } catch (e) {
      return this.protocolError(e.message);
    }
    if (this.phase !== 'hello') return this.frame(packet);
    if (packet.kind !== KIND.IDENTITY) return this.protocolError('first frame is not the identity');
    this.identity(packet.body.toString('utf8'));
  }

  beforeReply() {
    if (!this.faults.get('wsNoise')) return;
    this.#ws.send('room server notice');
    this.#ws.ping(Buffer.from('before reply'));
    this.view.record({ event: 'sent', conn: this.id, noise: ['text', 'ping'] });
  }

  writeFrame(packet, mutation) {
    let bytes = encodeFrame(packet);
    if (mutation === 'sealed') bytes = encodeSealedFrame(new CipherDirection(randomBytes(32), randomBytes(4)), packet);
    if (mutation === 'twoFrames') bytes = Buffer.concat([bytes, bytes]);
    if (mutation === 'badMagic') bytes[1] ^= 0x01;
    this.#ws.send(bytes, { binary: true });
    return { applied: ['sealed', 'twoFrames', 'badMagic'].includes(mutation) };
  }

  pause(paused) {
    if (paused) this.#ws.pause();
    else this.#ws.resume();
  }

  // Normally the closing handshake: the close message, then the client's answer. The wsEnd switch
  // ends the connection in the other ways a server may.
  shutdown(code) {
    switch (this.faults.get('wsEnd')) {
      case 'closeThenShut':
        // Gone before the client's answer can arrive, which then meets a closed socket.
        this.#socket.write(closeMessage(code), () => this.#socket.destroy());
        return;
      case 'fin':
        this.#socket.end();
        return;
      case 'reset':
        this.#socket.resetAndDestroy();
        return;
      default:
        this.#ws.close(code);
    }
  }

  destroy() {
    this.#ws.terminate();
  }
}

// Handles the upgrade requests of one HTTP or HTTPS server.
export function webSocketUpgrades(ctx, transport) {
  // The largest plain frame; anything bigger is refused by the WebSocket layer itself.
  const wss = new WebSocketServer({ noServer: true, maxPayload: HEADER_LEN + MAX_CONTROL_LEN + MAX_BODY_LEN });
  return (req, socket, head) => {
    socket.on('error', () => {});
    const refuseWith = (status) => socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    if (new URL(req.url, 'http://x').pathname !== '/ws') return refuseWith(404);
    const status = ctx.faults.get('wsUpgradeStatus');
    if (status) {
      ctx.view.record({ event: 'upgradeRefused', transport, status });
      return refuseWith(status);
    }
    const fault = (name) => ctx.faults.get(name) === 'accept';
    if (fault('close') || fault('silence')) {
      ctx.view.record({ event: fault('close') ? 'close' : 'silenced', transport, phase: 'accept' });
      ctx.pendingSockets.add(socket);
      socket.on('close', () => ctx.pendingSockets.delete(socket));
      if (fault('close')) socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => new WsLink(ctx, ws, socket, transport));
  };
}
