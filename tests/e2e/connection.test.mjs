// How the page's room client survives the room server's faults, in Chromium against the local
// room server, with the page's timers under playwright's clock.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { BROWSER, DESKTOP_TCP, EACH_TEST, SUFFIX, WAIT_MS, browserSuite } from "./harness.mjs";

const suite = browserSuite();
const waitFor = (match, from) => suite.server.view.waitFor(match, { from, timeoutMs: WAIT_MS });

// The identity key of each host: the page's own address, or the desktop settings' server.
const identityKey = (host, { ports }) =>
  host.native ? `vexa.identity.TCP://127.0.0.1:${ports.tcp}` : `vexa.identity.127.0.0.1:${ports.http}`;

// The attempt that follows an end starts 3000 ms after it on the page's clock, not sooner.
async function reconnectsAfterDelay(user, closed) {
  await user.page.clock.fastForward(2999);
  assert.deepEqual(await user.events("status", closed.index), [], "no attempt before 3000 ms");
  await user.page.clock.fastForward(1);
  const connected = await user.next("connected", closed.index);
  const [restart] = await user.events("status", closed.index);
  assert.deepEqual([restart.args[0], restart.at - closed.at], ["正在连接服务器…", 3000]);
  return connected.args;
}

describe("connection faults", () => {
  for (const host of [BROWSER, DESKTOP_TCP]) {
    test(`${host.name}: an expired identity is cleared and the next attempt is a new client`, EACH_TEST, async () => {
      const { server } = suite;
      const user = await suite.open(host, { clock: true });
      const stale = { clientId: "5".repeat(32), token: "from an earlier server" };
      const key = await user.page.evaluate((s) => {
        room.transport.storageSet(room.client.identityKey(), s);
        return room.client.identityKey();
      }, stale);
      assert.equal(key, identityKey(host, server));
      const from = server.view.mark();
      await user.page.evaluate(() => room.client.connect());

      const closed = await user.next("closed");
      assert.equal(closed.args[0], `连接身份已过期${SUFFIX}`);
      const refused = await waitFor({ event: "phase", phase: "refused", error: "SESSION_EXPIRED" }, from);
      const sent = server.view.find({ event: "phase", phase: "identity", conn: refused.conn }, from);
      assert.deepEqual(JSON.parse(sent.identity), stale);
      assert.deepEqual(await user.storedIdentity(), {});

      const [identity, resumed] = await reconnectsAfterDelay(user, closed);
      assert.equal(resumed, false);
      assert.notEqual(identity.clientId, stale.clientId);
      const confirmed = await waitFor({ event: "phase", phase: "confirmed", clientId: identity.clientId }, from);
      assert.equal(server.view.find({ event: "phase", phase: "identity", conn: confirmed.conn }).identity, "{}");
      assert.deepEqual(await user.storedIdentity(), identity);
    });
  }

  const ends = [
    [BROWSER, "服务器连接已断开"],
    // The desktop's TCP reader reports a stream that ends.
    [DESKTOP_TCP, "读取失败"],
  ];
  for (const [host, reason] of ends) {
    test(`${host.name}: the server ends the link; waiting requests fail, the client comes back as itself`, EACH_TEST, async () => {
      const { server } = suite;
      const user = await suite.open(host, { clock: true });
      const first = await user.connect();
      server.setFaults({ replies: { 101: { drop: true } } });
      const from = server.view.mark();
      const waiting = user.call("listRooms");
      await waitFor({ event: "dropped", conn: first.conn, op: 101 }, from);

      server.command({ cmd: "kick", conn: first.conn });
      await assert.rejects(waiting, { message: reason });
      const closed = await user.next("closed");
      assert.equal(closed.args[0], reason + SUFFIX);

      const [identity, resumed] = await reconnectsAfterDelay(user, closed);
      assert.deepEqual([identity.clientId, resumed], [first.identity.clientId, true]);
      const confirmed = await waitFor({ event: "phase", phase: "confirmed", clientId: identity.clientId, resumed: true }, from);
      assert.notEqual(confirmed.conn, first.conn);
      if (host.native) {
        const calls = (await user.desktop.calls()).filter(([name]) => name !== "send");
        assert.deepEqual(calls.map(([name]) => name), ["connect", "disconnect", "closePeers", "connect"]);
        assert.deepEqual(JSON.parse(calls[3][1]), first.identity, "the stored identity goes to the host");
      }
    });
  }

  test("browser: a request the server never answers fails after 10 s; the link stays", EACH_TEST, async () => {
    const { server } = suite;
    const user = await suite.open(BROWSER, { clock: true });
    const { identity, conn } = await user.connect();
    server.setFaults({ replies: { 100: { drop: true } } });
    const from = server.view.mark();
    let settled = false;
    const waiting = user.call("createRoom", { roomType: "e2e.silent", name: "无人回应" });
    waiting.catch(() => {}).finally(() => (settled = true));
    await waitFor({ event: "dropped", conn, op: 100 }, from);

    await user.page.clock.fastForward(9999);
    await user.mark();
    assert.equal(settled, false, "still waiting after 9999 ms");
    await user.page.clock.fastForward(1);
    await assert.rejects(waiting, { message: "服务器建房请求超时（10 秒），请检查服务器连接" });

    server.resetFaults();
    const rooms = await user.call("listRooms", { roomType: "e2e.silent" });
    assert.deepEqual(rooms.map((room) => room.hostId), [identity.clientId], "the server did create the room");
  });

  test("browser: pings get pongs; without them the link ends after 15 s", EACH_TEST, async () => {
    const { server } = suite;
    const user = await suite.open(BROWSER, { clock: true });
    const { conn } = await user.connect();
    const from = server.view.mark();
    await user.page.clock.fastForward(5000);
    const ping = await waitFor({ event: "frame", conn, kind: 32 }, from);
    assert.deepEqual(Object.keys(JSON.parse(ping.body)), ["pingId", "sentAtMs"]);
    await waitFor({ event: "sent", conn, kind: 33 }, from);
    const { args: [latency] } = await user.next("latency");
    assert.ok(latency >= 0);

    // The last pong came at the page's present; 15 s later the link still stands, a tick after
    // that it is gone.
    server.setFaults({ noPongs: true });
    const mark = await user.mark();
    for (let step = 0; step < 3; step += 1) await user.page.clock.fastForward(5000);
    await user.mark();
    assert.deepEqual(await user.events("closed", mark), [], "still open after 15 s");
    await user.page.clock.fastForward(1000);
    const closed = await user.next("closed", mark);
    assert.equal(closed.args[0], `服务器心跳超时（15 秒未响应）${SUFFIX}`);
    await waitFor({ event: "end", conn }, from);
  });

  test("browser: a refused WebSocket upgrade ends the attempt once, with the socket text", EACH_TEST, async () => {
    const { server } = suite;
    server.setFaults({ wsUpgradeStatus: 404 });
    const user = await suite.open(BROWSER, { clock: true });
    const from = server.view.mark();
    await user.page.evaluate(() => room.client.connect());
    await waitFor({ event: "upgradeRefused", status: 404 }, from);
    const closed = await user.next("closed");
    assert.equal(closed.args[0], `无法连接服务器 WebSocket，请检查服务器地址、网络、HTTPS 证书和反向代理${SUFFIX}`);
    await user.mark();
    assert.equal((await user.events("closed")).length, 1, "the close after the error is not reported again");

    server.resetFaults();
    const [identity] = await reconnectsAfterDelay(user, closed);
    await waitFor({ event: "phase", phase: "confirmed", clientId: identity.clientId }, from);
  });
});
