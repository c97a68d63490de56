/**
 * Where each cover of the wall is drawn, as a flat (2D) transform.
 *
 * The wall is a plane of columns, enlarged beyond the view, tilted 22° about
 * the horizontal axis, turned -11° and seen in perspective. The web view
 * renders without compositing (a composited page holds far more memory), and
 * then 3D transforms are flattened: the tilt and the perspective would be
 * lost. So the projection is done here instead, once per frame, and each
 * cover gets the flat transform that best matches its projected corners:
 * covers on the far side come out smaller and narrower, and they change size
 * as they drift, as they do in perspective.
 */

export const WALL = {
  /** The plane beyond the view, as a share of its height and width. */
  insetY: 0.45,
  insetX: 0.18,
  gap: 16,
  tiltDeg: 22,
  turnDeg: -11,
  perspective: 1400,
  originX: 0.3,
  originY: 0.3,
  /** Every second column starts this much higher and drifts the other way. */
  oddLift: 140,
  rows: 4,
} as const;

/** The picture of one cover on the wall: the cover with its rounded corners and shadow. */
export const TILE = {
  width: 288,
  height: 412,
  /** Where the 240 x 360 cover sits in it. */
  coverX: 24,
  coverY: 8,
  coverWidth: 240,
} as const;

/** Seconds column c takes to drift by its loop. */
export const driftSeconds = (c: number) => 64 + (c % 3) * 14;

export interface WallMetrics {
  width: number;
  height: number;
  columnWidth: number;
  coverHeight: number;
  /** One cover and its gap, down a column. */
  pitch: number;
  /** What a column drifts by before it looks as it started: half its height plus one half gap. */
  loop: number;
}

export function wallMetrics(width: number, height: number, columns: number): WallMetrics {
  const planeWidth = width * (1 + 2 * WALL.insetX);
  const columnWidth = (planeWidth - (columns - 1) * WALL.gap) / columns;
  const coverHeight = columnWidth * 1.5;
  const pitch = coverHeight + WALL.gap;
  return { width, height, columnWidth, coverHeight, pitch, loop: WALL.rows * pitch };
}

/**
 * How far column c has drifted up (a negative offset in the plane) at
 * `seconds`; `still` (reduced motion) keeps every column where it starts.
 */
export function driftOffset(m: WallMetrics, c: number, seconds: number, still: boolean): number {
  if (still) return 0;
  const phase = (((seconds / driftSeconds(c)) % 1) + 1) % 1;
  return -m.loop * (c % 2 ? 1 - phase : phase);
}

type Point = readonly [number, number];

/** A point of the plane (from its top left corner) as it lands on the view. */
export function project(m: WallMetrics, x: number, y: number): Point {
  const planeWidth = m.width * (1 + 2 * WALL.insetX);
  const planeHeight = m.height * (1 + 2 * WALL.insetY);
  const qx = x - planeWidth / 2;
  const qy = y - planeHeight / 2;
  const turn = (WALL.turnDeg * Math.PI) / 180;
  const tilt = (WALL.tiltDeg * Math.PI) / 180;
  const rx = qx * Math.cos(turn) - qy * Math.sin(turn);
  const ry = qx * Math.sin(turn) + qy * Math.cos(turn);
  // Tilted about the horizontal axis: the lower part comes toward the viewer.
  const wx = m.width / 2 + rx;
  const wy = m.height / 2 + ry * Math.cos(tilt);
  const wz = ry * Math.sin(tilt);
  const ox = m.width * WALL.originX;
  const oy = m.height * WALL.originY;
  const s = WALL.perspective / (WALL.perspective - wz);
  return [ox + (wx - ox) * s, oy + (wy - oy) * s];
}

/** A CSS matrix(a, b, c, d, e, f): x' = a x + c y + e, y' = b x + d y + f. */
export type Affine = [number, number, number, number, number, number];

/**
 * The flat transform of the tile of the cover whose top left corner is at
 * (x, y) of the plane: the one that best fits the cover's four projected
 * corners.
 */
export function coverTransform(m: WallMetrics, x: number, y: number): Affine {
  const w = m.columnWidth;
  const h = m.coverHeight;
  const [p00, p10, p01, p11] = [project(m, x, y), project(m, x + w, y), project(m, x, y + h), project(m, x + w, y + h)];
  // Along the cover's width and height, per pixel of the plane.
  const ux = (p10[0] + p11[0] - p00[0] - p01[0]) / (2 * w);
  const uy = (p10[1] + p11[1] - p00[1] - p01[1]) / (2 * w);
  const vx = (p01[0] + p11[0] - p00[0] - p10[0]) / (2 * h);
  const vy = (p01[1] + p11[1] - p00[1] - p10[1]) / (2 * h);
  const cx = (p00[0] + p10[0] + p01[0] + p11[0]) / 4;
  const cy = (p00[1] + p10[1] + p01[1] + p11[1]) / 4;
  // Tile pixels to plane pixels: the cover is drawn column-wide.
  const k = w / TILE.coverWidth;
  const du = TILE.coverX * k + w / 2;
  const dv = TILE.coverY * k + h / 2;
  return [ux * k, uy * k, vx * k, vy * k, cx - ux * du - vx * dv, cy - uy * du - vy * dv];
}

/** The plane position of cover i (0 to 2 x rows - 1) of column c, before its drift. */
export function coverOrigin(m: WallMetrics, c: number, i: number): Point {
  return [c * (m.columnWidth + WALL.gap), (c % 2 ? -WALL.oddLift : 0) + i * m.pitch];
}
