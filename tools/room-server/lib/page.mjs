// The page's files for a plain browser, as the desktop shell serves them: every path that names
// no file gets the entry document, only the entry document carries the policy, whose script-src
// holds the hash of every script file. connect-src admits this server's own WebSocket in place of
// the desktop shell's IPC endpoint. An optional market folder is served under "/plugins/"
// (lib/market.mjs).
import { createHash } from 'node:crypto';
import { readFile, readdir } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';
import { CONTENT_TYPES, regularFile } from './files.mjs';
import { marketHandler } from './market.mjs';

export async function scriptHashes(webDir) {
  const names = (await readdir(webDir)).filter((n) => n.endsWith('.js')).sort();
  return Promise.all(names.map(async (name) => {
    const text = (await readFile(join(webDir, name), 'utf8')).replaceAll('\r\n', '\n');
    return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
  }));
}

// socketOrigin: this host's WebSocket origin, "ws://127.0.0.1:1234" or "wss://…".
export async function pagePolicy(webDir, socketOrigin) {
  return [
    "default-src 'self'",
    `script-src 'self' 'unsafe-inline' data: blob: ${(await scriptHashes(webDir)).join(' ')}`,
    "worker-src 'self' blob: data:",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: https: http:",
    `connect-src 'self' ${socketOrigin} https: http:`,
    "media-src 'self' blob: https: http:",
    "object-src 'none'",
    "frame-src 'none'",
    "base-uri 'self'",
  ].join('; ');
}

// faults and view (optional) reach the market folder's answers: its `market` switch and its
// request events.
export function pageHandler({ webDir: dir, marketDir, secure, address, faults = null, view = null }) {
  const webDir = resolve(dir);
  const market = marketDir ? marketHandler({ dir: marketDir, prefix: '/plugins/', faults, view }) : null;
  return async (req, res) => {
    try {
      if (market && await market(req, res)) return;
      if (req.method !== 'GET' && req.method !== 'HEAD') {
        res.writeHead(405, { Allow: 'GET, HEAD' }).end();
        return;
      }
      const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      const name = path.slice(1);
      const file = (!name.includes('/') && name && await regularFile(webDir, name)) || join(webDir, 'index.html');
      const headers = {
        'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      };
      if (file.startsWith(webDir + sep) && extname(file) === '.html') {
        // The Host header names this host; anything that is not a plain host and port is ignored.
        const host = /^[A-Za-z0-9.:[\]-]+$/.test(req.headers.host ?? '') ? req.headers.host : address;
        headers['Content-Security-Policy'] = await pagePolicy(webDir, `${secure ? 'wss' : 'ws'}://${host}`);
      }
      const bytes = await readFile(file);
      res.writeHead(200, { ...headers, 'Content-Length': bytes.length });
      res.end(req.method === 'HEAD' ? undefined : bytes);
    } catch {
      if (!res.headersSent) res.writeHead(400);
      res.end();
    }
  };
}
