import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SteppedFrames } from '../../src/lib/useSteppedMotion';
import { CoverWall, wallColumn } from '../../src/session/CoverWall';
import {
  coverOrigin,
  coverTransform,
  driftOffset,
  driftSeconds,
  project,
  TILE,
  WALL,
  wallMetrics,
} from '../../src/session/wallGeometry';

const m = wallMetrics(1120, 720, 6);
const apply = (t: number[], x: number, y: number) => [t[0] * x + t[2] * y + t[4], t[1] * x + t[3] * y + t[5]];
// How much larger than in the plane a cover is drawn (the transform's area scale, per tile pixel).
const scale = (t: number[]) => Math.sqrt(Math.abs(t[0] * t[3] - t[1] * t[2])) * (TILE.coverWidth / m.columnWidth);

describe('the wall geometry', () => {
  it('drifts each column by its loop in its own time, every second one the other way and from higher up', () => {
    expect([0, 1, 2, 3, 4, 5].map(driftSeconds)).toEqual([64, 78, 92, 64, 78, 92]);
    // half the column's height (eight covers and seven gaps) plus 8 px
    expect(m.loop).toBeCloseTo((8 * m.coverHeight + 7 * WALL.gap) / 2 + 8, 6);
    for (const c of [0, 1, 2]) {
      const at = (s: number) => driftOffset(m, c, s, false);
      const T = driftSeconds(c);
      expect(at(T)).toBeCloseTo(at(0), 6);
      expect(at(T / 2) - at(T / 4)).toBeCloseTo(((c % 2 ? 1 : -1) * m.loop) / 4, 6);
    }
    expect(coverOrigin(m, 1, 0)[1]).toBe(-WALL.oddLift);
    expect(coverOrigin(m, 0, 0)[1]).toBe(0);
  });

  it('loops without a seam: a loop further on, the copy stands where its cover stood', () => {
    for (const c of [0, 1]) {
      const ids = [...wallColumn(c), ...wallColumn(c)];
      for (let i = 0; i < 4; i++) {
        expect(ids[i + 4]).toBe(ids[i]);
        expect(coverOrigin(m, c, i + 4)[1] - m.loop).toBeCloseTo(coverOrigin(m, c, i)[1], 6);
      }
    }
  });

  it('keeps the plane centre in place and draws the near (lower) side larger than the far side', () => {
    const planeW = 1120 * (1 + 2 * WALL.insetX);
    const planeH = 720 * (1 + 2 * WALL.insetY);
    const [cx, cy] = project(m, planeW / 2, planeH / 2);
    expect(cx).toBeCloseTo(560, 6);
    expect(cy).toBeCloseTo(360, 6);
    const high = coverTransform(m, 2 * (m.columnWidth + WALL.gap), planeH * 0.3);
    const low = coverTransform(m, 2 * (m.columnWidth + WALL.gap), planeH * 0.7);
    expect(scale(low)).toBeGreaterThan(scale(high) * 1.15);
    // a cover's vertical edges lean with the -11 degree turn (counter-clockwise: its top goes left)
    expect(apply(high, TILE.coverX, TILE.coverY)[0]).toBeLessThan(apply(high, TILE.coverX, TILE.coverY + 360)[0]);
  });

  it('places each visible cover close to where the perspective puts its corners', () => {
    // A flat transform cannot narrow a cover toward its far edge as the
    // perspective does: what is left is a few pixels at the corners, a few
    // per cent of the cover's drawn width.
    let worst = 0;
    for (let c = 0; c < 6; c++) {
      for (let i = 0; i < 8; i++) {
        const [x, y] = coverOrigin(m, c, i);
        const t = coverTransform(m, x, y);
        const corners: [number, number, number, number][] = [
          [0, 0, x, y],
          [240, 0, x + m.columnWidth, y],
          [0, 360, x, y + m.coverHeight],
          [240, 360, x + m.columnWidth, y + m.coverHeight],
        ];
        for (const [u, v, px, py] of corners) {
          const [sx, sy] = project(m, px, py);
          if (sx < 0 || sx > 1120 || sy < 0 || sy > 720) continue;
          const [ax, ay] = apply(t, TILE.coverX + u, TILE.coverY + v);
          worst = Math.max(worst, Math.hypot(ax - sx, ay - sy) / (scale(t) * m.columnWidth));
        }
      }
    }
    expect(worst).toBeGreaterThan(0);
    expect(worst).toBeLessThan(0.04);
  });

  it('stands still under reduced motion', () => {
    for (const c of [0, 1, 2]) for (const s of [0, 5, 70]) expect(driftOffset(m, c, s, true)).toBe(0);
  });
});

function fakeFrames() {
  let listener: ((ms: number) => void) | null = null;
  const frames: SteppedFrames = {
    elapsed: () => 0,
    onFrame: (l) => {
      listener = l;
      return () => (listener = null);
    },
  };
  return { frames, frame: (ms: number) => act(() => listener?.(ms)), listening: () => listener !== null };
}

describe('CoverWall', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('gives each column its covers in the wall order', () => {
    expect([0, 1, 2, 3, 4, 5].map(wallColumn)).toEqual([
      ['apex', 'r6', 'ow2', 'rivals'],
      ['bf6', 'helldivers2', 'dbd', 'fc26'],
      ['naraka', 'cod', 'fortnite', 'rocketleague'],
      ['r6', 'ow2', 'rivals', 'apex'],
      ['helldivers2', 'dbd', 'fc26', 'bf6'],
      ['cod', 'fortnite', 'rocketleague', 'naraka'],
    ]);
  });

  it('draws every column twice with the wall pictures of its covers, hidden from assistive technology', () => {
    const { container } = render(<CoverWall />);
    const wall = container.querySelector('.cover-wall')!;
    expect(wall).toHaveAttribute('aria-hidden', 'true');
    const imgs = [...wall.querySelectorAll('img')];
    expect(imgs.map((i) => i.getAttribute('src'))).toEqual(
      [0, 1, 2, 3, 4, 5].flatMap((c) => [...wallColumn(c), ...wallColumn(c)].map((id) => `/games/${id}-wall.webp`)),
    );
    for (const img of imgs) {
      expect(img.getAttribute('alt')).toBe('');
      expect(img.getAttribute('draggable')).toBe('false');
      expect(img.getAttribute('decoding')).toBe('async');
      expect(img.style.transform).toMatch(/^matrix\(/);
    }
  });

  it.each([
    ['moves its covers on every frame', false],
    ['under reduced motion, leaves them where they start', true],
  ])('%s', (_, reduced) => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: reduced && q.includes('reduce') }));
    const { frames, frame, listening } = fakeFrames();
    const { container, unmount } = render(<CoverWall frames={frames} />);
    const first = container.querySelector<HTMLImageElement>('.cover-img')!;
    const before = first.style.transform;
    frame(8000);
    expect(first.style.transform !== before).toBe(!reduced);
    unmount();
    expect(listening()).toBe(false);
  });
});
