import { useLayoutEffect, useRef } from 'react';
import type { SteppedFrames } from '../lib/useSteppedMotion';
import { coverOrigin, coverTransform, driftOffset, TILE, wallMetrics } from './wallGeometry';

/** The covers of the wall, in the order the columns draw from. */
export const wallCovers = [
  'apex', 'cod', 'fc26', 'r6', 'fortnite', 'bf6', 'ow2', 'rocketleague', 'helldivers2', 'rivals', 'naraka', 'dbd',
] as const;

const ROWS = 4;

/** The covers of column c, top to bottom (before the copy that makes the loop seamless). */
export function wallColumn(c: number): string[] {
  const out: string[] = [];
  for (let r = 0; r < ROWS; r++) out.push(wallCovers[(c * 5 + r * 3) % wallCovers.length]);
  return out;
}

/** The wall's picture of a cover: the 240 cover with its corners and shadow drawn in. */
export const wallTile = (id: string) => `/games/${id}-wall.webp`;

const stillMotion = () =>
  typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

/**
 * The tilted wall of covers behind the sign-in screens. Each cover is one
 * flat picture placed by a flat transform that the perspective gives at its
 * place (wallGeometry.ts); `frames` moves them. Without frames the wall
 * stands still.
 */
export function CoverWall({
  columns = 6,
  dim = false,
  className,
  frames,
}: {
  columns?: number;
  dim?: boolean;
  className?: string;
  frames?: SteppedFrames;
}) {
  const wall = useRef<HTMLDivElement>(null);
  const classes = ['cover-wall'];
  if (dim) classes.push('is-dim');
  if (className) classes.push(className);

  useLayoutEffect(() => {
    const el = wall.current;
    if (!el) return;
    const tiles = [...el.querySelectorAll<HTMLImageElement>('.cover-img')];
    const still = stillMotion();
    let metrics = wallMetrics(el.clientWidth, el.clientHeight, columns);
    const place = (elapsedMs: number) => {
      const seconds = elapsedMs / 1000;
      for (const tile of tiles) {
        const c = Number(tile.dataset.column);
        const [x, y] = coverOrigin(metrics, c, Number(tile.dataset.row));
        const t = coverTransform(metrics, x, y + driftOffset(metrics, c, seconds, still));
        tile.style.transform = `matrix(${t.map((v) => v.toFixed(4)).join(',')})`;
      }
    };
    const resize = () => {
      metrics = wallMetrics(el.clientWidth, el.clientHeight, columns);
      place(frames?.elapsed() ?? 0);
    };
    resize();
    window.addEventListener('resize', resize);
    const stop = still ? undefined : frames?.onFrame(place);
    return () => {
      window.removeEventListener('resize', resize);
      stop?.();
    };
  }, [columns, frames]);

  return (
    <div className={classes.join(' ')} aria-hidden="true" ref={wall}>
      <div className="cover-plane">
        {Array.from({ length: columns }, (_, c) => {
          const ids = wallColumn(c);
          return [...ids, ...ids].map((id, i) => (
            <img
              key={`${c}-${i}`}
              className="cover-img"
              data-column={c}
              data-row={i}
              src={wallTile(id)}
              width={TILE.width}
              height={TILE.height}
              alt=""
              decoding="async"
              draggable={false}
            />
          ));
        })}
      </div>
      <div className="cover-sheen" />
    </div>
  );
}
