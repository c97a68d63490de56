// Draws the built-in game covers: placeholder art of our own (a gradient,
// shapes and the id's letters), no game artwork. Canvas in Debian's Chromium
// does the WebP encoding; nothing is fetched. Run it when the list changes:
//   node scripts/make-covers.mjs
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ids = ['apex', 'bf6', 'cod', 'dbd', 'fc26', 'finals', 'fortnite', 'helldivers2', 'naraka', 'ow2', 'r6', 'rivals', 'rocketleague'];
const sizes = [
  [240, 360],
  [400, 600],
];
const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'games');

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  await mkdir(out, { recursive: true });
  for (const [index, id] of ids.entries()) {
    for (const [w, h] of sizes) {
      const dataUrl = await page.evaluate(
        ({ id, index, w, h }) => {
          const c = document.createElement('canvas');
          c.width = w;
          c.height = h;
          const g = c.getContext('2d');
          const hue = (index * 137.5 + 200) % 360;
          const bg = g.createLinearGradient(0, 0, w * 0.4, h);
          bg.addColorStop(0, `hsl(${hue} 70% 42%)`);
          bg.addColorStop(0.55, `hsl(${(hue + 40) % 360} 60% 22%)`);
          bg.addColorStop(1, `hsl(${(hue + 80) % 360} 55% 9%)`);
          g.fillStyle = bg;
          g.fillRect(0, 0, w, h);
          const u = w / 240;
          g.globalAlpha = 0.22;
          g.fillStyle = `hsl(${(hue + 180) % 360} 80% 65%)`;
          g.beginPath();
          g.arc(w * 0.72, h * 0.3, 70 * u, 0, Math.PI * 2);
          g.fill();
          g.globalAlpha = 0.14;
          g.fillStyle = '#fff';
          g.beginPath();
          g.moveTo(0, h * 0.62);
          g.lineTo(w, h * 0.42);
          g.lineTo(w, h * 0.5);
          g.lineTo(0, h * 0.7);
          g.closePath();
          g.fill();
          g.globalAlpha = 1;
          const shade = g.createLinearGradient(0, h * 0.55, 0, h);
          shade.addColorStop(0, 'rgb(0 0 0 / 0)');
          shade.addColorStop(1, 'rgb(0 0 0 / 0.65)');
          g.fillStyle = shade;
          g.fillRect(0, 0, w, h);
          const label = id.toUpperCase();
          g.fillStyle = '#fff';
          g.textAlign = 'left';
          g.textBaseline = 'alphabetic';
          let size = 40 * u;
          g.font = `800 ${size}px sans-serif`;
          while (g.measureText(label).width > w - 36 * u && size > 12) {
            size -= 2;
            g.font = `800 ${size}px sans-serif`;
          }
          // The name's baseline stands high enough that its letters stay
          // above the state chip on the cover's lower corner (8 px from the
          // bottom, 24 px tall) even on the grid's smallest covers, about
          // 114 px wide: 84 of these units is 40 px there.
          g.fillText(label, 18 * u, h - 84 * u);
          return c.toDataURL('image/webp', 0.8);
        },
        { id, index, w, h },
      );
      const prefix = 'data:image/webp;base64,';
      if (!dataUrl.startsWith(prefix)) throw new Error(`no WebP encoder for ${id}-${w}`);
      await writeFile(join(out, `${id}-${w}.webp`), Buffer.from(dataUrl.slice(prefix.length), 'base64'));
    }
  }
} finally {
  await browser.close();
}
console.log(`covers: ${ids.length * sizes.length} files in ${out}`);
