#!/usr/bin/env node
// The plugin market tool (see README.md):
//   node tools/market/market.mjs keygen [--key FILE] [--trust FILE] [--in-repo]
//   node tools/market/market.mjs trust --key FILE [--key FILE]...
//   node tools/market/market.mjs build --key FILE --out DIR [--component ID/PLATFORM=FILE]... SOURCE...
//   node tools/market/market.mjs serve DIR [--host ADDR] [--port N]
import { existsSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join, relative, resolve, isAbsolute } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { buildMarket } from './lib/build.mjs';
import {
  makeKeyPair, readPrivateKey, refuseExistingTrustList, trustList, trustText, writePrivateKey, writeTrustList,
} from './lib/keys.mjs';

const REPOSITORY = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function defaultKeyPath(env = process.env) {
  const config = env.XDG_CONFIG_HOME || join(homedir(), '.config');
  return join(config, 'vexa-market', 'signing-key.pem');
}

const insideRepository = (path) => {
  const rest = relative(REPOSITORY, resolve(path));
  return !rest.startsWith('..') && !isAbsolute(rest);
};

async function keygen(args) {
  const { values } = parseArgs({ args, options: { key: { type: 'string' }, trust: { type: 'string' }, 'in-repo': { type: 'boolean' } } });
  const keyPath = resolve(values.key ?? defaultKeyPath());
  if (insideRepository(keyPath) && !values['in-repo']) {
    throw new Error(`${keyPath} is inside the repository; a signing key is kept outside it (--in-repo to insist)`);
  }
  // Before the key is made, so that a refusal leaves nothing behind.
  if (values.trust) refuseExistingTrustList(values.trust);
  const { privateKey } = makeKeyPair();
  await writePrivateKey(keyPath, privateKey);
  process.stderr.write(`private key: ${keyPath} (mode 0600)\n`);
  const list = trustList([privateKey]);
  if (values.trust) await writeTrustList(values.trust, list);
  else process.stdout.write(trustText(list));
}

// The trust list of existing keys, in the order given: to make a lost list again, or one that
// holds the old and the new key during a key change.
async function trust(args) {
  const { values } = parseArgs({ args, options: { key: { type: 'string', multiple: true } } });
  if (!values.key?.length) throw new Error('trust needs --key FILE (once per key)');
  const keys = [];
  for (const path of values.key) keys.push(await readPrivateKey(path));
  process.stdout.write(trustText(trustList(keys)));
}

async function build(args) {
  const { values, positionals } = parseArgs({
    args,
    allowPositionals: true,
    options: { key: { type: 'string' }, out: { type: 'string' }, component: { type: 'string', multiple: true } },
  });
  if (!values.key || !values.out || positionals.length === 0) throw new Error('build needs --key FILE, --out DIR and at least one plugin source folder');
  const componentFiles = {};
  for (const item of values.component ?? []) {
    const match = /^([^=]+\/[^=/]+)=(.+)$/.exec(item);
    if (!match) throw new Error(`--component ${item}: expected ID/PLATFORM=FILE`);
    if (!existsSync(match[2])) throw new Error(`--component ${item}: ${match[2]} does not exist`);
    componentFiles[match[1]] = match[2];
  }
  const result = await buildMarket({ sources: positionals, out: values.out, privateKey: await readPrivateKey(values.key), componentFiles });
  for (const { id, version, release } of result.releases) process.stdout.write(`${id} ${version} ${release}\n`);
}

async function serve(args) {
  const { values, positionals } = parseArgs({
    args,
    allowPositionals: true,
    options: { host: { type: 'string', default: '127.0.0.1' }, port: { type: 'string', default: '0' } },
  });
  if (positionals.length !== 1) throw new Error('serve needs one market folder');
  const { serveMarket } = await import('./lib/serve.mjs');
  const server = await serveMarket({ dir: positionals[0], host: values.host, port: Number(values.port) });
  process.stdout.write(`${JSON.stringify({ event: 'listening', url: server.url })}\n`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

const COMMANDS = { keygen, trust, build, serve };

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [command, ...args] = process.argv.slice(2);
  if (!Object.hasOwn(COMMANDS, command ?? '')) {
    process.stderr.write('usage: market.mjs keygen|trust|build|serve … (see tools/market/README.md)\n');
    process.exit(2);
  }
  COMMANDS[command](args).catch((error) => {
    process.stderr.write(`market: ${error.message}\n`);
    process.exit(1);
  });
}
