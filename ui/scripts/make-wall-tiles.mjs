// Draws the cover wall's pictures: each 240 cover with its 14 px rounded
// corners and its dark shadow (0 18px 40px -18px, 90 % black) drawn in, on a
// transparent tile with room for the shadow. The wall then paints one plain
// picture per cover instead of clipping and blurring each one every frame.
// Canvas in Debian's Chromium draws and encodes them; nothing is fetched.
// Run it when the covers or the wall's list change:
//   node scripts/make-wall-tiles.mjs
import { readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// The wall's covers (src/session/CoverWall.tsx) and its tile (src/session/wallGeometry.ts).
const ids = ['apex', 'cod', 'fc26', 'r6', 'fortnite', 'bf6', 'ow2', 'rocketleague', 'helldivers2', 'rivals', 'naraka', 'dbd'];
const tile = { width: 288, height: 412, coverX: 24, coverY: 8 };
const games = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'games');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  for (const id of ids) {
    const cover = `data:image/webp;base64,${(await readFile(join(games, `${id}-240.webp`))).toString('base64')}`;
    const dataUrl = await page.evaluate(
      async ({ cover, tile }) => {
        const img = new Image();
        img.src = cover;
        await img.decode();
        const w = 240;
        const h = 360;
        const c = document.createElement('canvas');
        c.width = tile.width;
        c.height = tile.height;
        const g = c.getContext('2d');
        g.translate(tile.coverX, tile.coverY);
        // The shadow: the cover's box shrunk by the 18 px spread (its corners
        // with it), 18 px lower, blurred by 40 px; the cover hides the box.
        g.save();
        g.shadowColor = 'rgb(0 0 0 / 90%)';
        g.shadowBlur = 40;
        g.shadowOffsetY = 18;
        g.fillStyle = '#000';
        g.fillRect(18, 18, w - 36, h - 36);
        g.restore();
        g.beginPath();
        g.roundRect(0, 0, w, h, 14);
        g.clip();
        g.drawImage(img, 0, 0, w, h);
        return c.toDataURL('image/webp', 0.9);
      },
      { cover, tile },
    );
    const prefix = 'data:image/webp;base64,';
    if (!dataUrl.startsWith(prefix)) throw new Error(`no WebP encoder for ${id}`);
    await writeFile(join(games, `${id}-wall.webp`), Buffer.from(dataUrl.slice(prefix.length), 'base64'));
  }
} finally {
  await browser.close();
}
console.log(`wall tiles: ${ids.length} files in ${games}`);
