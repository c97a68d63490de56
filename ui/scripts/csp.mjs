// The content security policy the desktop program sends with the page, and the
// script hashes it adds: one 'sha256-…' source per script asset of dist.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export function basePolicy(serviceHost = 'tlvapi.test') {
  return [
    "default-src 'self'",
    `img-src 'self' data: asset: http://asset.localhost https://${serviceHost} https://${serviceHost}:8443`,
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    'connect-src ipc: http://ipc.localhost',
  ].join('; ');
}

export function scriptHashes(distDir) {
  const assets = join(distDir, 'assets');
  return readdirSync(assets)
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => `'sha256-${createHash('sha256').update(readFileSync(join(assets, f))).digest('base64')}'`);
}

export function servedPolicy(distDir, serviceHost) {
  return `${basePolicy(serviceHost)}; script-src 'self' ${scriptHashes(distDir).join(' ')}`;
}
