import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

// Service and host texts reach the page only as text nodes: no markup is ever
// built from strings, and no code is built from them either.
function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.(ts|tsx)$/.test(name)) out.push(p);
  }
  return out;
}

describe('page sources', () => {
  const files = sources(join(__dirname, '..', '..', 'src'));
  it.each([
    ['dangerouslySetInnerHTML', /dangerouslySetInnerHTML/],
    ['innerHTML or outerHTML', /\.(inner|outer)HTML\b/],
    ['insertAdjacentHTML', /insertAdjacentHTML/],
    ['document.write', /document\.write/],
    ['eval or new Function', /\beval\(|new Function\(/],
    // every service call goes through the host; the page opens no connection itself
    ['a connection of its own', /(^|[^.\w])fetch\(|\b(window|globalThis|self)\.fetch\b|XMLHttpRequest|WebSocket|EventSource|sendBeacon/m],
  ])('use no %s', (_label, pattern) => {
    expect(files.length).toBeGreaterThan(20);
    const hits = files.filter((f) => pattern.test(readFileSync(f, 'utf8')));
    expect(hits).toEqual([]);
  });

});
