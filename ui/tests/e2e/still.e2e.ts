import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { layersCss } from '../../src/lib/StillLayers';
import { BLADE_GLOW, bladeLine, veilLayers } from '../../src/session/AuthScreen';
import { shellLayers } from '../../src/shell/AppShell';
import { skipReason, useFlows } from './harness';

/** What a picture's box holds. */
type Fill =
  | { copyOf: string } // the pixels of the page's canvas of this selector
  | { div: string } // a div of this style
  | { sheenAt: number; clipped: boolean } // a sheen of the page's own style, stopped at this time
  | null; // nothing

/** A picture of a box of `size` over black, above everything in the page, holding `fill`. */
async function boxPicture(page: Page, size: { width: number; height: number }, fill: Fill): Promise<Buffer> {
  await page.evaluate(
    ([{ width, height }, f]) => {
      const box = document.createElement('div');
      box.id = 'picture-box';
      box.style.cssText = `position: fixed; left: 0; top: 0; width: ${width}px; height: ${height}px; z-index: 2147483647; background: #000; overflow: hidden;`;
      document.body.append(box);
      if (f && 'copyOf' in f) {
        const source = document.querySelector(f.copyOf) as HTMLCanvasElement;
        const copy = document.createElement('canvas');
        copy.width = source.width;
        copy.height = source.height;
        copy.style.cssText = 'display: block; width: 100%; height: 100%;';
        copy.getContext('2d')!.drawImage(source, 0, 0);
        box.append(copy);
      } else if (f && 'div' in f) {
        const d = document.createElement('div');
        d.style.cssText = f.div;
        box.append(d);
      } else if (f) {
        // The box stands for the wall: its height sets the band's lean.
        box.style.containerType = 'size';
        const sheen = document.createElement('div');
        sheen.className = 'cover-sheen';
        if (!f.clipped) sheen.style.clipPath = 'none';
        box.append(sheen);
        const [sweep] = sheen.getAnimations();
        sweep.pause();
        sweep.currentTime = f.sheenAt;
      }
    },
    [size, fill] as const,
  );
  const png = await page.locator('#picture-box').screenshot({ animations: 'allow' });
  await page.evaluate(() => document.getElementById('picture-box')?.remove());
  return png;
}

/** An element's size as laid out, before any transform. */
const layoutSize = (page: Page, selector: string) =>
  page.locator(selector).evaluate((el) => ({ width: el.clientWidth, height: el.clientHeight }));

/**
 * Decodes PNGs in the page and measures them: the largest difference of any
 * channel of any pixel between two pictures of one size, or the light of
 * each column of one picture (the sum of its pixels' green).
 */
async function measure(page: Page, what: 'largestDifference', a: Buffer, b: Buffer): Promise<number>;
async function measure(page: Page, what: 'columnLight', a: Buffer): Promise<number[]>;
async function measure(page: Page, what: 'largestDifference' | 'columnLight', ...pngs: Buffer[]) {
  return page.evaluate(
    async ([kind, pictures]) => {
      const decoded = await Promise.all(
        pictures.map(async (b64) => {
          const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
          const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
          const ctx = canvas.getContext('2d')!;
          ctx.drawImage(bitmap, 0, 0);
          return ctx.getImageData(0, 0, bitmap.width, bitmap.height);
        }),
      );
      if (kind === 'columnLight') {
        const { data, width, height } = decoded[0];
        const sums = new Array<number>(width).fill(0);
        for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) sums[x] += data[(y * width + x) * 4 + 1];
        return sums;
      }
      const [p, q] = decoded.map((d) => d.data);
      if (p.length !== q.length) return Infinity;
      let most = 0;
      for (let i = 0; i < p.length; i++) most = Math.max(most, Math.abs(p[i] - q[i]));
      return most;
    },
    [what, pngs.map((p) => p.toString('base64'))] as const,
  );
}

// Gradients are dithered: a pixel up to three steps of a channel away is the same picture.
const SAME = 3;
// A box shadow and a canvas shadow of one blur radius are two approximations of one Gaussian.
const SAME_BLUR = 6;

describe.skipIf(skipReason !== null)(`backgrounds painted once, in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it('paints the shell backdrop and the sign-in veil as the same layers written as CSS look', async () => {
    const { page } = await flows.open('?mock=guest');
    await page.locator('.auth .welcome').waitFor();
    for (const [selector, layers] of [
      ['.shell-backdrop', shellLayers],
      ['.auth-veil', veilLayers],
    ] as const) {
      const size = await layoutSize(page, selector);
      // The canvas's own pixels, copied; the same layers as a CSS background; nothing.
      const painted = await boxPicture(page, size, { copyOf: selector });
      const written = await boxPicture(page, size, { div: `width: 100%; height: 100%; background: ${layersCss(layers)};` });
      const none = await boxPicture(page, size, null);
      expect(await measure(page, 'largestDifference', painted, none), selector).toBeGreaterThan(20);
      expect(await measure(page, 'largestDifference', painted, written), selector).toBeLessThanOrEqual(SAME);
    }
  });

  it('paints the blade upright as a line with a gradient and the glow of its box shadow', async () => {
    const { page } = await flows.open('?mock=guest');
    await page.locator('.auth .welcome').waitFor();
    const size = await layoutSize(page, '.auth-blade');
    const painted = await boxPicture(page, size, { copyOf: '.auth-blade' });
    // The blade as a box of one pixel would be drawn, inside the canvas's margin for its glow.
    const written = await boxPicture(page, size, {
      div: `position: absolute; left: ${BLADE_GLOW}px; top: ${BLADE_GLOW}px; width: 1px; height: ${size.height - 2 * BLADE_GLOW}px;
        background: ${layersCss(bladeLine)};
        box-shadow: 0 0 ${BLADE_GLOW}px rgb(76 225 255 / 55%);`,
    });
    expect(await measure(page, 'largestDifference', painted, await boxPicture(page, size, null))).toBeGreaterThan(100);
    expect(await measure(page, 'largestDifference', painted, written)).toBeLessThanOrEqual(SAME_BLUR);
    // The glow is faint (a few steps a pixel), so its spread is compared column by column:
    // the light of each column within a tenth of what the box shadow casts there.
    const [mine, theirs] = [await measure(page, 'columnLight', painted), await measure(page, 'columnLight', written)];
    const line = BLADE_GLOW;
    expect(theirs[line - 1]).toBeGreaterThan(0);
    for (let x = 0; x < mine.length; x++) {
      if (x !== line) expect(Math.abs(mine[x] - theirs[x]), `column ${x}`).toBeLessThanOrEqual(theirs[x] * 0.1 + size.height);
    }
  });

  it('clips the wall sheen to its lit band without changing a pixel, wherever the sweep stands', async () => {
    const { page } = await flows.open('?mock=guest', { reducedMotion: 'no-preference' });
    await page.locator('.auth .welcome').waitFor();
    const size = await layoutSize(page, '.cover-wall');
    // In the sweep (after its delay of 1.4 s, the first 3.6 s of 8): entering, across, leaving; then waiting outside.
    for (const at of [1400 + 400, 1400 + 1800, 1400 + 2600, 1400 + 6000]) {
      const clipped = await boxPicture(page, size, { sheenAt: at, clipped: true });
      const whole = await boxPicture(page, size, { sheenAt: at, clipped: false });
      expect(await measure(page, 'largestDifference', clipped, whole), `at ${at} ms`).toBeLessThanOrEqual(SAME);
      if (at < 1400 + 3600) {
        const dark = await boxPicture(page, size, null);
        expect(await measure(page, 'largestDifference', whole, dark), `the sheen is lit at ${at} ms`).toBeGreaterThan(5);
      }
    }
  });
});
