// The market tool: keys kept safe, and a built market whose catalog verifies against the trust
// list and whose files are exactly what the releases promise.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, webcrypto } from 'node:crypto';
import { cp, mkdtemp, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { CATALOG_LIMIT, MAX_RELEASES, validateRelease } from '../../../web/plugin-package.js';
import { buildMarket } from '../lib/build.mjs';
import { makeKeyPair, readPrivateKey, trustList, writePrivateKey } from '../lib/keys.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const TOOL = resolve(HERE, '../market.mjs');
const PLUGINS = resolve(HERE, '../../../tests/plugins');
const SOURCES = ['web-only', 'network', 'native'].map((name) => join(PLUGINS, name));
const run = promisify(execFile);

let dir;
before(async () => {
  dir = await mkdtemp(join(tmpdir(), 'market-test-'));
});
after(() => rm(dir, { recursive: true, force: true }));

const hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

// What the page does with the envelope: import each trusted key and verify the raw signature.
async function verifies(envelope, trust) {
  for (const jwk of trust.keys) {
    const key = await webcrypto.subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
    const ok = await webcrypto.subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' }, key, Buffer.from(envelope.signature, 'base64'), new TextEncoder().encode(envelope.payload));
    if (ok) return true;
  }
  return false;
}

describe('keygen', () => {
  test('writes a 0600 key outside the repository and prints the public half as a trust list', async () => {
    const key = join(dir, 'keys', 'signing.pem');
    const { stdout } = await run(process.execPath, [TOOL, 'keygen', '--key', key]);
    assert.equal((await stat(key)).mode & 0o777, 0o600);
    const trust = JSON.parse(stdout);
    assert.deepEqual(Object.keys(trust), ['keys']);
    assert.deepEqual(Object.keys(trust.keys[0]), ['kty', 'crv', 'x', 'y']);
    assert.match(trust.keys[0].x, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(trustList([await readPrivateKey(key)]), trust);
  });

  const refusals = [
    ['an existing key file', async () => {
      const key = join(dir, 'existing.pem');
      await writeFile(key, 'keep me');
      return [['--key', key], /never overwritten/, key];
    }],
    ['a path inside the repository', async () => [['--key', join(PLUGINS, 'leak.pem')], /inside the repository/, null]],
    // It may hold the old key kept beside the new one during a key change.
    ['an existing trust list', async () => {
      const list = join(dir, 'existing-trust.json');
      await writeFile(list, 'keep me');
      return [['--key', join(dir, 'unmade.pem'), '--trust', list], /existing-trust\.json already exists; a trust list is never overwritten/, list];
    }],
  ];
  for (const [name, setup] of refusals) {
    test(`refuses ${name}`, async () => {
      const [args, message, kept] = await setup();
      await assert.rejects(run(process.execPath, [TOOL, 'keygen', ...args]), (error) => message.test(error.stderr));
      if (kept) assert.equal(await readFile(kept, 'utf8'), 'keep me');
      // No key is made when the command is refused.
      if (kept !== args[1]) await assert.rejects(stat(args[1]), { code: 'ENOENT' });
    });
  }

  test('writes a new trust list, and trust prints the list of existing keys again', async () => {
    const [first, second] = [join(dir, 'first.pem'), join(dir, 'second.pem')];
    const list = join(dir, 'first-trust.json');
    await run(process.execPath, [TOOL, 'keygen', '--key', first, '--trust', list]);
    await run(process.execPath, [TOOL, 'keygen', '--key', second]);
    const keys = [await readPrivateKey(first), await readPrivateKey(second)];
    assert.deepEqual(JSON.parse(await readFile(list, 'utf8')), trustList(keys.slice(0, 1)));
    // A lost list is made again as keygen wrote it; a list of both keys for a key change.
    assert.equal((await run(process.execPath, [TOOL, 'trust', '--key', first])).stdout, await readFile(list, 'utf8'));
    const { stdout } = await run(process.execPath, [TOOL, 'trust', '--key', first, '--key', second]);
    assert.deepEqual(JSON.parse(stdout), trustList(keys));
    await assert.rejects(run(process.execPath, [TOOL, 'trust']), (error) => /trust needs --key FILE/.test(error.stderr));
  });
});

describe('build', () => {
  let privateKey;
  let component;
  before(async () => {
    privateKey = makeKeyPair().privateKey;
    component = join(dir, 'component.exe');
    await writeFile(component, Buffer.from('a stand-in component'));
  });

  test('makes a signed catalog whose releases name files of the recorded size and hash', async () => {
    const out = join(dir, 'market');
    const built = await buildMarket({ sources: SOURCES, out, privateKey, componentFiles: { 'test.native/windows': component } });
    const envelope = JSON.parse(await readFile(join(out, 'catalog.json'), 'utf8'));
    assert.deepEqual(Object.keys(envelope), ['payload', 'signature']);
    assert.equal(Buffer.from(envelope.signature, 'base64').length, 64);
    assert.equal(await verifies(envelope, trustList([privateKey])), true);
    assert.equal(await verifies(envelope, trustList([makeKeyPair().privateKey])), false);

    const catalog = JSON.parse(envelope.payload);
    assert.equal(catalog.schemaVersion, 1);
    assert.deepEqual(catalog.releases.map((r) => r.id), ['test.web-only', 'test.network', 'test.native']);
    assert.deepEqual(catalog.releases, JSON.parse(JSON.stringify(built.releases)));
    for (const release of catalog.releases) {
      // The page's own check of a release.
      assert.equal(validateRelease(release), release);
      assert.deepEqual(Object.keys(release.artifacts), Object.keys(release.manifest.targets));
      for (const [platform, artifact] of Object.entries(release.artifacts)) {
        assert.equal(artifact.path, `${release.id}/${release.version}/${platform}-${artifact.sha256}.json`);
        const bytes = await readFile(join(out, artifact.path));
        assert.equal(bytes.length, artifact.size);
        assert.equal(hex(bytes), artifact.sha256);
        const pkg = JSON.parse(bytes.toString('utf8'));
        assert.equal(JSON.stringify(pkg.manifest), JSON.stringify(release.manifest));
        const source = join(PLUGINS, release.id.slice('test.'.length));
        assert.equal(pkg.script, await readFile(join(source, release.manifest.targets[platform].entry), 'utf8'));
        assert.equal(typeof pkg.html, 'string');
        assert.equal(typeof pkg.style, 'string');
      }
    }
    const [webOnly, , nativePlugin] = catalog.releases;
    assert.match(webOnly.cover, /^data:image\/svg\+xml;base64,/);
    assert.equal(JSON.parse(await readFile(join(out, webOnly.artifacts.web.path), 'utf8')).assets['assets/cover.svg'], webOnly.cover);
    const descriptor = nativePlugin.artifacts.windows.native;
    const componentBytes = await readFile(component);
    assert.deepEqual(descriptor, {
      api: 1,
      kind: 'exe',
      exports: { echo: 'room.messaging' },
      sha256: hex(componentBytes),
      size: componentBytes.length,
      path: `test.native/1.0.0/native-${hex(componentBytes)}.exe`,
    });
    assert.deepEqual(await readFile(join(out, descriptor.path)), componentBytes);
  });

  const failures = [
    ['a declared native component without its file', {}, /declares a native component; pass --component test\.native\/windows=FILE/],
    ['a component no target declares', { 'test.native/windows': 'C', 'test.network/windows': 'C' }, /no target declares the native component of --component test\.network\/windows/],
  ];
  for (const [name, files, message] of failures) {
    test(`refuses ${name} and writes no catalog`, async () => {
      const out = join(dir, `refused-${Object.keys(files).length}`);
      const componentFiles = Object.fromEntries(Object.keys(files).map((key) => [key, component]));
      await assert.rejects(buildMarket({ sources: SOURCES, out, privateKey, componentFiles }), message);
      await assert.rejects(stat(join(out, 'catalog.json')), { code: 'ENOENT' });
    });
  }

  // Catalogs every page would refuse are not written; nothing else is either.
  test('refuses a catalog over the size a page accepts, naming the limit and the size', async () => {
    // A cover of 3.3 MB makes more than 4 MiB of base64 in the catalog.
    const source = join(dir, 'big-cover');
    await cp(join(PLUGINS, 'web-only'), source, { recursive: true });
    await writeFile(join(source, 'assets', 'cover.svg'), `<svg xmlns="http://www.w3.org/2000/svg"><!--${'x'.repeat(3300000)}--></svg>`);
    const key = join(dir, 'size-key.pem');
    await writePrivateKey(key, privateKey);
    const out = join(dir, 'too-big');
    const refused = await run(process.execPath, [TOOL, 'build', '--key', key, '--out', out, source]).then(() => null, (error) => error);
    assert.equal(refused?.code, 1);
    const [, size] = /^market: catalog\.json would have (\d+) bytes; a page accepts at most 4194304 bytes \(4 MiB\)\n$/.exec(refused.stderr) ?? [];
    assert.ok(Number(size) > CATALOG_LIMIT, refused.stderr);
    await assert.rejects(readdir(out), { code: 'ENOENT' });
  });

  test('refuses more releases than a page accepts', async () => {
    const out = join(dir, 'too-many');
    const sources = Array(MAX_RELEASES + 1).fill(SOURCES[0]);
    await assert.rejects(buildMarket({ sources, out, privateKey }), { message: 'the catalog would hold 10001 releases; a page accepts at most 10000' });
    await assert.rejects(readdir(out), { code: 'ENOENT' });
  });

  test('the command line builds from a key file and a component path', async () => {
    const key = join(dir, 'cli-key.pem');
    await writePrivateKey(key, privateKey);
    const out = join(dir, 'cli-market');
    const { stdout } = await run(process.execPath, [
      TOOL, 'build', '--key', key, '--out', out, '--component', `test.native/windows=${component}`, ...SOURCES,
    ]);
    assert.deepEqual(stdout.trim().split('\n').map((line) => line.split(' ').slice(0, 2).join(' ')),
      ['test.web-only 1.0.0', 'test.network 1.0.0', 'test.native 1.0.0']);
    assert.equal(await verifies(JSON.parse(await readFile(join(out, 'catalog.json'), 'utf8')), trustList([privateKey])), true);
  });
});

describe('serve', () => {
  test('serves the folder under /plugins/ with ranges a page of another origin can read', async () => {
    const out = join(dir, 'served');
    await buildMarket({ sources: SOURCES.slice(0, 1), out, privateKey: makeKeyPair().privateKey });
    const { serveMarket } = await import('../lib/serve.mjs');
    const server = await serveMarket({ dir: out });
    try {
      const whole = await fetch(`${server.url}catalog.json`);
      const text = await whole.text();
      assert.equal(text, await readFile(join(out, 'catalog.json'), 'utf8'));
      const part = await fetch(`${server.url}catalog.json`, { headers: { Range: 'bytes=5-' } });
      assert.equal(part.status, 206);
      assert.equal(part.headers.get('content-range'), `bytes 5-${Buffer.byteLength(text) - 1}/${Buffer.byteLength(text)}`);
      assert.match(part.headers.get('access-control-expose-headers'), /content-range/i);
      assert.equal((await fetch(`${server.url}../package.json`)).status, 404);
      assert.equal((await fetch(server.url.replace('/plugins/', '/other'))).status, 404);
    } finally {
      await server.close();
    }
  });
});
