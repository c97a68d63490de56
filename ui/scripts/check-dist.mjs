// Checks the built page against what the desktop program embeds: exactly the
// 47 assets with their names, and an index.html without inline script or style.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

export const COVER_IDS = ['apex', 'bf6', 'cod', 'dbd', 'fc26', 'finals', 'fortnite', 'helldivers2', 'naraka', 'ow2', 'r6', 'rivals', 'rocketleague'];
/** The covers of the sign-in wall, each also drawn as the wall's tile. */
export const WALL_IDS = COVER_IDS.filter((id) => id !== 'finals');

function walk(dir, root = dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, root, out);
    else out.push('/' + relative(root, p).split('\\').join('/'));
  }
  return out;
}

/** Answers a list of problems; empty when the build is as embedded. */
export function checkDist(dist) {
  const problems = [];
  const files = walk(dist).sort();
  if (files.length !== 47) problems.push(`expected 47 files, found ${files.length}`);
  const patterns = [
    /^\/index\.html$/,
    /^\/assets\/index-[\w-]{8}\.js$/,
    /^\/assets\/core-[\w-]{8}\.js$/,
    /^\/assets\/event-[\w-]{8}\.js$/,
    /^\/assets\/window-[\w-]{8}\.js$/,
    /^\/assets\/index-[\w-]{8}\.css$/,
    /^\/assets\/vazirmatn-arabic-wght-normal-[\w-]{8}\.woff2$/,
    /^\/assets\/vazirmatn-latin-wght-normal-[\w-]{8}\.woff2$/,
    /^\/assets\/vazirmatn-latin-ext-wght-normal-[\w-]{8}\.woff2$/,
  ];
  for (const id of COVER_IDS) for (const size of [240, 400]) patterns.push(new RegExp(`^/games/${id}-${size}\\.webp$`));
  for (const id of WALL_IDS) patterns.push(new RegExp(`^/games/${id}-wall\\.webp$`));
  for (const re of patterns) {
    const n = files.filter((f) => re.test(f)).length;
    if (n !== 1) problems.push(`${re}: ${n} matches`);
  }
  for (const f of files) if (!patterns.some((re) => re.test(f))) problems.push(`unexpected file ${f}`);

  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const need = [
    [/<html lang="fa" dir="rtl">/, 'lang fa and dir rtl'],
    [/<meta charset="UTF-8"/, 'UTF-8'],
    [/<meta name="viewport" content="width=device-width, initial-scale=1.0"/, 'viewport'],
    [/<meta name="color-scheme" content="dark"/, 'colour scheme'],
    [/<link rel="icon" href="data:,"/, 'empty data icon'],
    [/<title>talvo<\/title>/, 'title'],
    [/<script type="module" crossorigin src="\/assets\/index-[\w-]{8}\.js"><\/script>/, 'module script with crossorigin'],
    [/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]{8}\.css">/, 'style sheet with crossorigin'],
    [/<body>\s*<div id="root"><\/div>\s*<\/body>/, 'a body holding only #root'],
  ];
  for (const [re, what] of need) if (!re.test(html)) problems.push(`index.html: no ${what}`);
  const scripts = html.match(/<script\b[^>]*>/g) ?? [];
  for (const tag of scripts) if (!/\ssrc=/.test(tag)) problems.push('index.html: inline script');
  if (/<style\b/.test(html) || /\sstyle=/.test(html)) problems.push('index.html: inline style');
  if (/\son[a-z]+=/i.test(html)) problems.push('index.html: inline event handler');

  const css = readFileSync(join(dist, 'assets', files.find((f) => /index-.*\.css$/.test(f)).split('/').pop()), 'utf8');
  const faces = css.match(/@font-face\s*{[^}]*}/g) ?? [];
  if (faces.length !== 3) problems.push(`expected 3 font faces, found ${faces.length}`);
  for (const face of faces) {
    for (const part of ['font-family:Vazirmatn Variable', 'font-weight:100 900', 'font-display:swap', 'woff2-variations', 'unicode-range']) {
      if (!face.replace(/["']/g, '').replace(/:\s+/g, ':').includes(part)) problems.push(`font face without ${part}`);
    }
  }
  return problems;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const problems = checkDist(process.argv[2] ?? 'dist');
  for (const p of problems) console.error(`check-dist: ${p}`);
  process.exit(problems.length ? 1 : 0);
}
