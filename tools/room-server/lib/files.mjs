// Files served from a folder: their content types, and the lookup that never leaves the folder.
import { stat } from 'node:fs/promises';
import { resolve, sep } from 'node:path';

export const CONTENT_TYPES = Object.freeze({
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
});

// The path of a regular file inside `dir`, or null (missing, a folder, or outside `dir`).
export async function regularFile(dir, relative) {
  const root = resolve(dir);
  const path = resolve(root, relative);
  if (!path.startsWith(root + sep)) return null;
  try {
    return (await stat(path)).isFile() ? path : null;
  } catch {
    return null;
  }
}
