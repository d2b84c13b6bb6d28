// The web process behind the real program's page ends without warning (killed by its pid, as a
// crash or the system's memory limit ends it): the running component is stopped, the page comes
// back connected, the late answer to a page call that was under way harms nothing, and ends that
// keep coming stop the program with a message instead of a loop. Screenshots land in
// tests/artifacts/page-process/.
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { DUET_NAME, DuetWorld, componentProcesses } from "./duet-world.mjs";
import { until } from "./program.mjs";

const SHOTS = resolve(import.meta.dirname, "../artifacts/page-process");

// An HTTP server that holds every request until told to answer it.
async function startHoldingServer() {
  const held = [];
  const server = createServer((request, response) => held.push(response));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    url: `http://127.0.0.1:${server.address().port}/catalog.json`,
    held,
    answerAll(body) {
      for (const response of held.splice(0)) response.end(body);
    },
    close() {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}

// Ends the program's one page process as a crash would, once its page has marked itself; its pid.
async function killPageProcess(program) {
  await program.evaluate(() => (window.__beforeTheEnd = true));
  const [pid, ...others] = program.pageProcesses();
  assert.ok(pid, "the program runs a page process");
  assert.deepEqual(others, [], "one page process");
  process.kill(pid, "SIGKILL");
  return pid;
}

// Waits until the program shows a page loaded after the last kill (scripts fail while it has
// none): "loaded again", or "ended" when the program ended instead.
function newPage(program) {
  const loaded = () => document.readyState === "complete" && Boolean(document.getElementById("status")) && !window.__beforeTheEnd;
  return until(`a new page in ${program.name}`, async () => {
    if (program.child.exitCode !== null || program.child.signalCode !== null) return "ended";
    return (await program.evaluate(loaded).catch(() => false)) && "loaded again";
  });
}

describe("the page's web process ends", { timeout: 10 * 60 * 1000 }, () => {
  let world;
  let holding;

  before(async () => {
    world = await DuetWorld.start({ shots: SHOTS });
    holding = await startHoldingServer();
  });

  after(async () => {
    await world?.stop();
    await holding?.close();
  });

  test("the component ends, the page comes back connected, a call under way does no harm, and the window still closes", async () => {
    const a = await world.user("a");
    await a.waitStatus("the connection", /^已连接/);
    await a.setMarket(world.market);
    await a.install(DUET_NAME);
    await a.createRoom({ room: "崩溃检查", password: "" });
    await a.waitReport("the room", (r) => r.state === "waiting");
    const component = componentProcesses(world.home("a"));
    assert.equal(component.length, 1, "the plugin's component runs");
    // A page call under way when the process ends: the server holds its fetch.
    await a.program.evaluate((url) => {
      window.RedoviZaza.marketFetch(url, 1000).then(() => {});
      return true;
    }, holding.url);
    await until("the fetch at the server", () => holding.held.length === 1);
    await a.snap("before");

    await killPageProcess(a.program);
    await until("the end of the component", () => !componentProcesses(world.home("a")).includes(component[0]));
    assert.equal(await newPage(a.program), "loaded again");
    await a.waitStatus("the connection again", /^已连接/);
    await a.snap("after");

    // The held call is answered now, for a page that is gone; the new page's own call still works.
    holding.answerAll("[1]");
    const call = a.program.evaluate((url) => window.RedoviZaza.marketFetch(url, 1000), holding.url);
    await until("the new page's fetch at the server", () => holding.held.length === 1);
    holding.answerAll("[2]");
    assert.equal(await call, "[2]");

    await a.program.close();
    assert.deepEqual(await a.program.exited, { code: 0, signal: null });
    assert.deepEqual(componentProcesses(world.home("a")), [], "no component is left behind");
  });

  test("ends that keep coming stop the program with a message and a failure status", async () => {
    const b = await world.user("b");
    await b.program.waitFor("the page", () => document.readyState === "complete");
    // The third end within a minute gives up; on a slow machine the ends may lie further apart,
    // so ends keep coming until the program stops (never more than a few).
    const killed = [];
    let outcome = null;
    while (outcome !== "ended" && killed.length < 8) {
      killed.push(await killPageProcess(b.program));
      outcome = await newPage(b.program);
    }
    assert.ok(killed.length >= 3, `the program stopped after ${killed.length} ends`);
    assert.deepEqual(await b.program.exited, { code: 101, signal: null });
    assert.match(b.program.output, /the page's web process ended unexpectedly 3 times within a minute/);
  });
});
