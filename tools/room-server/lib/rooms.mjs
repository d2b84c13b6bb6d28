// The room protocol behind the links: identity, heartbeat, requests and their replies, join
// applications decided by the room's host, relay and broadcast. A link hands over the identity
// text and every session frame; everything the service sends goes through link.send.
import { randomBytes } from 'node:crypto';
import { ROUTE_KEYS, linesWithout, parseControl } from './control.mjs';
import { KIND, makePacket } from './frame.mjs';
import { sortedJson } from './handshake.mjs';
import { bodyFields } from './view.mjs';

export const OP = Object.freeze({
  CREATE_ROOM: 100, LIST_ROOMS: 101, JOIN_ROOM: 102, SYNC_ROOM: 103, LEAVE_ROOM: 104,
  RELAY: 200, BROADCAST: 201, DIRECT_REGISTER: 210,
});
export const CAPABILITIES = Object.freeze(['room-descriptors', 'room-sync', 'room-broadcast', 'host-grant']);

// Keys a sender may not pass on to the receivers of a relayed frame.
const ROUTED_AWAY = new Set([...ROUTE_KEYS, 'grant']);
const hexId = () => randomBytes(16).toString('hex');
const json = (value) => Buffer.from(sortedJson(value), 'utf8');

function objectBody(body) {
  try {
    const value = JSON.parse(Buffer.from(body).toString('utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

class Refusal extends Error {}
const refuse = (code) => { throw new Refusal(code); };

export class RoomService {
  clients = new Map(); // clientId -> { clientId, token, link }
  rooms = new Map(); // roomId -> room, in creation order
  tickets = new Map(); // ticket -> clientId
  #joins = new Map(); // forwarded request id -> pending application
  #seq = 0;

  // `sessions` ({clientId, token} records) are identities an earlier run of the server gave out;
  // `remember` is told of every identity given out, so that a restarted server can resume them.
  constructor({ view, faults, udpPort, pageSize = 50, joinTimeoutMs = 30000, serverVersion = 'room-server-test/1',
    sessions = [], remember = () => {} }) {
    Object.assign(this, { view, faults, udpPort, pageSize, joinTimeoutMs, serverVersion, remember });
    for (const { clientId, token } of sessions) this.clients.set(clientId, { clientId, token, link: null });
  }

  // Answers the identity; true when the link is confirmed and in session.
  identify(link, identityText) {
    const fault = this.faults.get('identityReply');
    const identity = objectBody(Buffer.from(identityText, 'utf8'));
    let client = null;
    let error = 'INVALID_ARGUMENT';
    if (identity && !('clientId' in identity)) {
      client = { clientId: hexId(), token: hexId(), link: null };
      this.clients.set(client.clientId, client);
      this.remember([...this.clients.values()].map(({ clientId, token }) => ({ clientId, token })));
    } else if (identity) {
      const known = this.clients.get(identity.clientId);
      error = 'SESSION_EXPIRED';
      if (known && typeof identity.token === 'string' && identity.token === known.token) client = known;
    }
    if (!client || fault === 'refuse') {
      const code = fault === 'refuse' ? this.faults.get('identityError') : error;
      link.send(makePacket(KIND.IDENTITY_REPLY, code ? [['ok', 0], ['error', code]] : [['ok', 0]], {}));
      this.view.record({ event: 'phase', conn: link.id, phase: 'refused', error: code });
      return false;
    }
    const reply = json({ capabilities: CAPABILITIES, clientId: client.clientId, serverVersion: this.serverVersion, token: client.token });
    if (fault) {
      const packets = {
        noOk: makePacket(KIND.IDENTITY_REPLY, '', reply),
        repeatedRoute: makePacket(KIND.IDENTITY_REPLY, 'ok:1\nok:1\n', reply),
        wrongKind: makePacket(KIND.RESPONSE, 'ok:1\n', reply),
      };
      link.send(packets[fault]);
      this.view.record({ event: 'phase', conn: link.id, phase: 'refused', fault });
      return false;
    }
    const resumed = 'clientId' in identity;
    const older = client.link;
    client.link = link;
    link.clientId = client.clientId;
    if (older) older.close('replaced by a newer connection');
    link.send(makePacket(KIND.IDENTITY_REPLY, [['ok', 1]], reply));
    this.view.record({ event: 'phase', conn: link.id, phase: 'confirmed', clientId: client.clientId, resumed });
    return true;
  }

  detach(link) {
    const client = this.clients.get(link.clientId);
    if (client?.link === link) client.link = null;
  }

  // One frame of a confirmed session.
  receive(link, packet) {
    if (packet.kind === KIND.PING) {
      if (!this.faults.get('noPongs')) link.send(makePacket(KIND.PONG, '', packet.body));
      return;
    }
    let control;
    let lines;
    try {
      ({ map: control, lines } = parseControl(packet.control));
    } catch (e) {
      return this.#drop(link, packet, e.message);
    }
    if (packet.kind === KIND.RESPONSE && control.get('op') === String(OP.JOIN_ROOM)) return this.#answerJoin(link, control, packet.body);
    if (packet.kind !== KIND.REQUEST) return this.#drop(link, packet, 'unexpected kind');
    const op = /^[1-9]\d*$/.test(control.get('op') ?? '') ? Number(control.get('op')) : NaN;
    if (op === OP.RELAY || op === OP.BROADCAST) return this.#route(link, op, control, lines, packet.body);
    this.#request(link, op, control, packet.body);
  }

  #drop(link, packet, reason) {
    this.view.record({ event: 'dropped', conn: link.id, kind: packet.kind, reason });
  }

  #request(link, op, control, body) {
    const requestId = control.get('requestId');
    const rule = this.faults.replyRule(op);
    try {
      if (rule.refuse) refuse(rule.refuse);
      if (requestId === undefined || requestId === '') refuse('INVALID_ARGUMENT');
      const request = objectBody(body) ?? refuse('INVALID_ARGUMENT');
      const handlers = {
        [OP.CREATE_ROOM]: () => this.#create(link, request),
        [OP.LIST_ROOMS]: () => this.#list(request),
        [OP.JOIN_ROOM]: () => this.#join(link, control, requestId, body),
        [OP.SYNC_ROOM]: () => this.#sync(link, request),
        [OP.LEAVE_ROOM]: () => this.#leave(link, request),
        [OP.DIRECT_REGISTER]: () => this.#directRegister(link),
      };
      const reply = (handlers[op] ?? (() => refuse('INVALID_ARGUMENT')))();
      // A join is answered later, when the host has decided.
      if (reply !== undefined) this.reply(link, op, requestId, { body: reply });
    } catch (e) {
      if (!(e instanceof Refusal)) throw e;
      this.reply(link, op, requestId, { error: e.message });
    }
  }

  // Sends a kind-18 reply through the op's reply rule (drop, delay, foreign request id, corruption).
  reply(link, op, requestId, { body = {}, error = null, extra = [] }) {
    const rule = this.faults.replyRule(op);
    if (rule.drop) {
      this.view.record({ event: 'dropped', conn: link.id, op, requestId, reason: 'fault drop' });
      return;
    }
    const id = rule.unknownRequestId ? hexId() : requestId;
    const lines = Number.isInteger(op) ? [['op', op]] : [];
    if (id) lines.push(['requestId', id]);
    lines.push(['ok', error ? 0 : 1]);
    if (error) lines.push(['error', error]);
    const sent = Object.hasOwn(rule, 'body') && !error ? rule.body : body;
    let packet = makePacket(KIND.RESPONSE, [...lines, ...extra], Buffer.isBuffer(sent) ? sent : json(sent));
    let mutation;
    if (rule.corrupt === 'control') packet = makePacket(KIND.RESPONSE, Buffer.concat([packet.control, Buffer.from('no colon\n')]), packet.body);
    else if (rule.corrupt === 'body') packet = makePacket(KIND.RESPONSE, packet.control, 'not json');
    else mutation = rule.corrupt;
    const send = () => link.send(packet, mutation);
    if (rule.delayMs) setTimeout(send, rule.delayMs);
    else send();
  }

  record(room) {
    if (Object.hasOwn(room, 'listed')) return room.listed;
    return {
      hostId: room.hostId, locked: room.locked, memberCount: room.members.length, metadata: room.metadata,
      name: room.name, roomId: room.roomId, roomType: room.roomType, version: room.version,
    };
  }

  #addRoom({ roomType, name, locked, metadata, hostId }) {
    const room = { roomId: hexId(), seq: ++this.#seq, roomType, name, locked, metadata, hostId, members: [hostId], version: 1 };
    this.rooms.set(room.roomId, room);
    return room;
  }

  #create(link, { roomType, name, locked, metadata }) {
    if (typeof roomType !== 'string' || typeof name !== 'string' || typeof locked !== 'boolean' ||
        typeof metadata !== 'string') refuse('INVALID_ARGUMENT');
    const room = this.#addRoom({ roomType, name, locked, metadata, hostId: link.clientId });
    this.view.record({ event: 'room', action: 'created', roomId: room.roomId, clientId: link.clientId });
    return this.record(room);
  }

  // Rooms of offline hosts, for lists long enough to page through.
  seedRooms({ count, roomType = 'seeded', locked = false, metadata, namePrefix = 'Room ' }) {
    const hostId = hexId();
    const meta = metadata ?? JSON.stringify({
      id: 'test.seeded', version: '1.0.0', release: 'a'.repeat(64), protocol: '1', targets: ['windows', 'web'],
    });
    for (let i = 1; i <= count; i++) this.#addRoom({ roomType, name: `${namePrefix}${i}`, locked, metadata: meta, hostId });
    return hostId;
  }

  // Records listed exactly as given, for what the server would never make itself: other types,
  // a room id twice, any keys. They sit in creation order among the other rooms, under keys no
  // room id has, so nothing can join, sync or leave them.
  // Answers those keys, for removeRooms.
  seedRecords({ records }) {
    if (!Array.isArray(records)) throw new Error('records must be a list');
    return records.map((listed) => {
      const seq = ++this.#seq;
      const key = `listed-${seq}`;
      this.rooms.set(key, { seq, roomType: listed?.roomType, listed, members: [] });
      return key;
    });
  }

  // Changes the name, lock or metadata of rooms, as a server's own bookkeeping would; checks
  // every edit before it applies any.
  editRooms({ edits }) {
    const checks = { name: (v) => typeof v === 'string', locked: (v) => typeof v === 'boolean', metadata: (v) => typeof v === 'string' };
    if (!Array.isArray(edits)) throw new Error('edits must be a list');
    const rooms = edits.map(({ roomId, ...fields }) => {
      const room = this.rooms.get(roomId);
      if (!room || Object.hasOwn(room, 'listed')) throw new Error(`no room ${roomId}`);
      for (const [key, value] of Object.entries(fields)) {
        if (!checks[key]?.(value)) throw new Error(`bad ${key} for room ${roomId}`);
      }
      return [room, fields];
    });
    for (const [room, fields] of rooms) Object.assign(room, fields);
  }

  // Takes rooms (by room id, or the key of a listed record) off the list at once, as a server that
  // drops them does; their hosts are not told.
  removeRooms({ roomIds }) {
    if (!Array.isArray(roomIds) || !roomIds.every((id) => this.rooms.has(id))) throw new Error('roomIds must name rooms');
    for (const roomId of roomIds) this.rooms.delete(roomId);
  }

  // Pages follow creation order; the cursor is the sequence number of the last room given.
  #list({ roomType, after }) {
    if ((roomType !== undefined && typeof roomType !== 'string') ||
        (after !== undefined && !(typeof after === 'string' && /^\d*$/.test(after)))) refuse('INVALID_ARGUMENT');
    const from = Number(after || 0);
    const rooms = [];
    let more = false;
    for (const room of this.rooms.values()) {
      if (room.seq <= from || (roomType && room.roomType !== roomType)) continue;
      if (rooms.length === this.pageSize) { more = true; break; }
      rooms.push(room);
    }
    return { next: more ? String(rooms.at(-1).seq) : '', rooms: rooms.map((r) => this.record(r)) };
  }

  #memberRoom(link, roomId) {
    const room = this.rooms.get(roomId);
    if (!room || !room.members.includes(link.clientId)) refuse('ROOM_NOT_FOUND');
    return room;
  }

  #join(link, control, requestId, body) {
    const roomId = control.get('roomId');
    const room = this.rooms.get(roomId) ?? refuse('ROOM_NOT_FOUND');
    if (room.hostId === link.clientId) refuse('INVALID_ARGUMENT');
    const host = this.clients.get(room.hostId)?.link ?? refuse('TARGET_UNAVAILABLE');
    const forwardId = hexId();
    const pending = { roomId, applicantId: link.clientId, requestId };
    pending.timer = setTimeout(() => this.#settleJoin(forwardId, { error: 'TIMEOUT' }), this.joinTimeoutMs);
    this.#joins.set(forwardId, pending);
    host.send(makePacket(KIND.REQUEST,
      [['op', OP.JOIN_ROOM], ['requestId', forwardId], ['roomId', roomId], ['from', link.clientId]], body));
    return undefined;
  }

  // The host's kind-18 answer to a forwarded application.
  #answerJoin(link, control, body) {
    const forwardId = control.get('requestId');
    const pending = this.#joins.get(forwardId);
    const room = pending && this.rooms.get(pending.roomId);
    const reason = !pending ? 'unknown join answer' : room?.hostId !== link.clientId ? 'join answer not from the host'
      : control.get('roomId') !== pending.roomId || control.get('to') !== pending.applicantId ? 'join answer route mismatch' : null;
    if (reason) return this.view.record({ event: 'dropped', conn: link.id, op: OP.JOIN_ROOM, requestId: forwardId, reason });
    if (control.get('ok') !== '1') return this.#settleJoin(forwardId, { error: control.get('error') ?? 'INVALID_ARGUMENT' });
    const grant = control.get('grant') === '1';
    if (grant && !room.members.includes(pending.applicantId)) {
      room.members.push(pending.applicantId);
      room.version++;
      this.view.record({ event: 'room', action: 'joined', roomId: room.roomId, clientId: pending.applicantId });
    }
    this.#settleJoin(forwardId, { body, extra: [['roomId', room.roomId], ['grant', grant ? 1 : 0]] });
  }

  // Removes a pending application and its timer; gives it, or nothing when it was already settled.
  #forgetJoin(forwardId) {
    const pending = this.#joins.get(forwardId);
    if (pending) clearTimeout(pending.timer);
    this.#joins.delete(forwardId);
    return pending;
  }

  #settleJoin(forwardId, answer) {
    const pending = this.#forgetJoin(forwardId);
    if (!pending) return;
    const applicant = this.clients.get(pending.applicantId)?.link;
    if (applicant) this.reply(applicant, OP.JOIN_ROOM, pending.requestId, answer);
  }

  #sync(link, { roomId }) {
    // Change fields are not applied: nothing a member sends here moves the room or its binding.
    const room = this.#memberRoom(link, roomId);
    return { ...this.record(room), members: room.members.map((clientId) => ({ clientId })) };
  }

  #leave(link, { roomId }) {
    for (const [forwardId, pending] of this.#joins) {
      // An applicant who gave up is not let in by a late grant.
      if (pending.roomId === roomId && pending.applicantId === link.clientId) this.#forgetJoin(forwardId);
    }
    const room = this.#memberRoom(link, roomId);
    const dissolved = room.hostId === link.clientId;
    if (dissolved) {
      this.rooms.delete(roomId);
      for (const [forwardId, pending] of this.#joins) {
        if (pending.roomId === roomId) this.#settleJoin(forwardId, { error: 'ROOM_NOT_FOUND' });
      }
    } else {
      room.members.splice(room.members.indexOf(link.clientId), 1);
      room.version++;
    }
    this.view.record({ event: 'room', action: dissolved ? 'dissolved' : 'left', roomId, clientId: link.clientId });
    return { dissolved, roomId };
  }

  #directRegister(link) {
    const ticket = hexId();
    this.tickets.set(ticket, link.clientId);
    return { port: this.udpPort(), ticket };
  }

  // Relay (one member) and broadcast (listed members, else all but the sender) as kind-64 frames
  // with the server's own roomId and from, followed by the sender's extension lines.
  #route(link, op, map, lines, body) {
    const room = this.rooms.get(map.get('roomId'));
    const drop = (reason, to) => this.view.record({ event: 'dropped', conn: link.id, op, to, reason });
    if (!room || !room.members.includes(link.clientId)) return drop('sender is not a member of the room');
    let targets;
    if (op === OP.RELAY) targets = map.has('to') ? [map.get('to')] : [];
    else if (map.has('to')) targets = [...new Set(map.get('to').split(','))];
    else targets = room.members.filter((id) => id !== link.clientId);
    if (!targets.length) return drop('no target');
    const control = `roomId:${room.roomId}\nfrom:${link.clientId}\n${linesWithout(lines, ROUTED_AWAY)}`;
    for (const to of targets) {
      const target = room.members.includes(to) ? this.clients.get(to)?.link : null;
      if (!target) drop('target is not an online member', to);
      else target.send(makePacket(KIND.PEER, control, body));
    }
  }

  // A registration datagram's body; records the sender's address for a known ticket.
  registerUdp(frameBody, address, port) {
    const body = objectBody(frameBody);
    const accepted = Boolean(body) && typeof body.ticket === 'string' && this.tickets.get(body.ticket) === body.clientId;
    const client = accepted ? this.clients.get(body.clientId) : null;
    if (client) client.udp = { address, port };
    this.view.record({
      event: 'udp', accepted, address, port,
      ...(body ? { clientId: body.clientId, ticket: body.ticket } : bodyFields(frameBody)),
    });
  }
}
