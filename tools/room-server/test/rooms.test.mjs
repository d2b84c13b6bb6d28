import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { bodyJson, connectTcp, controlOf } from '../lib/client.mjs';
import { startRoomServer } from '../server.mjs';
import { KIND, encodeFrame, makePacket } from '../lib/frame.mjs';
import { QUIET_MS, rejectsWith, suiteServer } from './helpers.mjs';

const state = suiteServer({ https: false, pageSize: 50, joinTimeoutMs: 400 });

async function call(client, op, body = {}, control = []) {
  const reply = await client.request(op, body, control);
  const c = controlOf(reply);
  return { ok: c.get('ok') === '1', error: c.get('error'), control: c, body: bodyJson(reply), reply };
}

const metadata = JSON.stringify({ id: 'test.board', version: '1.0.0', release: 'b'.repeat(64), protocol: '1', targets: ['windows'] });
const createBody = (name = 'Board night') => ({ roomType: 'board', name, locked: true, metadata });
const application = { password: 'pw', platform: 'web' };

// A host (TCP) with a new room, and an applicant (WebSocket) whose join the host has received.
async function applying() {
  const host = await state.session('tcp');
  const guest = await state.session('ws');
  const room = (await call(host, 100, createBody())).body;
  const requestId = 'c'.repeat(32);
  guest.send(makePacket(KIND.REQUEST, [['op', 102], ['requestId', requestId], ['roomId', room.roomId]], application));
  const forwarded = await host.inbox.take((p) => p.kind === KIND.REQUEST);
  return { host, guest, room, requestId, forwarded, forwardedControl: controlOf(forwarded) };
}

function answer(host, forwardedControl, grant, decision = { allowed: grant, room: { plugin: 'binding' } }) {
  host.send(makePacket(KIND.RESPONSE, [
    ['op', 102], ['requestId', forwardedControl.get('requestId')], ['roomId', forwardedControl.get('roomId')],
    ['to', forwardedControl.get('from')], ['ok', 1], ['grant', grant ? 1 : 0],
  ], decision));
}

const replyTo = (client, requestId) => client.inbox.take((p) => p.kind === KIND.RESPONSE && controlOf(p).get('requestId') === requestId);

async function joined() {
  const setup = await applying();
  answer(setup.host, setup.forwardedControl, true);
  await replyTo(setup.guest, setup.requestId);
  return setup;
}

describe('rooms', () => {
  test('create answers the room record; list shows it', async () => {
    const host = await state.session('tcp');
    const created = await call(host, 100, createBody('Listed'));
    assert.equal(created.ok, true);
    assert.deepEqual([...created.control.keys()], ['op', 'requestId', 'ok']);
    assert.equal(created.control.get('op'), '100');
    assert.deepEqual(created.body, {
      hostId: host.identity.clientId, locked: true, memberCount: 1, metadata, name: 'Listed',
      roomId: created.body.roomId, roomType: 'board', version: 1,
    });
    const list = await call(host, 101, { roomType: 'board' });
    assert.deepEqual(list.body.rooms.find((r) => r.roomId === created.body.roomId), created.body);
    assert.equal(list.body.next, '');
  });

  test('join: the host gets the application, its grant makes the applicant a member', async () => {
    const { host, guest, room, requestId, forwarded, forwardedControl } = await applying();
    assert.deepEqual([...forwardedControl.keys()], ['op', 'requestId', 'roomId', 'from']);
    assert.deepEqual([forwardedControl.get('op'), forwardedControl.get('roomId'), forwardedControl.get('from')],
      ['102', room.roomId, guest.identity.clientId]);
    assert.notEqual(forwardedControl.get('requestId'), requestId, 'the applicant\'s request id stays with the server');
    assert.deepEqual(bodyJson(forwarded), application);

    const decision = { allowed: true, room: { plugin: { id: 'test.board' } }, seat: 2 };
    answer(host, forwardedControl, true, decision);
    const reply = await replyTo(guest, requestId);
    assert.equal(reply.kind, KIND.RESPONSE);
    assert.deepEqual([...controlOf(reply)], [['op', '102'], ['requestId', requestId], ['ok', '1'], ['roomId', room.roomId], ['grant', '1']]);
    assert.deepEqual(bodyJson(reply), decision);

    for (const member of [host, guest]) {
      const sync = await call(member, 103, { roomId: room.roomId });
      assert.deepEqual(sync.body.members, [{ clientId: host.identity.clientId }, { clientId: guest.identity.clientId }]);
      assert.deepEqual([sync.body.hostId, sync.body.version, sync.body.memberCount], [host.identity.clientId, 2, 2]);
    }
  });

  test('join: a grant of 0 answers the applicant without making it a member', async () => {
    const { host, guest, room, requestId, forwardedControl } = await applying();
    answer(host, forwardedControl, false);
    const reply = await replyTo(guest, requestId);
    assert.deepEqual([controlOf(reply).get('ok'), controlOf(reply).get('grant')], ['1', '0']);
    assert.equal((await call(guest, 103, { roomId: room.roomId })).error, 'ROOM_NOT_FOUND');
  });

  test('join refusals: unknown room, offline host, no answer in time, answer after the applicant left', async () => {
    const guest = await state.session('tcp');
    assert.equal((await call(guest, 102, application, [['roomId', 'd'.repeat(32)]])).error, 'ROOM_NOT_FOUND');
    const offline = await state.session('tcp');
    const lonely = (await call(offline, 100, createBody())).body;
    const from = state.server.view.mark();
    await offline.end();
    await state.server.view.waitFor({ event: 'end' }, { from });
    assert.equal((await call(guest, 102, application, [['roomId', lonely.roomId]])).error, 'TARGET_UNAVAILABLE');

    const late = await applying();
    const timedOut = await replyTo(late.guest, late.requestId);
    assert.deepEqual([controlOf(timedOut).get('ok'), controlOf(timedOut).get('error')], ['0', 'TIMEOUT']);
    answer(late.host, late.forwardedControl, true);
    await state.server.view.waitFor({ event: 'dropped', reason: 'unknown join answer' });

    const gaveUp = await applying();
    assert.equal((await call(gaveUp.guest, 104, { roomId: gaveUp.room.roomId })).error, 'ROOM_NOT_FOUND');
    answer(gaveUp.host, gaveUp.forwardedControl, true);
    const members = (await call(gaveUp.host, 103, { roomId: gaveUp.room.roomId })).body.members;
    assert.deepEqual(members, [{ clientId: gaveUp.host.identity.clientId }]);
  });

  test('relay: kind 64 with the server\'s roomId and from, then the sender\'s extension lines', async () => {
    const { host, guest, room } = await joined();
    host.send(makePacket(KIND.REQUEST,
      `op:200\nroomId:${room.roomId}\nto:${guest.identity.clientId}\nfrom:${'e'.repeat(32)}\ntype:move\nx:1\nx:2\ngrant:1\n`, 'payload'));
    const delivered = await guest.inbox.take((p) => p.kind === KIND.PEER);
    assert.equal(delivered.control.toString(), `roomId:${room.roomId}\nfrom:${host.identity.clientId}\ntype:move\nx:1\nx:2\n`);
    assert.equal(delivered.body.toString(), 'payload');

    const outsider = await state.session('tcp');
    outsider.send(makePacket(KIND.REQUEST, [['op', 200], ['roomId', room.roomId], ['to', guest.identity.clientId]], {}));
    guest.send(makePacket(KIND.REQUEST, [['op', 200], ['roomId', room.roomId], ['to', outsider.identity.clientId]], {}));
    const { view } = state.server;
    await view.waitFor({ event: 'dropped', reason: 'sender is not a member of the room' });
    await view.waitFor({ event: 'dropped', reason: 'target is not an online member', to: outsider.identity.clientId });
  });

  test('broadcast: to every other member, or to the listed ones once each', async () => {
    const { host, guest, room } = await joined();
    const third = await state.session('tcp');
    third.send(makePacket(KIND.REQUEST, [['op', 102], ['requestId', 'f'.repeat(32)], ['roomId', room.roomId]], application));
    answer(host, controlOf(await host.inbox.take((p) => p.kind === KIND.REQUEST)), true);
    await replyTo(third, 'f'.repeat(32));

    host.send(makePacket(KIND.REQUEST, `op:201\nroomId:${room.roomId}\ndiscard:1\nmaxAgeMs:50\n`, 'all'));
    for (const member of [guest, third]) {
      const frame = await member.inbox.take((p) => p.kind === KIND.PEER);
      assert.equal(frame.control.toString(), `roomId:${room.roomId}\nfrom:${host.identity.clientId}\ndiscard:1\nmaxAgeMs:50\n`);
      assert.equal(frame.body.toString(), 'all');
    }
    const id = third.identity.clientId;
    guest.send(makePacket(KIND.REQUEST, `op:201\nroomId:${room.roomId}\nto:${id},${id}\n`, 'one'));
    assert.equal((await third.inbox.take((p) => p.kind === KIND.PEER)).body.toString(), 'one');
    await rejectsWith(third.inbox.take((p) => p.kind === KIND.PEER, QUIET_MS), `timeout after ${QUIET_MS} ms`);
    assert.equal(host.inbox.size, 0);
  });

  test('leave: a member leaves, the host leaving dissolves the room and refuses what was pending', async () => {
    const { host, guest, room } = await joined();
    const left = await call(guest, 104, { roomId: room.roomId });
    assert.deepEqual(left.body, { dissolved: false, roomId: room.roomId });
    assert.deepEqual((await call(host, 103, { roomId: room.roomId })).body.version, 3);

    const late = await state.session('tcp');
    late.send(makePacket(KIND.REQUEST, [['op', 102], ['requestId', 'a'.repeat(32)], ['roomId', room.roomId]], application));
    await host.inbox.take((p) => p.kind === KIND.REQUEST);
    assert.deepEqual((await call(host, 104, { roomId: room.roomId })).body, { dissolved: true, roomId: room.roomId });
    assert.equal(controlOf(await replyTo(late, 'a'.repeat(32))).get('error'), 'ROOM_NOT_FOUND');
    assert.equal((await call(host, 103, { roomId: room.roomId })).error, 'ROOM_NOT_FOUND');
    assert.equal((await call(host, 101, { roomType: 'board' })).body.rooms.some((r) => r.roomId === room.roomId), false);
  });

  test('requests the server refuses with INVALID_ARGUMENT', async () => {
    const client = await state.session('tcp');
    const cases = [
      [999, {}],
      [100, { ...createBody(), locked: 'yes' }],
      [100, 'not json'],
      [101, { after: 'x' }],
      [101, { roomType: 5 }],
    ];
    for (const [op, body] of cases) assert.equal((await call(client, op, body)).error, 'INVALID_ARGUMENT', `${op} ${JSON.stringify(body)}`);
    client.send(makePacket(KIND.REQUEST, 'op:100\n', createBody()));
    const reply = await client.inbox.take((p) => p.kind === KIND.RESPONSE);
    assert.equal(reply.control.toString(), 'op:100\nok:0\nerror:INVALID_ARGUMENT\n');
  });

  test('list pages through seeded rooms with a cursor, per room type', async () => {
    const client = await state.session('tcp');
    state.server.command({ cmd: 'seedRooms', count: 120, roomType: 'paged' });
    const seen = [];
    let after;
    for (let pages = 1; ; pages++) {
      const page = (await call(client, 101, { roomType: 'paged', ...(after ? { after } : {}) })).body;
      seen.push(...page.rooms);
      assert.ok(page.rooms.length <= 50);
      if (!page.next) {
        assert.equal(pages, 3);
        break;
      }
      after = page.next;
    }
    assert.deepEqual(seen.map((r) => r.name), Array.from({ length: 120 }, (_, i) => `Room ${i + 1}`));
    assert.ok(seen.every((r) => r.roomType === 'paged' && r.memberCount === 1 && JSON.parse(r.metadata).id));
  });

  test('listed records come as given among the rooms; edits and removals change the list', async () => {
    const client = await state.session('tcp');
    const list = async () => (await call(client, 101, { roomType: 'listed' })).body.rooms;
    const { hostId } = state.server.command({ cmd: 'seedRooms', count: 2, roomType: 'listed', namePrefix: 'L' });
    const [first, second] = await list();
    // As a control line reads them: "__proto__" is an own key like any other.
    const odd = JSON.parse(`[{"roomType":"listed","name":{"toString":1},"roomId":"${first.roomId}"},{"roomType":"listed","__proto__":1}]`);
    const { keys } = state.server.command({ cmd: 'seedRecords', records: odd });
    const listed = await list();
    assert.deepEqual(listed, [first, second, ...odd]);
    assert.equal(Object.hasOwn(listed[3], '__proto__'), true);
    state.server.command({ cmd: 'removeRooms', roomIds: [keys[1]] });

    assert.throws(() => state.server.command({ cmd: 'editRooms', edits: [{ roomId: first.roomId, name: 'ok' }, { roomId: second.roomId, locked: 'yes' }] }));
    state.server.command({ cmd: 'editRooms', edits: [{ roomId: first.roomId, name: 'renamed', locked: true }] });
    state.server.command({ cmd: 'removeRooms', roomIds: [second.roomId] });
    assert.deepEqual(await list(), [{ ...first, name: 'renamed', locked: true, hostId }, odd[0]]);
  });

  test('direct registration: a ticket and the UDP port, then the datagram\'s address is recorded', async () => {
    const client = await state.session('tcp');
    const { body } = await call(client, 210);
    assert.deepEqual(Object.keys(body), ['port', 'ticket']);
    assert.equal(body.port, state.server.ports.udp);
    const socket = createSocket('udp4');
    await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
    const datagram = (ticket, control = 'op:210\n') => encodeFrame(makePacket(KIND.REQUEST, control, `{"clientId":"${client.identity.clientId}","ticket":"${ticket}"}`));
    const { view } = state.server;
    try {
      for (const [bytes, accepted] of [[datagram('0'.repeat(32)), false], [datagram(body.ticket, 'op:200\n'), false],
        [Buffer.from('junk'), false], [datagram(body.ticket), true]]) {
        const from = view.mark();
        socket.send(bytes, body.port, '127.0.0.1');
        const event = await view.waitFor({ event: 'udp' }, { from });
        assert.equal(event.accepted, accepted);
        assert.equal(event.port, socket.address().port);
      }
      const recorded = state.server.snapshot().clients.find((c) => c.clientId === client.identity.clientId);
      assert.deepEqual(recorded.udp, { address: '127.0.0.1', port: socket.address().port });
    } finally {
      socket.close();
    }
  });
});

describe('reply fault switches', () => {
  test('refuse answers ok:0 with the code and does not carry out the request; "*" covers every op', async () => {
    const client = await state.session('tcp');
    state.server.setFaults({ replies: { 100: { refuse: 'SERVER_BUSY' } } });
    const refused = await call(client, 100, createBody('Refused'));
    assert.deepEqual([refused.ok, refused.error], [false, 'SERVER_BUSY']);
    assert.equal(state.server.snapshot().rooms.some((r) => r.name === 'Refused'), false);
    state.server.setFaults({ replies: { '*': { refuse: 'LIMIT_EXCEEDED' } } });
    for (const op of [101, 103, 210]) assert.equal((await call(client, op, { roomId: 'x' })).error, 'LIMIT_EXCEEDED');
  });

  test('drop loses the reply; delay holds it back; unknownRequestId answers under another id', async () => {
    const client = await state.session('tcp');
    state.server.setFaults({ replies: { 210: { drop: true } } });
    await rejectsWith(client.request(210, {}, [], QUIET_MS), `timeout after ${QUIET_MS} ms`);

    state.server.setFaults({ replies: { 210: { delayMs: 2 * QUIET_MS } } });
    const delayed = client.request(210);
    await rejectsWith(client.inbox.take(() => true, QUIET_MS), `timeout after ${QUIET_MS} ms`);
    assert.equal(controlOf(await delayed).get('ok'), '1');

    state.server.setFaults({ replies: { 210: { unknownRequestId: true } } });
    await rejectsWith(client.request(210, {}, [], QUIET_MS), `timeout after ${QUIET_MS} ms`);
    const stray = await client.next();
    assert.equal(stray.kind, KIND.RESPONSE);
    assert.match(controlOf(stray).get('requestId'), /^[0-9a-f]{32}$/);
  });

  test('corrupt: a bad control line, a body that is not JSON, a body of the test\'s choosing, a frame the client cannot open', async () => {
    const client = await state.session('tcp');
    state.server.setFaults({ replies: { 210: { corrupt: 'control' } } });
    client.send(makePacket(KIND.REQUEST, 'op:210\nrequestId:1\n', {}));
    const badControl = await client.next();
    assert.throws(() => controlOf(badControl), { message: 'Invalid control line' });
    assert.match(badControl.control.toString(), /^op:210\nrequestId:1\nok:1\n/);

    state.server.setFaults({ replies: { 210: { corrupt: 'body' } } });
    assert.equal((await client.request(210)).body.toString(), 'not json');

    state.server.setFaults({ replies: { 101: { body: { rooms: 'none', next: 7 } } } });
    assert.deepEqual((await call(client, 101)).body, { next: 7, rooms: 'none' });

    state.server.setFaults({ replies: { 210: { corrupt: 'tampered' } } });
    await rejectsWith(client.request(210), 'Authentication failed');
  });
});

test('a server started again on its session file resumes the identities it gave out; others are refused', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'room-server-sessions-'));
  const sessionFile = join(dir, 'sessions.json');
  const identify = async (server, identity) => {
    const client = await connectTcp({ port: server.ports.tcp, identity });
    try {
      return await client.identify();
    } finally {
      await client.end().catch(() => {});
    }
  };
  try {
    let server = await startRoomServer({ https: false, sessionFile });
    const first = await identify(server, {});
    await server.close();
    server = await startRoomServer({ https: false, sessionFile });
    try {
      const again = await identify(server, { clientId: first.clientId, token: first.token });
      assert.equal(again.clientId, first.clientId);
      await rejectsWith(identify(server, { clientId: first.clientId, token: 'f'.repeat(32) }), 'identity refused');
    } finally {
      await server.close();
    }
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
