// The whole client as two users meet it: two real programs, each under its own display with its
// own configuration, against the local room server and a market built by the market tool and
// signed with the demo key the programs trust. Screenshots of every step land in
// tests/artifacts/whole-client/.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { DUET_NAME, DuetWorld, componentProcesses } from "./duet-world.mjs";
import { Program } from "./program.mjs";

const SHOTS = resolve(import.meta.dirname, "../artifacts/whole-client");
const ROOM = "周末双人局";
const PASSWORD = "open sesame";
const SAVE = JSON.stringify({ level: 3, note: "存档" });

describe("the program's storage across a restart", { timeout: 5 * 60 * 1000 }, () => {
  test("what the page stores just before its window closes is there at the next start", async () => {
    const home = mkdtempSync(join(tmpdir(), "vexa-storage-"));
    try {
      // No server: the lobby keeps trying, which does not matter here.
      const settings = { host: "127.0.0.1", port: 9, transport: "TCP" };
      for (const round of [1, 2, 3]) {
        const program = await Program.start({ name: "storage", home, settings });
        try {
          assert.equal(await program.evaluate(() => localStorage.getItem("vexa.e2e.round")), round === 1 ? null : String(round - 1));
          await program.evaluate((value) => localStorage.setItem("vexa.e2e.round", value) ?? true, String(round));
          await program.close();
          assert.deepEqual(await program.exited, { code: 0, signal: null });
        } finally {
          await program.stop();
        }
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe("two programs, one room", { timeout: 15 * 60 * 1000 }, () => {
  let world;
  let a;
  let b;

  before(async () => {
    world = await DuetWorld.start({ shots: SHOTS });
  });

  after(async () => {
    await world?.stop();
  });

  test("both start, connect and show the lobby", async () => {
    [a, b] = await Promise.all([world.user("a"), world.user("b")]);
    for (const user of [a, b]) {
      await user.waitStatus("the connection", /^已连接/);
      await user.setMarket(world.market);
      await user.waitStatus("the connection after saving the settings", /^已连接/);
      await user.snap("lobby");
    }
  });

  test("A installs the plugin with its native component and opens a locked room", async () => {
    const seen = await a.install(DUET_NAME);
    assert.equal(seen, true, "the download box showed while the plugin and its component came");
    await a.snap("installed");
    await a.createRoom({ room: ROOM, password: PASSWORD });
    const report = await a.waitReport("the room", (r) => r.state === "waiting");
    assert.equal(report.role, "host");
    await a.snap("hosting");
  });
  test("B lists the room, installs, gives the password, and A's plugin lets B in", async () => {
    await b.joinRoom({ room: ROOM, password: PASSWORD });
    const joined = await b.waitReport("the join", (r) => r.state === "playing");
    const host = await a.waitReport("the player", (r) => r.state === "playing");
    assert.equal(joined.other, await a.clientId());
    assert.equal(host.other, await b.clientId());
    assert.equal(host.roomId, joined.roomId);
    await Promise.all([a.snap("playing"), b.snap("playing")]);
  });

  test("messages go both ways through the server, then over the direct path", async () => {
    await a.tell("send", { path: "relay", count: 3, label: "from a" });
    await b.tell("send", { path: "relay", count: 3, label: "from b" });
    await b.waitReport("three relayed messages", (r) => r.received.relay >= 3);
    await a.waitReport("three relayed messages", (r) => r.received.relay >= 3);

    await Promise.all([a.tell("peer"), b.tell("peer")]);
    await a.waitReport("a ready direct path", (r) => r.peerReady);
    await b.waitReport("a ready direct path", (r) => r.peerReady);
    await a.tell("send", { path: "direct", count: 3, label: "direct from a" });
    await b.tell("send", { path: "direct", count: 3, label: "direct from b" });
    const atB = await b.waitReport("three direct messages", (r) => r.received.direct >= 3);
    const atA = await a.waitReport("three direct messages", (r) => r.received.direct >= 3);
    assert.deepEqual(atB.last.at(-1), { path: "direct", label: "direct from a", n: 2 });
    assert.deepEqual(atA.last.at(-1), { path: "direct", label: "direct from b", n: 2 });
    await Promise.all([a.snap("messages"), b.snap("messages")]);
  });

  test("the plugin calls its native component and keeps a protected save", async () => {
    await a.tell("native", { value: { hello: "component" } });
    const called = await a.waitReport("the component's answer", (r) => r.native !== null);
    assert.deepEqual(called.native.args, [{ hello: "component" }]);
    assert.equal(called.native.scope.roomId, called.roomId);
    await a.tell("save", { text: SAVE });
    await a.waitReport("the save", (r) => r.save === true);
    await a.tell("load");
    await a.waitReport("the save read back", (r) => r.loaded === SAVE);
  });

  test("B leaves, then A leaves and the room dissolves", async () => {
    const from = world.server.view.mark();
    await b.leave();
    await world.server.view.waitFor({ event: "room", action: "left" }, { from, timeoutMs: 60000 });
    await b.snap("left");
    await a.leave();
    await world.server.view.waitFor({ event: "room", action: "dissolved" }, { from, timeoutMs: 60000 });
    await a.snap("left");
  });

  test("the protected save survives a restart of the program", async () => {
    await a.program.close();
    assert.deepEqual(await a.program.exited, { code: 0, signal: null });
    await a.program.stop();
    a = await world.user("a");
    await a.waitStatus("the connection", /^已连接/);
    await a.createRoom({ room: "存档检查", password: "" });
    // The plugin hears test actions once it runs; it has when it reports its room.
    await a.waitReport("the room", (r) => r.state === "waiting");
    await a.tell("load");
    await a.waitReport("the save after the restart", (r) => r.loaded === SAVE);
    await a.snap("save-after-restart");
    await a.leave();
  });

  test("the server goes away and comes back: both show the reconnect and resume their identities", async () => {
    const ids = { a: await a.clientId(), b: await b.clientId() };
    const down = await world.serverDown();
    await DuetWorld.reconnecting([a, b]);
    await Promise.all([a.snap("reconnecting"), b.snap("reconnecting")]);
    await down.back();
    for (const [name, user] of Object.entries({ a, b })) {
      await world.resumed(user, ids[name]);
      await user.snap("reconnected");
    }
  });

  test("closing A's window runs the page's disconnect and exits 0, leaving no component behind", async () => {
    await a.createRoom({ room: "关窗检查", password: "" });
    await a.waitReport("the room", (r) => r.state === "waiting");
    assert.ok(componentProcesses(world.home("a")).length > 0, "the plugin's component runs");
    const from = world.server.view.mark();
    await a.program.close();
    assert.deepEqual(await a.program.exited, { code: 0, signal: null });
    await world.server.view.waitFor({ event: "end" }, { from, timeoutMs: 60000 });
    assert.deepEqual(componentProcesses(world.home("a")), []);
  });
});
