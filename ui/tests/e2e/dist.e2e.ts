import { cpSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module of our own build scripts
import { checkDist } from '../../scripts/check-dist.mjs';
import { DIST, skipReason } from './harness';

describe.skipIf(!!skipReason && skipReason.startsWith('the page'))('the built page', () => {
  const copies: string[] = [];
  afterAll(() => copies.forEach((d) => rmSync(d, { recursive: true, force: true })));

  function copy() {
    const dir = mkdtempSync(join(tmpdir(), `talvo-dist-${process.pid}-`));
    copies.push(dir);
    cpSync(DIST, dir, { recursive: true });
    return dir;
  }

  it('holds exactly the 35 embedded assets and a clean index.html', () => {
    expect(checkDist(DIST)).toEqual([]);
  });

  it('notices an inline script, a missing cover and an extra file', () => {
    const dir = copy();
    const html = join(dir, 'index.html');
    writeFileSync(html, readFileSync(html, 'utf8').replace('</head>', '<script>1</script></head>'));
    rmSync(join(dir, 'games', 'apex-400.webp'));
    writeFileSync(join(dir, 'favicon.ico'), '');
    const problems = checkDist(dir).join('\n');
    expect(problems).toContain('inline script');
    expect(problems).toContain('apex-400');
    expect(problems).toContain('unexpected file /favicon.ico');
  });
});
