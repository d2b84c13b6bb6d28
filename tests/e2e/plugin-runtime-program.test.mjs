// The plugin runtime in the real program's web view (the demo and test build under a virtual
// display of its own): the sandbox table, the microphone on WebKit's mock device, and two
// programs whose plugins share a room on the local room server and then talk over a direct path.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { startRoomServer } from "../../tools/room-server/server.mjs";
import { startProbeServer } from "./probe-server.mjs";
import { EACH_TEST } from "./harness.mjs";
import { Program } from "./program.mjs";
import { PluginPage, quietLobby, testPlugin } from "./runtime-page.mjs";
import { GUARD_ATTACKS, runGuardAttacks, runSandboxTable } from "./sandbox-table.mjs";

let server;
let probes;
const started = [];
before(async () => {
  server = await startRoomServer({ https: false });
  probes = await startProbeServer();
});
after(async () => {
  await Promise.all(started.splice(0).map(stopProgram));
  await probes?.close();
  await server?.close();
});

// A program whose settings name the local room server, with a runtime mounted in its page beside
// the lobby (which first closes whatever it runs and disconnects).
async function startProgram(name) {
  const program = await Program.start({ name, settings: { host: "127.0.0.1", port: server.ports.tcp, transport: "TCP" } });
  const entry = { program };
  started.push(entry);
  const page = PluginPage.program(program);
  await page.evaluate(quietLobby);
  await page.start("plugin-test-container");
  return { ...entry, page };
}

const stopProgram = ({ program }) => program.stop();

async function connected(page) {
  await page.value("connect");
  await page.event("connection", 0, { ready: true });
  return page.evaluate(() => vexaTest.client.identity.clientId);
}

describe("plugin runtime in the real program", () => {
  test("the sandbox table in the program's web view", EACH_TEST, async () => {
    const entry = await startProgram("sandbox");
    const { program, page } = entry;
    // A microphone exists, so a refusal of the frame's request is the sandbox's, not the machine's.
    await program.mockCapture(true);
    for (const network of [false, true]) {
      await runSandboxTable({
        page, platform: "windows", engine: "webkit", network, probes, run: `program-${network}`, pageAddress: "vexa://localhost/index.html",
      });
    }
    // The page itself still holds its bridge: the probes took nothing from it.
    assert.equal(await page.evaluate(() => typeof window.RedoviZaza?.settings), "function");
    await stopProgram(started.splice(started.indexOf(entry), 1)[0]);
  });

  for (const [n, group] of Object.keys(GUARD_ATTACKS).entries()) {
    // A shadow chain deeper than the engine's recursion takes a while to build, one level a turn.
    const limits = group === "deep shadow trees" ? { timeout: 5 * 60 * 1000 } : EACH_TEST;
    test(`attacks on the guard of a plugin without network, in the program's web view: ${group}`, limits, async () => {
      const entry = await startProgram(`guard${n}`);
      await runGuardAttacks({ page: entry.page, platform: "windows", probes, run: `program-guard${n}`, group });
      await stopProgram(started.splice(started.indexOf(entry), 1)[0]);
    });
  }

  test("the microphone on WebKit's mock device", EACH_TEST, async () => {
    const entry = await startProgram("microphone");
    const { program, page } = entry;
    await program.mockCapture(true);
    await page.open(await testPlugin("api-exerciser", "windows"));
    await connected(page);
    await page.value("room.create", { name: "开麦" });
    assert.deepEqual(await page.call("microphone.start", "first"), { value: true });
    await page.audio({ frames: 5 });
    assert.deepEqual(await page.call("microphone.start", "second"), { value: true });
    const audio = await page.audio({ frames: 60 });
    assert.deepEqual(audio.runs.map((run) => run.generation), ["first", "second"]);
    const last = audio.runs.at(-1);
    assert.deepEqual(last.sizes, [320]);
    assert.equal(last.irregular, 0);
    assert.ok(last.steps[1] > 0, JSON.stringify(last.steps));
    await page.evaluate(() => vexaTest.runtime.active.microphone.media.getTracks()[0].dispatchEvent(new Event("ended")));
    assert.equal((await page.audio({ stopped: 1 })).stopped, 1);
    await stopProgram(started.splice(started.indexOf(entry), 1)[0]);
  });

  test("two programs: a room through the server, then a direct path between their plugins", EACH_TEST, async () => {
    const [alice, bob] = await Promise.all([startProgram("alice"), startProgram("bob")]);
    const installed = await testPlugin("api-exerciser", "windows");
    await alice.page.open(installed);
    await bob.page.open(installed, { mode: "join", room: {}, password: "" });
    const [aliceId, bobId] = await Promise.all([connected(alice.page), connected(bob.page)]);
    const binding = { id: installed.record.id, version: installed.record.version, release: installed.record.release, protocol: installed.record.manifest.protocol };

    const room = await alice.page.value("room.create", { name: "直连" });
    const aliceFrom = await alice.page.mark();
    const joined = bob.page.value("room.join", room.roomId, { nickname: "Bob" });
    const application = await alice.page.event("message", aliceFrom, { kind: 16 });
    await alice.page.value("room.reply", application.control.requestId, { allowed: true, room: { plugin: binding } });
    assert.equal(JSON.parse((await joined).body).allowed, true);
    await alice.page.value("room.sync", room.roomId, {});

    // Through the server first.
    const relayFrom = await bob.page.mark();
    assert.equal(await alice.page.value("room.send", room.roomId, bobId, {}, { hello: "relay" }), true);
    assert.equal((await bob.page.event("message", relayFrom, { kind: 64, path: "relay" })).body, '{"hello":"relay"}');

    // Each registers its UDP socket; the server tells the test where each program's socket is.
    const ports = {};
    for (const [user, id] of [[alice, aliceId], [bob, bobId]]) {
      const mark = server.view.mark();
      const from = await user.page.mark();
      await user.page.value("room.request", 210);
      assert.equal(await user.page.value("native", "udpRegister"), true);
      await user.page.event("native", from, { type: "udpLocal" });
      ports[id] = (await server.view.waitFor({ event: "udp", accepted: true, clientId: id }, { from: mark, timeoutMs: 20000 })).port;
    }
    const context = randomBytes(16).toString("hex");
    const master = randomBytes(32).toString("base64");
    const config = (peerId, initiator) => JSON.stringify({ peerId, context, master, initiator, candidates: [{ ip: "127.0.0.1", port: ports[peerId] }] });
    const aliceNetwork = await alice.page.mark();
    const bobNetwork = await bob.page.mark();
    assert.equal(await alice.page.value("native", "openPeer", config(bobId, true)), true);
    assert.equal(await bob.page.value("native", "openPeer", config(aliceId, false)), true);
    await alice.page.event("network", aliceNetwork, { peers: [bobId] });
    await bob.page.event("network", bobNetwork, { peers: [aliceId] });

    const directFrom = await bob.page.mark();
    assert.equal(await alice.page.value("room.send", room.roomId, bobId, { game: "move" }, { hello: "direct" }, "direct"), true);
    const direct = await bob.page.event("message", directFrom, { kind: 64, path: "direct" });
    assert.deepEqual([direct.control.from, direct.control.game, direct.body], [aliceId, "move", '{"hello":"direct"}']);
    const backFrom = await alice.page.mark();
    assert.equal(await bob.page.value("room.send", room.roomId, aliceId, {}, { hello: "back" }, "direct"), true);
    assert.equal((await alice.page.event("message", backFrom, { kind: 64, path: "direct" })).body, '{"hello":"back"}');
    // A frame marked with the path's own key never takes it.
    assert.equal(await alice.page.value("room.send", room.roomId, bobId, { transport: "ping" }, {}, "direct"), false);
  });
});
