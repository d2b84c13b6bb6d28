// A plugin source folder, read into the parts of its package:
//   manifest.json   the manifest, copied into the catalog release and the package as it stands
//   <entry>.js      each target's `entry` names the script of that target's package
//   markup.html     optional: the markup of the plugin frame (default empty)
//   style.css       optional: the plugin frame's style sheet (default empty)
//   rules.json      optional: any JSON value, handed to the plugin unchanged
//   assets/         optional: each file becomes a data URL under "assets/<file name>"
import { readFile, readdir } from 'node:fs/promises';
import { basename, extname, isAbsolute, join, relative, resolve } from 'node:path';

const MEDIA_TYPES = {
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.json': 'application/json',
  '.txt': 'text/plain',
};

async function optionalText(path) {
  try {
    return await readFile(path, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

// A path named by the manifest must stay inside the source folder.
function inside(dir, name, what) {
  const path = resolve(dir, name);
  const rest = relative(dir, path);
  if (rest === '' || rest.startsWith('..') || isAbsolute(rest)) throw new Error(`${dir}: ${what} ${JSON.stringify(name)} leaves the plugin folder`);
  return path;
}

async function readAssets(dir) {
  let names;
  try {
    names = (await readdir(join(dir, 'assets'), { withFileTypes: true })).filter((e) => e.isFile()).map((e) => e.name).sort();
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
  const assets = {};
  for (const name of names) {
    const type = MEDIA_TYPES[extname(name).toLowerCase()] ?? 'application/octet-stream';
    assets[`assets/${name}`] = `data:${type};base64,${(await readFile(join(dir, 'assets', name))).toString('base64')}`;
  }
  return assets;
}

export async function readPluginSource(folder) {
  const dir = resolve(folder);
  const manifestText = await readFile(join(dir, 'manifest.json'), 'utf8');
  let manifest;
  try {
    manifest = JSON.parse(manifestText);
  } catch (error) {
    throw new Error(`${dir}/manifest.json: ${error.message}`);
  }
  const targets = manifest?.targets;
  if (typeof manifest?.id !== 'string' || typeof manifest?.version !== 'string' || targets === null || typeof targets !== 'object' || Array.isArray(targets)) {
    throw new Error(`${dir}/manifest.json: needs a text id, a text version and a targets object`);
  }
  const scripts = {};
  for (const [platform, target] of Object.entries(targets)) {
    if (typeof target?.entry !== 'string') throw new Error(`${dir}: target ${platform} has no entry script`);
    scripts[platform] = await readFile(inside(dir, target.entry, 'entry'), 'utf8');
  }
  const rulesText = await optionalText(join(dir, 'rules.json'));
  return {
    dir,
    name: basename(dir),
    manifest,
    scripts,
    html: (await optionalText(join(dir, 'markup.html'))) ?? '',
    style: (await optionalText(join(dir, 'style.css'))) ?? '',
    rules: rulesText === null ? undefined : JSON.parse(rulesText),
    assets: (await readAssets(dir)) ?? undefined,
  };
}
