// The lobby's look table (look-table.mjs) in both engines the page meets: Chromium with the
// desktop host, and the real program's web view under a virtual display of its own. Both run the
// same steps and must read the same table; every box read is written beside the screenshots
// (the build's "screenshots/look/<engine>" folder, or a temporary one) for people to compare.
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { isDeepStrictEqual } from "node:util";
import { after, describe, test } from "node:test";
import { DESKTOP_TCP } from "./harness.mjs";
import { programLobby } from "./lobby-user.mjs";
import { LOBBY_WAIT_MS, lobbySuite } from "./lobby-page.mjs";
import { LOOK_SIZES, NATIVE_COMPONENT, breakMarket, installLookPlugins, lookSources, runLookTable, seedLookRooms, untilRooms } from "./look-table.mjs";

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
    let lobby = null;
    after(() => lobby?.close());

    test("the same table", EACH_ENGINE, async () => {
      const dir = await shotsOf("webkit");
      let rooms = null;
      lobby = await programLobby({
        name: "look",
        market: async (work) => {
          const component = join(work, "stand-in-component");
          await writeFile(component, "a stand-in for the native component\n");
          return { sources: await lookSources(work), componentFiles: { [NATIVE_COMPONENT]: component } };
        },
        ready: async ({ marketDir, releases, server }) => {
          await breakMarket(marketDir, releases);
          rooms = seedLookRooms(server, releases);
        },
      });
      const { program } = lobby;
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
