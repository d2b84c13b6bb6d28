// A market folder from plugin sources: one package file per target, the native component files,
// and "catalog.json", whose payload text is exactly the bytes that were signed.
//   <out>/catalog.json
//   <out>/<id>/<version>/<platform>-<sha256>.json       package files
//   <out>/<id>/<version>/native-<sha256>.<kind>         native component files
import { createHash } from 'node:crypto';
import { mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { CATALOG_LIMIT, COMPONENT_LIMIT, MAX_RELEASES, PACKAGE_LIMIT } from '../../../web/plugin-package.js';
import { signText } from './keys.mjs';
import { readPluginSource } from './source.mjs';

const COMPONENT_KIND = { windows: 'exe' };

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The package text of one target and the artifact record that names it.
function packageFile(source, platform) {
  const { manifest } = source;
  const pkg = { manifest, script: source.scripts[platform], html: source.html, style: source.style };
  if (source.assets !== undefined) pkg.assets = source.assets;
  if (source.rules !== undefined) pkg.rules = source.rules;
  const bytes = Buffer.from(JSON.stringify(pkg), 'utf8');
  if (bytes.length > PACKAGE_LIMIT) throw new Error(`${manifest.id}: the ${platform} package has ${bytes.length} bytes, more than ${PACKAGE_LIMIT}`);
  const hash = sha256(bytes);
  return { bytes, artifact: { path: `${manifest.id}/${manifest.version}/${platform}-${hash}.json`, sha256: hash, size: bytes.length } };
}

// The descriptor of a target's native component: the declaration's fields, then the file's.
function componentFile(manifest, platform, declaration, bytes) {
  const kind = COMPONENT_KIND[platform];
  if (!kind || declaration.kind !== kind) {
    throw new Error(`${manifest.id}: this tool packages native components of the windows target (kind "exe") only`);
  }
  if (bytes.length < 1 || bytes.length > COMPONENT_LIMIT) throw new Error(`${manifest.id}: a native component must have 1 to ${COMPONENT_LIMIT} bytes`);
  const hash = sha256(bytes);
  const descriptor = { api: declaration.api, kind };
  if ('entry' in declaration) descriptor.entry = declaration.entry;
  if ('packageName' in declaration) descriptor.packageName = declaration.packageName;
  Object.assign(descriptor, { exports: declaration.exports, sha256: hash, size: bytes.length });
  descriptor.path = `${manifest.id}/${manifest.version}/native-${hash}.${kind}`;
  return descriptor;
}

// components: Map or object "<plugin id>/<platform>" -> bytes of the component file.
export function makeRelease(source, components = {}) {
  const { manifest } = source;
  const lookup = components instanceof Map ? components : new Map(Object.entries(components));
  const artifacts = {};
  const files = [];
  for (const [platform, target] of Object.entries(manifest.targets)) {
    const { bytes, artifact } = packageFile(source, platform);
    files.push({ path: artifact.path, bytes });
    if (target.native) {
      const component = lookup.get(`${manifest.id}/${platform}`);
      if (!component) throw new Error(`${manifest.id}: the ${platform} target declares a native component; pass --component ${manifest.id}/${platform}=FILE`);
      artifact.native = componentFile(manifest, platform, target.native, component);
      files.push({ path: artifact.native.path, bytes: component });
    }
    artifacts[platform] = artifact;
  }
  // The build's identity: opaque to the page, fixed by everything the release names.
  const release = sha256(JSON.stringify({ id: manifest.id, version: manifest.version, manifest, artifacts }));
  const record = { id: manifest.id, version: manifest.version, release, manifest, artifacts };
  const cover = typeof manifest.cover === 'string' ? source.assets?.[manifest.cover] : undefined;
  if (cover) record.cover = cover;
  return { record, files };
}

// The catalog envelope: the payload text and the signature over exactly its bytes.
export function signCatalog(catalog, privateKey) {
  const payload = typeof catalog === 'string' ? catalog : JSON.stringify(catalog);
  return { payload, signature: signText(payload, privateKey) };
}

async function writeAtomically(path, bytes) {
  await mkdir(dirname(path), { recursive: true });
  const temporary = `${path}.${process.pid}.tmp`;
  await writeFile(temporary, bytes);
  await rename(temporary, path);
}

// The text of "catalog.json" for `releases`, refused when every page would refuse its size.
function catalogFile(releases, privateKey) {
  const envelope = signCatalog({ schemaVersion: 1, releases }, privateKey);
  const text = JSON.stringify(envelope);
  const size = Buffer.byteLength(text, 'utf8');
  if (size > CATALOG_LIMIT) {
    throw new Error(`catalog.json would have ${size} bytes; a page accepts at most ${CATALOG_LIMIT} bytes (${CATALOG_LIMIT / 1048576} MiB)`);
  }
  return { envelope, text };
}

// sources: plugin source folders; componentFiles: "<id>/<platform>" -> path of the file.
// Writes the packages and components first and the catalog last, so a reader never finds a
// catalog that names a missing file; a catalog no page would accept is refused before any write.
export async function buildMarket({ sources, out, privateKey, componentFiles = {} }) {
  // One release per source folder.
  if (sources.length > MAX_RELEASES) {
    throw new Error(`the catalog would hold ${sources.length} releases; a page accepts at most ${MAX_RELEASES}`);
  }
  const components = new Map();
  for (const [name, path] of Object.entries(componentFiles)) components.set(name, await readFile(path));
  const releases = [];
  const files = [];
  const used = new Set();
  for (const folder of sources) {
    const built = makeRelease(await readPluginSource(folder), components);
    for (const [platform, artifact] of Object.entries(built.record.artifacts)) {
      if (artifact.native) used.add(`${built.record.id}/${platform}`);
    }
    releases.push(built.record);
    files.push(...built.files);
  }
  const unused = [...components.keys()].filter((name) => !used.has(name));
  if (unused.length) throw new Error(`no target declares the native component of --component ${unused.join(', ')}`);
  const { envelope, text } = catalogFile(releases, privateKey);
  for (const { path, bytes } of files) await writeAtomically(join(out, path), bytes);
  await writeAtomically(join(out, 'catalog.json'), text);
  return { envelope, releases, files: files.map(({ path, bytes }) => ({ path, size: bytes.length })) };
}
