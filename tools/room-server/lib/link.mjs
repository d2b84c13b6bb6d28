// What the TCP and WebSocket links share: phases, the faults of the identity phase, the send path
// with its one-shot frame changes, and the view's records of one connection.
import { bodyFields } from './view.mjs';

const counterValue = (c) => (c <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(c) : String(c));

export class Link {
  // accept -> (hello) -> identity -> session | refused | silent; closed once the socket is gone.
  phase = 'accept';
  clientId = null;
  closed = false;

  constructor(ctx, transport, remote) {
    Object.assign(this, { ctx, transport, view: ctx.view, faults: ctx.faults, service: ctx.service });
    this.id = ctx.nextId();
    ctx.links.set(this.id, this);
    this.view.record({ event: 'connection', conn: this.id, transport, remote });
  }

  enter(phase, fields = {}) {
    this.phase = phase;
    this.view.record({ event: 'phase', conn: this.id, phase, ...fields });
  }

  // Stays silent from here on when the silence switch names this phase.
  silentAt(phase) {
    if (this.faults.get('silence') !== phase) return false;
    this.phase = 'silent';
    this.view.record({ event: 'silenced', conn: this.id, phase });
    return true;
  }

  closesAt(phase) {
    if (this.faults.get('close') !== phase) return false;
    this.close(`fault close at ${phase}`);
    return true;
  }

  send(packet, mutation) {
    if (this.closed) return;
    if (this.phase === 'session' && this.faults.get('silence') === 'session') {
      this.view.record({ event: 'silenced', conn: this.id, phase: 'session', kind: packet.kind });
      return;
    }
    const change = mutation === undefined ? this.faults.takeNextFrame() : mutation ?? null;
    const written = this.writeFrame(packet, change);
    this.view.record({
      event: 'sent', conn: this.id, kind: packet.kind, control: packet.control.toString('utf8'),
      ...(written.counter !== undefined ? { counter: counterValue(written.counter) } : {}),
      ...(change ? { mutation: change, applied: written.applied } : {}),
    });
  }

  // The identity text has arrived (opened on TCP, plain on WebSocket).
  identity(text) {
    this.enter('identity', { identity: text });
    if (this.closesAt('identity') || this.silentAt('identity')) return;
    this.beforeReply?.();
    if (!this.service.identify(this, text)) {
      this.phase = 'refused';
      return;
    }
    this.phase = 'session';
    if (this.faults.get('stopReading')) this.pause(true);
    this.closesAt('session');
  }

  // One frame after the identity; only a confirmed session hands it to the room service.
  frame(packet, counter) {
    this.view.record({
      event: 'frame', conn: this.id, kind: packet.kind,
      ...(counter !== undefined ? { counter: counterValue(counter) } : {}),
      control: packet.control.toString('utf8'), ...bodyFields(packet.body),
      ...(this.phase === 'session' ? {} : { ignored: this.phase }),
    });
    if (this.phase === 'session') this.service.receive(this, packet);
  }

  protocolError(text) {
    this.view.record({ event: 'error', conn: this.id, phase: this.phase, error: text });
    this.close(text, 1002);
  }

  close(reason, code = 1000) {
    if (this.closed || this.closing) return;
    this.closing = true;
    this.view.record({ event: 'close', conn: this.id, reason });
    this.shutdown(code);
  }

  // The socket is gone; orderly when the client had ended its stream first.
  ended(orderly, fields = {}) {
    if (this.closed) return;
    this.closed = true;
    this.ctx.links.delete(this.id);
    this.service.detach(this);
    this.view.record({ event: 'end', conn: this.id, orderly, ...fields });
  }
}
