// A bounded soak on loopback: two real programs in one room send each other messages at a steady
// rate, relayed by the server and over their direct path, while the server goes away and comes
// back several times. Each round the host opens a new room (the server forgets rooms when it
// stops; the users keep their identities), the guest joins, both set up the direct path and stream
// for a while, the server restarts under them, and both leave.
//
// Alone: node tests/e2e/soak.mjs [--rounds N] [--steady SECONDS]
// It prints messages sent and received per path, reconnects, and the resident memory of every
// process at the start (in the first round, once everything is warm) and at the end.
import { readFileSync, readdirSync } from "node:fs";
import { parseArgs } from "node:util";
import { DUET_NAME, DuetWorld, componentProcesses } from "./duet-world.mjs";

const PASSWORD = "soak";
const INTERVAL_MS = 100; // one message per path and user every 100 ms
// The server answers room syncs late, as a loaded machine does: the guest's plugin then shows well
// before its join has finished, and nothing may take the previous round's state for this one's.
const SLOW_SYNC = { replies: { 103: { delayMs: 2000 } } };

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssKb(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
    return line ? Number(line.split(/\s+/)[1]) : 0;
  } catch {
    return 0;
  }
}

// The resident memory of a user's program, of the web engine's processes in its group, and of its component.
function memory(user, home) {
  const pid = user.program.child.pid;
  let engine = 0;
  for (const entry of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    if (Number(entry) === pid) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) === pid) engine += rssKb(entry); // same process group
    } catch {
      // gone meanwhile
    }
  }
  const component = componentProcesses(home).reduce((sum, child) => sum + rssKb(child), 0);
  return { program: rssKb(pid), engine, component };
}

// A failure the plugin saw must be a user's text: non-empty, in the user's language, no code's words.
export const isUserText = (message) =>
  typeof message === "string" && /[\u4e00-\u9fff]/.test(message) && !/undefined|null|Error|\bat\b/.test(message);

export async function runSoak({ rounds = 3, steadySeconds = 20, log = () => {} } = {}) {
  const world = await DuetWorld.start({ faults: SLOW_SYNC });
  const totals = {
    sent: { relay: 0, direct: 0 },
    received: { relay: 0, direct: 0 },
    refused: { relay: 0, direct: 0 },
    reconnects: 0,
    errors: [],
  };
  const memoryAt = {};
  try {
    const users = { a: await world.user("a"), b: await world.user("b") };
    const { a, b } = users;
    for (const user of [a, b]) {
      await user.waitStatus("the connection", /^已连接/);
      await user.setMarket(world.market);
      await user.waitStatus("the connection", /^已连接/);
    }
    await a.install(DUET_NAME);
    const ids = { a: await a.clientId(), b: await b.clientId() };
    const sample = () => ({ a: memory(a, world.home("a")), b: memory(b, world.home("b")) });

    for (let round = 1; round <= rounds; round += 1) {
      const room = `浸泡 ${round}`;
      await a.createRoom({ room, password: PASSWORD });
      await a.waitReport("the room", (r) => r.state === "waiting");
      await b.joinRoom({ room, password: PASSWORD });
      await b.waitReport("the join", (r) => r.state === "playing");
      await a.waitReport("the player", (r) => r.state === "playing");
      await Promise.all([a.tell("peer"), b.tell("peer")]);
      await a.waitReport("a ready direct path", (r) => r.peerReady);
      await b.waitReport("a ready direct path", (r) => r.peerReady);

      await Promise.all([a, b].map((user) => user.tell("stream", { intervalMs: INTERVAL_MS, paths: ["relay", "direct"] })));
      await wait(steadySeconds * 1000);
      // The server goes away under the stream and comes back on the same ports.
      const down = await world.serverDown();
      await DuetWorld.reconnecting([a, b]);
      await down.back();
      for (const [name, user] of Object.entries(users)) await world.resumed(user, ids[name]);
      totals.reconnects += 2;
      await wait(steadySeconds * 500);
      // Memory while everything runs (the component too): after the first round as the start, after the last as the end.
      if (round === 1) memoryAt.start = sample();
      if (round === rounds) memoryAt.end = sample();
      await Promise.all([a, b].map((user) => user.tell("stream", { intervalMs: 0 })));

      for (const user of [a, b]) {
        // Sends still on their way settle (each ends as sent or refused) before the round is counted.
        const report = await user.waitReport("the stream to settle",
          (r) => r.sent.relay + r.refused.relay === r.sent.direct + r.refused.direct);
        for (const path of ["relay", "direct"]) {
          totals.sent[path] += report.sent[path];
          totals.refused[path] += report.refused[path];
        }
        totals.errors.push(...report.errors);
      }
      // What each received, once the other's sends have all had time to arrive.
      await wait(1000);
      for (const user of [a, b]) {
        const report = await user.report();
        for (const path of ["relay", "direct"]) totals.received[path] += report.received[path] ?? 0;
      }
      await b.leave();
      await a.leave();
      log(`round ${round}: sent ${JSON.stringify(totals.sent)}, received ${JSON.stringify(totals.received)}, refused ${JSON.stringify(totals.refused)}`);
    }
    const alive = { a: a.program.child.exitCode === null, b: b.program.child.exitCode === null };
    return { rounds, steadySeconds, totals, memory: memoryAt, alive };
  } finally {
    await world.stop();
  }
}

// Growth of each process kind from start to end, as a fraction of the start.
export function memoryGrowth({ start, end }) {
  const growth = {};
  for (const user of Object.keys(start)) {
    for (const kind of Object.keys(start[user])) {
      if (start[user][kind] > 0) growth[`${user}.${kind}`] = (end[user][kind] - start[user][kind]) / start[user][kind];
    }
  }
  return growth;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { values } = parseArgs({ options: { rounds: { type: "string", default: "5" }, steady: { type: "string", default: "30" } } });
  const result = await runSoak({ rounds: Number(values.rounds), steadySeconds: Number(values.steady), log: console.log });
  console.log(JSON.stringify(result, null, 2));
  console.log("memory growth after warm-up:", memoryGrowth(result.memory));
}
