// What the whole-client suites share: a market built by the market tool from the duet test plugin
// (with the test component as its native part) and signed with the demo key the programs trust, the
// local room server serving it and keeping its identities in a session file, and users, each one a
// real program with its own display and folders under the run's work folder.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { buildMarket } from "../../tools/market/lib/build.mjs";
import { readPrivateKey } from "../../tools/market/lib/keys.mjs";
import { startRoomServer } from "../../tools/room-server/server.mjs";
import { SUFFIX } from "./harness.mjs";
import { LobbyUser } from "./lobby-user.mjs";
import { BUILD_DIR, DEMO_KEY, PROGRAM_WAIT_MS, Program } from "./program.mjs";

const ROOT = resolve(import.meta.dirname, "../..");
const COMPONENT = join(BUILD_DIR, "tests/component/vexa-test-component");
export const DUET_NAME = "双人联机测试";

export class DuetWorld {
  // `faults`: the server's fault switches, set again each time it comes back.
  static async start({ shots = null, faults = null } = {}) {
    if (!existsSync(COMPONENT)) throw new Error(`${COMPONENT} is missing: build the project first`);
    const world = new DuetWorld(mkdtempSync(join(tmpdir(), "vexa-duet-")), shots);
    if (shots) {
      rmSync(shots, { recursive: true, force: true });
      mkdirSync(shots, { recursive: true });
    }
    const marketDir = join(world.work, "market");
    await buildMarket({
      sources: [join(ROOT, "tests/plugins/duet")],
      out: marketDir,
      privateKey: await readPrivateKey(DEMO_KEY),
      componentFiles: { "test.duet/windows": COMPONENT },
    });
    world.serverOptions = { https: false, marketDir, sessionFile: join(world.work, "sessions.json"), faults };
    world.server = await startRoomServer(world.serverOptions);
    world.market = `http://127.0.0.1:${world.server.info.http}/plugins/`;
    return world;
  }

  constructor(work, shots) {
    this.work = work;
    this.shots = shots;
    this.programs = [];
    this.server = null;
  }

  home(name) {
    const home = join(this.work, "users", name);
    mkdirSync(home, { recursive: true });
    return home;
  }

  // Starts (or starts again) the program of user `name`, pointed at the room server.
  async user(name) {
    const settings = {
      host: "127.0.0.1", port: this.server.info.tcp, transport: "TCP", nickname: "", sound: true, motion: true,
      version: "0.9.6", platform: "WINDOWS",
    };
    const program = await Program.start({ name, home: this.home(name), settings });
    this.programs.push(program);
    return new LobbyUser(program, { shots: this.shots });
  }

  // Stops the room server; it comes back with `back()` on the same ports, with the identities it gave out.
  async serverDown() {
    const ports = { tcpPort: this.server.info.tcp, httpPort: this.server.info.http, udpPort: this.server.info.udp };
    await this.server.close();
    return {
      back: async () => {
        this.server = await startRoomServer({ ...this.serverOptions, ...ports });
        return this.server;
      },
    };
  }

  // Waits until `users` show the reconnect notice (the server went away).
  static async reconnecting(users) {
    for (const user of users) await user.waitStatus("the reconnect notice", new RegExp(`${SUFFIX}$`));
  }

  // Waits until the server has confirmed `user` with its old identity again, and their status says so.
  async resumed(user, clientId) {
    await this.server.view.waitFor({ event: "phase", phase: "confirmed", clientId, resumed: true }, { timeoutMs: PROGRAM_WAIT_MS });
    await user.waitStatus("the connection again", /^已连接/);
  }

  async stop() {
    await Promise.all(this.programs.map((program) => program.stop()));
    await this.server?.close();
    rmSync(this.work, { recursive: true, force: true });
  }
}

// Processes still running whose executable lies under `home`'s downloaded components.
export function componentProcesses(home) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (cmdline.startsWith(join(home, "room-config", "components"))) found.push(Number(pid));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
