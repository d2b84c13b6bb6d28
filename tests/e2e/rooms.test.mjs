// Two users in one room on the local room server, each in a browser context of its own: the
// page's room client creates, lists, joins (decided by the hosting page), syncs, relays,
// broadcasts and leaves, and the server's view confirms every step.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, DESKTOP_WS, EACH_TEST, WAIT_MS, browserSuite } from "./harness.mjs";

const suite = browserSuite();

const PAIRS = [
  { host: BROWSER, guest: BROWSER },
  { host: DESKTOP_TCP, guest: BROWSER },
  { host: BROWSER, guest: DESKTOP_WS },
];

describe("a room between two users", () => {
  PAIRS.forEach(({ host, guest }, index) => {
    test(`${host.name} hosts, ${guest.name} joins`, EACH_TEST, async () => {
      const { view } = suite.server;
      const from = view.mark();
      const seen = (match) => view.waitFor(match, { from, timeoutMs: WAIT_MS });
      const alice = await suite.open(host);
      const bob = await suite.open(guest);
      const [a, b] = await Promise.all([alice.connect(), bob.connect()]);
      assert.deepEqual([a.resumed, b.resumed], [false, false]);
      assert.notEqual(a.identity.clientId, b.identity.clientId);
      assert.deepEqual(await alice.storedIdentity(), a.identity);
      const transports = [host, guest].map((each) => (each.native && each.transport === "TCP" ? "tcp" : "ws"));
      for (const [conn, transport] of [[a.conn, transports[0]], [b.conn, transports[1]]]) {
        await seen({ event: "connection", conn, transport });
      }
      const [aliceId, bobId] = [a.identity.clientId, b.identity.clientId];

      // Create and list.
      const roomType = `e2e.board.${index}`;
      const metadata = JSON.stringify({ id: "e2e.board", version: "1.0.0" });
      const room = await alice.call("createRoom", { roomType, name: "周五桌游", metadata });
      const { roomId } = room;
      assert.deepEqual(room, {
        hostId: aliceId, locked: false, memberCount: 1, metadata, name: "周五桌游", roomId, roomType, version: 1,
      });
      await seen({ event: "room", action: "created", roomId, clientId: aliceId });
      assert.deepEqual(await bob.call("listRooms", { roomType }), [room]);

      // Join: the hosting page answers the application through its own room client.
      const application = { nickname: "Bob", platform: "web", password: "" };
      for (const decision of [{ allowed: false, reason: "满员" }, { allowed: true }]) {
        await alice.decide(decision);
        const aliceFrom = await alice.mark();
        const reply = await bob.call("joinRoom", roomId, application);
        assert.equal(reply.kind, 18);
        assert.deepEqual(
          { ok: reply.control.ok, roomId: reply.control.roomId, grant: reply.control.grant },
          { ok: "1", roomId, grant: decision.allowed ? "1" : "0" },
        );
        assert.deepEqual(JSON.parse(reply.body), decision);
        const { args: [held] } = await alice.next("message", aliceFrom);
        assert.equal(held.kind, 16);
        assert.deepEqual([held.control.op, held.control.roomId, held.control.from], ["102", roomId, bobId]);
        assert.deepEqual(JSON.parse(held.body), application);
        await seen((e) => e.event === "frame" && e.conn === a.conn && e.kind === 18 &&
          e.control.includes(`to:${bobId}\n`) && e.control.includes(`grant:${decision.allowed ? 1 : 0}\n`));
      }
      await seen({ event: "room", action: "joined", roomId, clientId: bobId });
      assert.equal(view.filter({ event: "room", action: "joined", roomId }, from).length, 1, "only the granted application joins");

      // Sync.
      const synced = await bob.call("roomSync", roomId);
      assert.deepEqual(
        { hostId: synced.hostId, members: synced.members, version: synced.version },
        { hostId: aliceId, members: [{ clientId: aliceId }, { clientId: bobId }], version: 2 },
      );

      // Relay and broadcast, both ways: each member gets the frame with the sender in `from`.
      const sends = [
        [alice, a, b, 200, "sendTo", roomId, bobId, { seq: "1" }, { move: "e4" }],
        [bob, b, a, 200, "sendTo", roomId, aliceId, { seq: "2" }, { move: "e5" }],
        [alice, a, b, 201, "broadcast", roomId, null, { seq: "3" }, { clock: 300 }],
        [bob, b, a, 201, "broadcast", roomId, [aliceId, aliceId], { seq: "4" }, { clock: 290 }],
      ];
      for (const [sender, s, r, op, method, ...args] of sends) {
        const receiver = sender === alice ? bob : alice;
        const receiverFrom = await receiver.mark();
        const sentFrom = view.mark();
        assert.equal(await sender.call(method, ...args), true, `${method} handed over`);
        const { args: [frame] } = await receiver.next("message", receiverFrom);
        const [extension, body] = args.slice(-2);
        assert.deepEqual(frame, {
          kind: 64,
          control: { roomId, from: s.identity.clientId, ...extension },
          body: JSON.stringify(body),
          path: "relay",
        });
        await view.waitFor({ event: "sent", conn: r.conn, kind: 64 }, { from: sentFrom, timeoutMs: WAIT_MS });
        const [received] = view.filter({ event: "frame", conn: s.conn, kind: 16 }, sentFrom);
        assert.match(received.control, new RegExp(`^op:${op}\n`));
      }

      // Leave: a member leaving keeps the room; the host leaving dissolves it.
      const left = await bob.call("leaveRoom", roomId);
      assert.deepEqual(JSON.parse(left.body), { dissolved: false, roomId });
      await seen({ event: "room", action: "left", roomId, clientId: bobId });
      const dissolved = await alice.call("leaveRoom", roomId);
      assert.deepEqual(JSON.parse(dissolved.body), { dissolved: true, roomId });
      await seen({ event: "room", action: "dissolved", roomId, clientId: aliceId });
      assert.deepEqual(await bob.call("listRooms", { roomType }), []);
      await assert.rejects(bob.call("joinRoom", roomId, application), { message: "房间已解散", code: "ROOM_NOT_FOUND" });
    });
  });
});
