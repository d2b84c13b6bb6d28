// A market folder over HTTP, as the client's downloads meet it: whole files, single byte ranges
// ("Range: bytes=N-" gives 206 with "content-range"), answers the page may read cross-origin, and
// the `market` fault switch, which bends the answers into the shapes a download must survive.
import { readFile } from 'node:fs/promises';
import { extname } from 'node:path';
import { CONTENT_TYPES, regularFile } from './files.mjs';

const CROSS_ORIGIN = Object.freeze({
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Expose-Headers': 'content-range',
});

const RANGE = /^bytes=(\d+)-(\d*)$/;

const wholeNumber = (v) => Number.isInteger(v) && v >= 0;

// The fields of a `market` rule and their checks; see the README for what each does.
export const MARKET_RULE = Object.freeze({
  status: (v) => Number.isInteger(v) && v >= 100 && v <= 999,
  reason: (v) => typeof v === 'string' && !/[\r\n]/.test(v),
  location: (v) => typeof v === 'string' && !/[\r\n]/.test(v),
  range: (v) => v === 'ignore',
  contentRange: (v) => v === false || (typeof v === 'string' && !/[\r\n]/.test(v)),
  stallHead: (v) => typeof v === 'boolean',
  cutAfter: wholeNumber,
  stallAfter: wholeNumber,
  chunkBytes: (v) => Number.isInteger(v) && v > 0,
  delayMs: wholeNumber,
  lengthDelta: Number.isInteger,
  chunked: (v) => typeof v === 'boolean',
  extraBytes: wholeNumber,
  gzipHeader: (v) => typeof v === 'boolean',
  bodyBase64: (v) => typeof v === 'string' && /^[A-Za-z0-9+/]*={0,2}$/.test(v),
});

export function validMarketRule(rule) {
  if (rule === null) return true;
  if (!rule || typeof rule !== 'object' || Array.isArray(rule)) return false;
  return Object.entries(rule).every(([name, value]) => MARKET_RULE[name]?.(value));
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Writes `body` as the rule says: whole, cut short, stalled, or in slow pieces.
async function writeBody(res, body, rule) {
  if (rule.cutAfter !== undefined) {
    res.write(body.subarray(0, rule.cutAfter), () => res.socket?.destroy());
    return;
  }
  if (rule.stallAfter !== undefined) {
    res.write(body.subarray(0, rule.stallAfter));
    return;  // the connection stays open and silent until the client leaves
  }
  if (rule.chunkBytes || rule.delayMs) {
    const step = rule.chunkBytes ?? 16384;
    for (let at = 0; at < body.length && !res.destroyed; at += step) {
      if (at > 0 && rule.delayMs) await sleep(rule.delayMs);
      if (!res.write(body.subarray(at, at + step))) await new Promise((done) => res.once('drain', done));
    }
    res.end();
    return;
  }
  res.end(body);
}

// Answers one request for `relativePath` inside `dir`. `rule` is the market switch (null for
// none); `record` receives one view event per request.
export async function serveMarketFile(req, res, { dir, relativePath, rule = null, record = () => {} }) {
  const event = {
    event: 'market',
    path: relativePath,
    range: req.headers.range ?? null,
    acceptEncoding: req.headers['accept-encoding'] ?? null,
    status: null,
  };
  const done = (status) => record({ ...event, status });
  rule ??= {};
  if (rule.stallHead) {
    done(null);
    return;  // no head until the client gives up
  }
  if (rule.status !== undefined) {
    const headers = { ...CROSS_ORIGIN, 'Content-Length': 0 };
    if (rule.location !== undefined) headers.Location = rule.location;
    res.writeHead(rule.status, rule.reason ?? undefined, headers).end();
    done(rule.status);
    return;
  }
  const file = await regularFile(dir, relativePath);
  if (!file) {
    res.writeHead(404, CROSS_ORIGIN).end();
    done(404);
    return;
  }
  const bytes = rule.bodyBase64 !== undefined ? Buffer.from(rule.bodyBase64, 'base64') : await readFile(file);
  const headers = {
    ...CROSS_ORIGIN,
    'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
    'Cache-Control': 'no-store',
  };
  let status = 200;
  let body = bytes;
  const asked = rule.range === 'ignore' ? null : RANGE.exec(req.headers.range ?? '');
  if (asked) {
    const first = Number(asked[1]);
    const last = asked[2] === '' ? bytes.length - 1 : Math.min(Number(asked[2]), bytes.length - 1);
    if (first >= bytes.length || last < first) {
      res.writeHead(416, { ...headers, 'Content-Range': `bytes */${bytes.length}`, 'Content-Length': 0 }).end();
      done(416);
      return;
    }
    status = 206;
    body = bytes.subarray(first, last + 1);
    headers['Content-Range'] = `bytes ${first}-${last}/${bytes.length}`;
  }
  if (rule.contentRange === false) delete headers['Content-Range'];
  else if (rule.contentRange !== undefined) headers['Content-Range'] = rule.contentRange;
  if (rule.extraBytes) body = Buffer.concat([body, Buffer.alloc(rule.extraBytes, 0x78)]);
  if (rule.gzipHeader) headers['Content-Encoding'] = 'gzip';
  if (!rule.chunked) headers['Content-Length'] = body.length + (rule.lengthDelta ?? 0);
  res.writeHead(status, headers);
  done(status);
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  await writeBody(res, body, rule);
}

// A request handler for the folder `dir` under the path `prefix` (for example "/plugins/"):
// answers true when the request was for it. `faults` (a Faults object, optional) supplies the
// `market` switch at each request; `view` (optional) records each request.
export function marketHandler({ dir, prefix = '/', faults = null, view = null }) {
  return async (req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      return false;
    }
    if (!path.startsWith(prefix)) return false;
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { ...CROSS_ORIGIN, Allow: 'GET, HEAD' }).end();
      return true;
    }
    await serveMarketFile(req, res, {
      dir,
      relativePath: path.slice(prefix.length),
      rule: faults?.get('market') ?? null,
      record: (event) => view?.record(event),
    });
    return true;
  };
}
