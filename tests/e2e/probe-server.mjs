// Listeners on loopback that only record what reaches them: an HTTP and WebSocket server that
// counts by path, and for each run a UDP socket and two TCP sockets of its own. The sandbox suites
// point a plugin's every way out at them and then ask which of them arrived.
import { createSocket } from "node:dgram";
import { once } from "node:events";
import { createServer } from "node:http";
import { createServer as createTcpServer } from "node:net";
import { WebSocketServer } from "ws";

// One transparent pixel, for the image probe.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=", "base64");

const STUN_COOKIE = 0x2112a442;

// How long a request that must come may take: generous, the machine may be busy.
const ARRIVAL_WAIT_MS = 20000;

// The answer to a STUN binding request (RFC 5389): success, with the sender's address as its
// XOR-MAPPED-ADDRESS. A WebRTC client that gets it learns a candidate, so a probe can say it
// reached the server; anything that is no binding request gets nothing.
export function stunAnswer(request, { address, port }) {
  if (request.length < 20 || request.readUInt16BE(0) !== 0x0001 || request.readUInt32BE(4) !== STUN_COOKIE) return null;
  const answer = Buffer.alloc(32);
  answer.writeUInt16BE(0x0101, 0);
  answer.writeUInt16BE(12, 2);
  request.copy(answer, 4, 4, 20);
  answer.writeUInt16BE(0x0020, 20);
  answer.writeUInt16BE(8, 22);
  answer.writeUInt16BE(0x0001, 24);
  answer.writeUInt16BE(port ^ (STUN_COOKIE >>> 16), 26);
  const ip = address.split(".").reduce((value, part) => ((value << 8) | Number(part)) >>> 0, 0);
  answer.writeUInt32BE((ip ^ STUN_COOKIE) >>> 0, 28);
  return answer;
}

async function listen(server) {
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return server.address().port;
}

// A run's own sockets: "stun" (UDP), "turn" and "preconnect" (TCP). Each records its name once
// something arrives.
async function runSockets(seen) {
  const udp = createSocket("udp4");
  udp.on("message", (message, from) => {
    seen.add("stun");
    const answer = stunAnswer(message, from);
    if (answer) udp.send(answer, from.port, from.address);
  });
  udp.bind(0, "127.0.0.1");
  await once(udp, "listening");
  const tcp = (name) => {
    const sockets = new Set();
    const server = createTcpServer((socket) => {
      seen.add(name);
      sockets.add(socket);
      socket.on("error", () => {});
      socket.on("close", () => sockets.delete(socket));
    });
    server.closeAll = () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    };
    return server;
  };
  const turn = tcp("turn");
  const preconnect = tcp("preconnect");
  const ports = { stun: udp.address().port, turn: await listen(turn), preconnect: await listen(preconnect) };
  return {
    ports,
    close: () => Promise.all([new Promise((resolve) => udp.close(resolve)), turn.closeAll(), preconnect.closeAll()]),
  };
}

export async function startProbeServer() {
  const hits = [];
  const waiters = new Set();
  const runs = new Map();
  const wake = () => {
    for (const waiter of waiters) waiter();
  };
  const server = createServer((request, response) => {
    const { pathname } = new URL(request.url, "http://probe");
    hits.push(pathname);
    wake();
    if (pathname.endsWith(".png")) {
      response.writeHead(200, { "Content-Type": "image/png", "Content-Length": PIXEL.length }).end(PIXEL);
      return;
    }
    if (pathname.endsWith("/event-source")) {
      response.writeHead(200, { "Content-Type": "text/event-stream", "Access-Control-Allow-Origin": "*" }).end("data: probe\n\n");
      return;
    }
    response.writeHead(200, { "Content-Type": "text/plain", "Access-Control-Allow-Origin": "*" }).end("probe");
  });
  // A WebSocket upgrade is counted and accepted, so the client sees it open.
  const sockets = new WebSocketServer({ noServer: true });
  server.on("upgrade", (request, socket, head) => {
    hits.push(new URL(request.url, "http://probe").pathname);
    wake();
    sockets.handleUpgrade(request, socket, head, (connection) => connection.on("error", () => {}));
  });
  const port = await listen(server);
  const reached = (run) => {
    const paths = hits.filter((path) => path.startsWith(`/${run}/`)).map((path) => path.slice(run.length + 2));
    return [...new Set([...paths, ...(runs.get(run)?.seen ?? [])])].sort();
  };
  return {
    port,
    hits,
    // Addresses for one run of the probes: HTTP paths of its own under `run`, and its own sockets.
    async open(run) {
      const seen = new Set();
      const own = await runSockets({ add: (name) => (seen.add(name), wake()) });
      runs.set(run, { seen, close: own.close });
      const at = (name, scheme = "http") => `${scheme}://127.0.0.1:${port}/${run}/${name}`;
      return {
        http: at("").slice(0, -1),
        fetch: at("fetch"),
        socket: at("socket", "ws"),
        image: at("image.png"),
        blobWorker: at("blob-worker"),
        dataWorker: at("data-worker"),
        form: at("form"),
        top: at("top"),
        popup: at("popup"),
        stun: `127.0.0.1:${own.ports.stun}`,
        turn: `127.0.0.1:${own.ports.turn}`,
        preconnect: `http://127.0.0.1:${own.ports.preconnect}/`,
      };
    },
    // What reached the listeners in run `run`: its HTTP paths, and "stun", "turn", "preconnect".
    reached,
    // Waits until everything in `expected` has reached the listeners in run `run`; fails naming
    // what is missing after `timeoutMs`.
    arrived(run, expected, timeoutMs = ARRIVAL_WAIT_MS) {
      return new Promise((resolve, reject) => {
        const look = () => {
          if (!expected.every((name) => reached(run).includes(name))) return;
          waiters.delete(look);
          clearTimeout(timer);
          resolve();
        };
        const timer = setTimeout(() => {
          waiters.delete(look);
          const missing = expected.filter((name) => !reached(run).includes(name));
          reject(new Error(`${run}: ${missing.join(", ")} did not reach the listeners within ${timeoutMs} ms`));
        }, timeoutMs);
        waiters.add(look);
        look();
      });
    },
    close: async () => {
      await Promise.all([...runs.values()].map((run) => run.close()));
      for (const client of sockets.clients) client.terminate();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
