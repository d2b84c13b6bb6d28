// The lobby's look table (look-table.mjs) in both engines the page meets: Chromium with the
// desktop host, and the real program's web view under a virtual display of its own. Both run the
// same steps and must read the same table; every box read is written beside the screenshots
// (the build's "screenshots/look/<engine>" folder, or a temporary one) for people to compare.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { after, describe, test } from "node:test";
import { buildMarket } from "../../tools/market/lib/build.mjs";
import { readPrivateKey } from "../../tools/market/lib/keys.mjs";
import { startRoomServer } from "../../tools/room-server/server.mjs";
import { DESKTOP_TCP } from "./harness.mjs";
import { LobbyUser } from "./lobby-user.mjs";
import { LOBBY_WAIT_MS, lobbySuite } from "./lobby-page.mjs";
import { LOOK_SIZES, NATIVE_COMPONENT, breakMarket, installLookPlugins, lookSources, runLookTable, seedLookRooms, untilRooms } from "./look-table.mjs";
import { DEMO_KEY, Program } from "./program.mjs";

const SHOTS = join(process.env.VEXA_BUILD_DIR ?? tmpdir(), "screenshots", "look");
const EACH_ENGINE = Object.freeze({ timeout: 10 * 60 * 1000 });

const lobbies = lobbySuite({ sources: lookSources });

// Runs the table and asserts it whole, so that one run shows every difference at once.
async function lookTable(engine, driver) {
  const rows = await runLookTable(driver);
  await writeFile(join(SHOTS, engine, "look.json"), JSON.stringify(rows.map(({ size, state, seen }) => ({ size, state, seen })), null, 1));
  const differences = rows
    .filter(({ picked, expected }) => !isDeepStrictEqual(picked, expected))
    .map(({ size, state, picked, expected }) => `${engine} ${size} ${state}: ${JSON.stringify(picked)}, not ${JSON.stringify(expected)}`);
  assert.deepEqual(differences, []);
}

async function shotsOf(engine) {
  const dir = join(SHOTS, engine);
  await rm(dir, { recursive: true, force: true });
  await mkdir(dir, { recursive: true });
  return dir;
}

describe("lobby: look table", () => {
  test("in Chromium", EACH_ENGINE, async () => {
    const dir = await shotsOf("chromium");
    await breakMarket(lobbies.market.dir, lobbies.market.releases);
    const rooms = seedLookRooms(lobbies.suite.server, lobbies.market.releases);
    const [size] = LOOK_SIZES;
    const lobby = await lobbies.open(DESKTOP_TCP, { viewport: { ...size } });
    const { page } = lobby;
    const driver = {
      evaluate: (fn, arg) => page.evaluate(fn, arg),
      waitFor: (what, fn, arg) =>
        page.waitForFunction(fn, arg, { timeout: LOBBY_WAIT_MS, polling: 50 }).then(
          (handle) => handle.jsonValue(),
          (error) => {
            throw new Error(`Chromium: no ${what}: ${error.message.split("\n")[0]}`);
          },
        ),
      resize: (width, height) => page.setViewportSize({ width, height }),
      shot: (name) => page.screenshot({ path: join(dir, `${name}.png`) }),
    };
    await installLookPlugins(driver);
    await untilRooms(driver, rooms);
    await lookTable("chromium", driver);
  });

  describe("in the real program", () => {
    let work = null;
    let server = null;
    let program = null;
    after(async () => {
      await program?.stop();
      await server?.close();
      if (work) await rm(work, { recursive: true, force: true });
    });

    test("the same table", EACH_ENGINE, async () => {
      const dir = await shotsOf("webkit");
      work = await mkdtemp(join(tmpdir(), "look-program-"));
      const marketDir = join(work, "market");
      const component = join(work, "stand-in-component");
      await writeFile(component, "a stand-in for the native component\n");
      const { releases } = await buildMarket({
        sources: await lookSources(work),
        out: marketDir,
        privateKey: await readPrivateKey(DEMO_KEY),
        componentFiles: { [NATIVE_COMPONENT]: component },
      });
      await breakMarket(marketDir, releases);
      server = await startRoomServer({ https: false, marketDir });
      const rooms = seedLookRooms(server, releases);
      program = await Program.start({ name: "look", settings: { host: "127.0.0.1", port: server.ports.tcp, transport: "TCP" } });
      const user = new LobbyUser(program);
      await user.waitStatus("the connection", /^已连接/);
      await user.setMarket(`http://127.0.0.1:${server.ports.http}/plugins/`);
      await user.waitStatus("the connection after saving the settings", /^已连接/);
      const driver = {
        evaluate: (fn, arg) => program.evaluate(fn, arg),
        waitFor: (what, fn, arg) => program.waitFor(what, fn, [arg]),
        resize: (width, height) => program.resize(width, height),
        shot: (name) => program.screenshot(join(dir, `${name}.png`)),
      };
      await installLookPlugins(driver);
      await untilRooms(driver, rooms);
      await lookTable("webkit", driver);
    });
  });
});
