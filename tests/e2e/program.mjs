// The real program (the demo and test build) under a virtual display of its own, driven through
// its automation socket: scripts run in its page, its window is closed as a user closes it, and
// screenshots are taken of its display.
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

const run = promisify(execFile);

export const BUILD_DIR = process.env.VEXA_BUILD_DIR ?? new URL("../../build", import.meta.url).pathname;
export const DEMO_PROGRAM = join(BUILD_DIR, "tests/program/vexa-room-demo");
export const DEMO_KEY = join(BUILD_DIR, "demo-market-key/signing-key.pem");

// How long the program may take for something a user waits for (start, a download, a room
// operation): generous, since the machine may be busy with every core.
export const PROGRAM_WAIT_MS = 60000;

// A virtual X display of its own; Xvfb writes the number it took on the descriptor it is given.
async function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let errors = "";
  xvfb.stderr.on("data", (chunk) => (errors += chunk));
  const number = await new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(Number(text.trim()));
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended (${code}) before it named its display: ${errors}`)));
  });
  return { display: `:${number}`, process: xvfb };
}

// Polls `check` (maybe async) until it answers a truthy value; that value.
export async function until(what, check, timeoutMs = PROGRAM_WAIT_MS) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (performance.now() > deadline) throw new Error(`gave up waiting for ${what} after ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One program with its own display, configuration folder and per-user folders (so its protected
// saves have their own key). `home` keeps those folders across starts of the same user.
export class Program {
  // `settings` (an object) is written as the program's settings.json before it starts.
  static async start({ name, home = null, settings = null, env = {}, program = DEMO_PROGRAM } = {}) {
    if (!existsSync(program)) throw new Error(`${program} is missing: build the project first (scripts/build default)`);
    const user = home ?? mkdtempSync(join(tmpdir(), `vexa-${name}-`));
    for (const dir of ["config", "data", "cache", "room-config", "runtime"]) mkdirSync(join(user, dir), { recursive: true, mode: 0o700 });
    if (settings) writeFileSync(join(user, "room-config", "settings.json"), JSON.stringify(settings));
    const socket = join(user, "runtime", "automation.sock");
    rmSync(socket, { force: true });
    const { display, process: xvfb } = await startDisplay();
    // A process group of its own: the web engine's helper processes end with it in stop().
    const child = spawn(program, [], {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH,
        HOME: user,
        DISPLAY: display,
        XDG_CONFIG_HOME: join(user, "config"),
        XDG_DATA_HOME: join(user, "data"),
        XDG_CACHE_HOME: join(user, "cache"),
        XDG_RUNTIME_DIR: join(user, "runtime"),
        VEXA_ROOM_CONFIG_DIR: join(user, "room-config"),
        VEXA_TEST_AUTOMATION: socket,
        ...env,
      },
    });
    const self = new Program({ name, user, display, xvfb, child, socket, temporary: home === null });
    await self.#attach();
    await self.waitFor("the page", () => location.protocol === "vexa:" && document.readyState === "complete");
    return self;
  }

  constructor(fields) {
    Object.assign(this, fields);
    this.output = "";
    this.child.stdout.on("data", (chunk) => (this.output += chunk));
    this.child.stderr.on("data", (chunk) => (this.output += chunk));
    this.exited = once(this.child, "exit").then(([code, signal]) => ({ code, signal }));
    this.displayEnded = once(this.xvfb, "exit");
    this.stopped = null;
    this.pending = new Map();
    this.nextId = 1;
  }

  async #attach() {
    const connection = await until(`automation socket of ${this.name}`, async () => {
      if (this.child.exitCode !== null) throw new Error(`${this.name} ended at start (${this.child.exitCode}): ${this.output}`);
      if (!existsSync(this.socket)) return null;
      return new Promise((resolve) => {
        const candidate = connect(this.socket);
        candidate.once("connect", () => resolve(candidate));
        candidate.once("error", () => resolve(null));
      });
    });
    this.connection = connection;
    const lines = createInterface({ input: connection });
    // A program that ends with a request under way resets the socket, which the line reader
    // passes on; "close" below answers the requests.
    lines.on("error", () => {});
    lines.on("line", (line) => {
      let reply;
      try {
        reply = JSON.parse(line);
      } catch (error) {
        // An answer that is not JSON fails the request it names, and no other.
        const id = Number(/^\{"id":(\d+),/.exec(line)?.[1]);
        reply = { id, ok: false, error: `an answer that is not JSON (${error.message}): ${line.slice(0, 200)}` };
      }
      const waiter = this.pending.get(reply.id);
      if (!waiter) return;
      this.pending.delete(reply.id);
      if (reply.ok) waiter.resolve(reply.value);
      else waiter.reject(new Error(`${this.name}: ${reply.error}`));
    });
    connection.on("close", () => {
      for (const waiter of this.pending.values()) waiter.reject(new Error(`${this.name}: the program closed its automation socket`));
      this.pending.clear();
    });
  }

  #request(op, fields = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      // A request after the socket closed would wait for ever: "close" answered the others.
      if (this.connection.destroyed) {
        reject(new Error(`${this.name}: the program closed its automation socket`));
        return;
      }
      this.pending.set(id, { resolve, reject });
      this.connection.write(`${JSON.stringify({ id, op, ...fields })}\n`);
    });
  }

  // Runs `fn` in the page's top frame with JSON arguments; its (awaited) result comes back as JSON.
  evaluate(fn, ...args) {
    return this.#request("eval", { script: `return await (${fn})(...${JSON.stringify(args)});` });
  }

  // Waits until `fn` answers a truthy value in the page; that value.
  waitFor(what, fn, args = [], timeoutMs = PROGRAM_WAIT_MS) {
    return until(`${what} in ${this.name}`, () => this.evaluate(fn, ...args), timeoutMs);
  }

  // The close button of the main window, as a user presses it.
  close() {
    return this.#request("close");
  }

  // WebKit's mock microphone and camera in place of the machine's devices (this build only).
  mockCapture(enabled = true) {
    return this.#request("mockCapture", { enabled });
  }

  // Asks for a window of that inner size, as a user drags its edge, and waits until the page has it.
  async resize(width, height) {
    await this.#request("resize", { width, height });
    await this.waitFor(`a ${width} x ${height} window`, (w, h) => innerWidth === w && innerHeight === h, [width, height]);
  }

  // What the display shows once the page has painted its current state.
  async screenshot(file) {
    await this.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await run("import", ["-display", this.display, "-window", "root", file]);
    return file;
  }

  // The pids of the web engine's page processes the program runs now.
  pageProcesses() {
    const found = [];
    for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
      let stat;
      try {
        stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      } catch {
        continue; // gone meanwhile
      }
      // "pid (name) state ppid …": the name may hold blanks and parentheses.
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === this.child.pid && name === "WebKitWebProces" && state !== "Z") found.push(Number(pid));
    }
    return found;
  }

  // Whether a process of the program's group (the program, the web engine's helpers) still runs.
  groupAlive() {
    try {
      process.kill(-this.child.pid, 0);
      return true;
    } catch {
      return false;
    }
  }

  // Ends the program and what it started if they still run, then its display; removes its folders
  // unless they were given. Once: later calls wait for the first.
  stop() {
    this.stopped ??= (async () => {
      if (this.groupAlive()) process.kill(-this.child.pid, "SIGKILL");
      await this.exited;
      await until(`end of ${this.name}'s processes`, () => !this.groupAlive());
      this.connection?.destroy();
      this.xvfb.kill("SIGTERM");
      await this.displayEnded;
      if (this.temporary) rmSync(this.user, { recursive: true, force: true });
    })();
    return this.stopped;
  }
}
