// The market's signing key: a P-256 key pair whose private half stays with the market operator
// (a PKCS#8 PEM file, mode 0600) and whose public half the page trusts as a JSON Web Key.
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, open, readFile, writeFile } from 'node:fs/promises';
import { dirname } from 'node:path';

export function makeKeyPair() {
  return generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
}

// Writes the private key; never replaces an existing file, since a lost market key cannot be
// made again and every installed page trusts only it.
export async function writePrivateKey(path, privateKey) {
  await mkdir(dirname(path), { recursive: true, mode: 0o700 });
  const pem = privateKey.export({ format: 'pem', type: 'pkcs8' });
  let file;
  try {
    file = await open(path, 'wx', 0o600);
  } catch (error) {
    if (error.code === 'EEXIST') throw new Error(`${path} already exists; a market key is never overwritten`);
    throw error;
  }
  try {
    await file.chmod(0o600);
    await file.writeFile(pem);
  } finally {
    await file.close();
  }
}

export async function readPrivateKey(path) {
  const key = createPrivateKey(await readFile(path));
  if (key.asymmetricKeyType !== 'ec' || key.asymmetricKeyDetails?.namedCurve !== 'prime256v1') {
    throw new Error(`${path} is not a P-256 private key`);
  }
  return key;
}

// The public half in the form the page's trust list holds: kty, crv, x, y.
export function publicJwk(key) {
  const { kty, crv, x, y } = createPublicKey(key).export({ format: 'jwk' });
  return { kty, crv, x, y };
}

export function trustList(keys) {
  return { keys: keys.map(publicJwk) };
}

export const trustText = (list) => `${JSON.stringify(list, null, 2)}\n`;

// A trust list is never replaced: it may hold a key that pages still need, such as the old key
// kept beside the new one during a key change.
const trustListExists = (path) =>
  new Error(`${path} already exists; a trust list is never overwritten ("trust --key FILE..." prints one for existing keys)`);

export function refuseExistingTrustList(path) {
  if (existsSync(path)) throw trustListExists(path);
}

export async function writeTrustList(path, list) {
  try {
    await writeFile(path, trustText(list), { flag: 'wx' });
  } catch (error) {
    throw error.code === 'EEXIST' ? trustListExists(path) : error;
  }
}

// ECDSA P-256 with SHA-256 over the UTF-8 bytes of `text`, raw r||s (64 bytes), base64.
export function signText(text, privateKey) {
  return sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64');
}
