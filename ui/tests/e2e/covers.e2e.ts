import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { chipTexts } from '../../src/games/texts';
import { skipReason, useFlows } from './harness';

// The window's minimum height; the widths run from the minimum to a wide
// screen, every pixel across the grid's change from four columns to six
// (just after it, its covers are at their smallest).
const HEIGHT = 640;
const WIDTHS = [
  ...Array.from({ length: 3 }, (_, i) => 980 + i * 16),
  ...Array.from({ length: 16 }, (_, i) => 1026 + i),
  ...Array.from({ length: 3 }, (_, i) => 1048 + i * 28),
  ...Array.from({ length: 10 }, (_, i) => 1120 + i * 160),
];

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

interface Cell {
  game: string;
  columns: number;
  chip: Box;
  label: Box | null;
}

/**
 * For every cell with a state chip and a built-in cover: the chip's box and
 * the box of the name written on the cover, both on screen. The name is
 * found in the image's own pixels (the white of its letters), whatever drew
 * it, and placed as the cover is shown (object-fit: cover).
 */
async function chipsAndLabels(page: Page): Promise<Cell[]> {
  return page.evaluate(async () => {
    type Found = { x0: number; y0: number; x1: number; y1: number; w: number; h: number } | null;
    const cache = ((window as unknown as { __labels?: Map<string, Found> }).__labels ??= new Map());
    async function labelIn(src: string): Promise<Found> {
      if (cache.has(src)) return cache.get(src)!;
      // A fresh image: the grid's own load lazily and may not have loaded.
      const img = new Image();
      img.src = src;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext('2d')!;
      g.drawImage(img, 0, 0);
      const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
      let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
      for (let y = 0; y < canvas.height; y++) {
        for (let x = 0; x < canvas.width; x++) {
          const p = (y * canvas.width + x) * 4;
          if (Math.min(data[p], data[p + 1], data[p + 2]) < 225) continue;
          x0 = Math.min(x0, x);
          y0 = Math.min(y0, y);
          x1 = Math.max(x1, x + 1);
          y1 = Math.max(y1, y + 1);
        }
      }
      const found = x1 > x0 ? { x0, y0, x1, y1, w: canvas.width, h: canvas.height } : null;
      cache.set(src, found);
      return found;
    }
    const grid = document.querySelector('.game-grid')!;
    const columns = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
    const out: Cell[] = [];
    for (const cell of Array.from(grid.querySelectorAll<HTMLElement>('.game-cell'))) {
      const chip = cell.querySelector('.game-chip');
      const img = cell.querySelector<HTMLImageElement>('img.cover');
      if (!chip || !img || !new URL(img.src).pathname.startsWith('/games/')) continue;
      const found = await labelIn(img.src);
      const c = chip.getBoundingClientRect();
      const r = img.getBoundingClientRect();
      let label: Box | null = null;
      if (found) {
        const scale = Math.max(r.width / found.w, r.height / found.h);
        const dx = r.left + (r.width - found.w * scale) / 2;
        const dy = r.top + (r.height - found.h * scale) / 2;
        label = { left: dx + found.x0 * scale, top: dy + found.y0 * scale, right: dx + found.x1 * scale, bottom: dy + found.y1 * scale };
      }
      out.push({ game: cell.dataset.game ?? '?', columns, chip: { left: c.left, top: c.top, right: c.right, bottom: c.bottom }, label });
    }
    return out;
  });
}

function overlap(a: Box, b: Box): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

describe.skipIf(skipReason !== null)(`the covers' state chips in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it.each([
    ['', chipTexts.soon],
    ['?mock=tunnelon', chipTexts.ready],
  ])('leaves the name on each cover clear of its chip at every width of the grid (%s)', async (query, tunnelChip) => {
    const { page } = await flows.open(query, { viewport: { width: WIDTHS[0], height: HEIGHT } });
    // The tunnel games carry the chip on covers of their own.
    for (const id of ['finals', 'rivals']) {
      await page.locator(`.game-cell[data-game="${id}"] .game-chip`, { hasText: tunnelChip }).waitFor();
    }
    const layouts = new Set<number>();
    const covered: string[] = [];
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: HEIGHT });
      const cells = await chipsAndLabels(page);
      expect(cells.map((c) => c.game)).toEqual(expect.arrayContaining(['finals', 'rivals']));
      for (const cell of cells) {
        layouts.add(cell.columns);
        expect(cell.label, `${cell.game}: no name found on its cover`).not.toBeNull();
        if (overlap(cell.chip, cell.label!)) covered.push(`${width}px, ${cell.columns} columns: ${cell.game}`);
      }
    }
    expect([...layouts].sort()).toEqual([4, 6]);
    expect(covered).toEqual([]);
  });
});
