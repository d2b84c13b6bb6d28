// Local room server for the client's tests: TCP with the sealed handshake, the page and the
// WebSocket link over HTTP and HTTPS, UDP registration, the room protocol, and fault switches.
//   node tools/room-server/server.mjs [options]      (see README.md)
// prints one JSON line with its ports, then the view's events; JSON lines on standard input
// change the switches and are acknowledged on standard output.
import { createSocket } from 'node:dgram';
import { fstatSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { createServer as createTcpServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { makeCertificates } from './lib/certs.mjs';
import { parseControl } from './lib/control.mjs';
import { Faults } from './lib/faults.mjs';
import { KIND, decodeFrame, makePacket } from './lib/frame.mjs';
import { pageHandler } from './lib/page.mjs';
import { RoomService } from './lib/rooms.mjs';
import { TcpLink } from './lib/tcp-link.mjs';
import { View } from './lib/view.mjs';
import { webSocketUpgrades } from './lib/ws-link.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_WEB_DIR = resolve(HERE, '../../web');

const listen = (server, port, host) => new Promise((done, failed) => {
  server.once('error', failed);
  server.listen(port, host, () => { server.off('error', failed); done(server.address().port); });
});

const bindUdp = (port, host) => new Promise((done, failed) => {
  const udp = createSocket('udp4');
  const refused = (e) => { udp.close(); failed(e); };
  udp.once('error', refused);
  udp.bind(port, host, () => { udp.off('error', refused); done(udp); });
});

export async function startRoomServer(options = {}) {
  const {
    host = '127.0.0.1', tcpPort = 0, httpPort = 0, httpsPort = 0, udpPort = 0,
    webDir = DEFAULT_WEB_DIR, marketDir = null, https = true,
    pageSize, joinTimeoutMs, serverVersion, seedRooms, faults: initialFaults, handshake = {}, keepEvents = true,
    sessionFile = null, fallbackPorts = false,
  } = options;
  const view = new View({ keep: keepEvents });
  const faults = new Faults();
  if (initialFaults) faults.set(initialFaults);
  const ports = { tcp: null, http: null, https: null, udp: null };
  const service = new RoomService({
    view, faults, udpPort: () => ports.udp, pageSize, joinTimeoutMs, serverVersion, ...sessionStore(sessionFile),
  });
  let lastId = 0;
  const ctx = { view, faults, service, handshake, links: new Map(), pendingSockets: new Set(), nextId: () => ++lastId };
  const closers = [];
  let tempDir = null;
  // With fallbackPorts a fixed port that another program holds is replaced by an ephemeral one;
  // `taken` names those, so the caller can say where the server went instead.
  const taken = {};
  const open = async (name, port, attempt) => {
    try {
      return await attempt(port);
    } catch (e) {
      if (!fallbackPorts || e.code !== 'EADDRINUSE' || !port) throw e;
      taken[name] = port;
      return attempt(0);
    }
  };

  const shutdown = async () => {
    for (const link of ctx.links.values()) link.destroy();
    for (const socket of ctx.pendingSockets) socket.destroy();
    await Promise.all(closers.splice(0).map((close) => close()));
    if (tempDir) await rm(tempDir, { recursive: true, force: true });
  };

  try {
    const tcp = createTcpServer((socket) => new TcpLink(ctx, socket));
    ports.tcp = await open('tcp', tcpPort, (port) => listen(tcp, port, host));
    closers.push(() => new Promise((done) => tcp.close(done)));

    const udp = await open('udp', udpPort, (port) => bindUdp(port, host));
    udp.on('message', (datagram, from) => registration(service, view, datagram, from));
    ports.udp = udp.address().port;
    closers.push(() => new Promise((done) => udp.close(done)));

    const web = (server, transport, name, port) => {
      server.on('upgrade', webSocketUpgrades(ctx, transport));
      closers.push(() => new Promise((done) => { server.close(done); server.closeAllConnections(); }));
      return open(name, port, (chosen) => listen(server, chosen, host));
    };
    ports.http = await web(createHttpServer(pageHandler({ webDir, marketDir, secure: false, address: host, faults, view })), 'ws', 'http', httpPort);

    let caFile = null;
    if (https) {
      tempDir = await mkdtemp(join(tmpdir(), 'room-server-'));
      const certs = await makeCertificates(tempDir);
      caFile = certs.caFile;
      const secure = createHttpsServer({ key: certs.trusted.key, cert: certs.trusted.cert },
        pageHandler({ webDir, marketDir, secure: true, address: host, faults, view }));
      let untrusted = false;
      const presentCertificate = ({ untrustedCert }) => {
        if (untrustedCert === untrusted) return;
        untrusted = untrustedCert;
        const { key, cert } = untrusted ? certs.untrusted : certs.trusted;
        secure.setSecureContext({ key, cert });
      };
      faults.onChange(presentCertificate);
      presentCertificate(faults.current);
      ports.https = await web(secure, 'wss', 'https', httpsPort);
    }

    faults.onChange(({ stopReading }) => {
      for (const link of ctx.links.values()) if (link.phase === 'session') link.pause(stopReading);
    });
    if (seedRooms) service.seedRooms(typeof seedRooms === 'number' ? { count: seedRooms } : seedRooms);

    const info = { host, ...ports, caFile, webDir: resolve(webDir), marketDir: marketDir && resolve(marketDir) };
    if (fallbackPorts) info.taken = taken;
    return makeHandle({ info, ctx, shutdown });
  } catch (e) {
    await shutdown();
    throw e;
  }
}

// The identities given out, kept in a file when the server is asked to, so that clients resume them
// after the server restarts.
function sessionStore(file) {
  if (!file) return {};
  let sessions = [];
  try {
    sessions = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    if (e.code !== 'ENOENT') throw new Error(`${file}: ${e.message}`);
  }
  const remember = (all) => {
    writeFileSync(`${file}.tmp`, JSON.stringify(all));
    renameSync(`${file}.tmp`, file);
  };
  return { sessions, remember };
}

function registration(service, view, datagram, from) {
  try {
    const packet = decodeFrame(datagram);
    if (packet.kind !== KIND.REQUEST || parseControl(packet.control).map.get('op') !== '210') {
      throw new Error('not a registration frame');
    }
    service.registerUdp(packet.body, from.address, from.port);
  } catch (e) {
    view.record({ event: 'udp', accepted: false, address: from.address, port: from.port, error: e.message });
  }
}

function findLink(ctx, { conn, clientId }, phase) {
  const link = conn !== undefined ? ctx.links.get(conn) : ctx.service.clients.get(clientId)?.link;
  if (!link || link.closed || (phase && link.phase !== phase)) throw new Error(`no such ${phase ?? 'open'} connection`);
  return link;
}

function makeHandle({ info, ctx, shutdown }) {
  const { view, faults, service } = ctx;
  let closing = null;
  const handle = {
    info,
    ports: { tcp: info.tcp, http: info.http, https: info.https, udp: info.udp },
    caFile: info.caFile,
    view,
    faults,
    service,
    setFaults: (partial) => faults.set(partial),
    resetFaults: () => faults.reset(),

    // One control command, as read from a JSON line; answers the fields of its acknowledgement.
    command(line) {
      switch (line.cmd) {
        case 'set': faults.set(line.faults); return { faults: faults.current };
        case 'reset': faults.reset(); return { faults: faults.current };
        case 'seedRooms': return { hostId: service.seedRooms(line), rooms: service.rooms.size };
        case 'seedRecords': return { keys: service.seedRecords(line), rooms: service.rooms.size };
        case 'editRooms': service.editRooms(line); return {};
        case 'removeRooms': service.removeRooms(line); return { rooms: service.rooms.size };
        case 'push': {
          const link = findLink(ctx, line, 'session');
          const body = line.bodyBase64 !== undefined ? Buffer.from(line.bodyBase64, 'base64') : line.body ?? '';
          link.send(makePacket(line.kind ?? KIND.PEER, line.control ?? '', body), line.mutation ?? null);
          return { conn: link.id };
        }
        case 'kick': {
          const link = findLink(ctx, line);
          link.close('kicked');
          return { conn: link.id };
        }
        case 'view': return handle.snapshot();
        case 'close': handle.close(); return {};
        default: throw new Error(`unknown command ${line.cmd}`);
      }
    },

    snapshot() {
      return {
        connections: [...ctx.links.values()].map((l) => ({ conn: l.id, transport: l.transport, phase: l.phase, clientId: l.clientId })),
        clients: [...service.clients.values()].map((c) => ({ clientId: c.clientId, online: Boolean(c.link), udp: c.udp ?? null })),
        rooms: [...service.rooms.values()].map((r) => ({ ...service.record(r), members: [...r.members] })),
      };
    },

    close() {
      closing ??= shutdown();
      return closing;
    },
  };
  return handle;
}

const OPTIONS = {
  host: { type: 'string' },
  'tcp-port': { type: 'string' },
  'http-port': { type: 'string' },
  'https-port': { type: 'string' },
  'udp-port': { type: 'string' },
  web: { type: 'string' },
  market: { type: 'string' },
  'no-https': { type: 'boolean' },
  'page-size': { type: 'string' },
  'join-timeout-ms': { type: 'string' },
  'server-version': { type: 'string' },
  'seed-rooms': { type: 'string' },
  'seed-room-type': { type: 'string' },
  fault: { type: 'string', multiple: true },
  faults: { type: 'string' },
  'no-stdin': { type: 'boolean' },
  sessions: { type: 'string' },
  'fallback-ports': { type: 'boolean' },
};

const jsonOrText = (text) => { try { return JSON.parse(text); } catch { return text; } };

export function optionsFromArgs(args) {
  const { values: v } = parseArgs({ args, options: OPTIONS, strict: true });
  const number = (name) => (v[name] === undefined ? undefined : Number(v[name]));
  const faults = v.faults ? JSON.parse(v.faults) : {};
  for (const item of v.fault ?? []) {
    const eq = item.indexOf('=');
    if (eq < 1) throw new Error(`--fault wants name=value, not ${item}`);
    faults[item.slice(0, eq)] = jsonOrText(item.slice(eq + 1));
  }
  return {
    options: {
      host: v.host, tcpPort: number('tcp-port'), httpPort: number('http-port'), httpsPort: number('https-port'),
      udpPort: number('udp-port'), webDir: v.web, marketDir: v.market, https: !v['no-https'],
      pageSize: number('page-size'), joinTimeoutMs: number('join-timeout-ms'), serverVersion: v['server-version'],
      seedRooms: v['seed-rooms'] && { count: Number(v['seed-rooms']), roomType: v['seed-room-type'] },
      faults, sessionFile: v.sessions, fallbackPorts: v['fallback-ports'],
    },
    stdin: !v['no-stdin'],
  };
}

async function main() {
  const write = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  let parsed;
  try {
    parsed = optionsFromArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`room-server: ${e.message}\n`);
    process.exit(2);
  }
  const defined = Object.fromEntries(Object.entries(parsed.options).filter(([, value]) => value !== undefined));
  // The view goes to standard output; a long run keeps none of it in memory.
  const server = await startRoomServer({ ...defined, keepEvents: false });
  write({ event: 'listening', ...server.info });
  server.view.on(write);
  const stop = async () => { await server.close(); process.exit(0); };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (!parsed.stdin) return;
  const lines = createInterface({ input: process.stdin });
  lines.on('line', (text) => {
    if (!text.trim()) return;
    let line = {};
    try {
      line = JSON.parse(text);
      const fields = server.command(line);
      write({ ack: line.cmd, ...(line.id !== undefined ? { id: line.id } : {}), ok: true, ...fields });
      if (line.cmd === 'close') server.close().then(() => process.exit(0));
    } catch (e) {
      write({ ack: line?.cmd ?? null, ...(line?.id !== undefined ? { id: line.id } : {}), ok: false, error: e.message });
    }
  });
  // The end of a piped standard input means the controlling process has gone; /dev/null or a
  // closed terminal ends at once and means nothing.
  const stdin = fstatSync(0);
  if (stdin.isFIFO() || stdin.isSocket()) lines.on('close', stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  main().catch((e) => {
    process.stderr.write(`room-server: ${e.stack ?? e}\n`);
    process.exit(1);
  });
}
