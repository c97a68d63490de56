import { useLayoutEffect, useRef } from 'react';

/**
 * Backgrounds that never move, painted once into a canvas instead of by the
 * style sheet.
 *
 * The desktop program's view paints in software and repaints every layer
 * under a change. A CSS gradient is shaded again, pixel by pixel, on every
 * such repaint; under the sign-in screen's drifting wall that is the whole
 * window eight times a second, and the shell's glows, its stars and the
 * veil took about half of a core that way. A canvas is shaded once per size
 * and then only copied. The layers keep the meaning of CSS gradients
 * (`layersCss` writes the same layers as CSS, which the end-to-end test
 * compares with the canvas).
 */

/** A colour: red, green and blue 0 to 255, alpha 0 to 1. */
export type Rgba = readonly [number, number, number, number];
/** A colour stop: the colour and where it stands on the ray or line, 0 to 1. */
export type Stop = readonly [Rgba, number];
/** A length: a share of the box's width (for x) or height (for y), or pixels. */
export type Length = { readonly share: number } | { readonly px: number };

export type StillLayer =
  | {
      readonly kind: 'radial';
      /** The ellipse's radii. */
      readonly rx: Length;
      readonly ry: Length;
      /** Its centre, as shares of the box. */
      readonly at: readonly [number, number];
      readonly stops: readonly Stop[];
    }
  | {
      readonly kind: 'linear';
      /** CSS degrees: 0 towards the top, 90 towards the right. */
      readonly angle: number;
      readonly stops: readonly Stop[];
    };

/** A colour fading out: the same colour at alpha 0, so that premultiplied and plain interpolation agree. */
export const clear = (c: Rgba): Rgba => [c[0], c[1], c[2], 0];

const length = (l: Length, side: number) => ('px' in l ? l.px : l.share * side);
const rgba = (c: Rgba) => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${c[3]})`;
const pct = (v: number) => `${+(v * 100).toFixed(4)}%`;
const cssLength = (l: Length) => ('px' in l ? `${l.px}px` : pct(l.share));

/** The layers as a CSS `background` value, the first layer on top as in CSS. */
export function layersCss(layers: readonly StillLayer[]): string {
  return layers
    .map((l) => {
      const stops = l.stops.map(([c, at]) => `${rgba(c)} ${pct(at)}`).join(', ');
      return l.kind === 'radial'
        ? `radial-gradient(${cssLength(l.rx)} ${cssLength(l.ry)} at ${pct(l.at[0])} ${pct(l.at[1])}, ${stops})`
        : `linear-gradient(${l.angle}deg, ${stops})`;
    })
    .join(', ');
}

/** Paints the layers over a box of w x h (in the context's units), the last first. */
export function paintLayers(ctx: CanvasRenderingContext2D, w: number, h: number, layers: readonly StillLayer[]) {
  for (const l of [...layers].reverse()) {
    ctx.save();
    if (l.kind === 'radial') {
      const rx = length(l.rx, w);
      const ry = length(l.ry, h);
      if (rx > 0 && ry > 0) {
        // A circle of radius rx, squeezed into the ellipse.
        ctx.translate(l.at[0] * w, l.at[1] * h);
        ctx.scale(1, ry / rx);
        const g = ctx.createRadialGradient(0, 0, 0, 0, 0, rx);
        for (const [c, at] of l.stops) g.addColorStop(at, rgba(c));
        ctx.fillStyle = g;
        ctx.fillRect(-l.at[0] * w, (-l.at[1] * h * rx) / ry, w, (h * rx) / ry);
      }
    } else {
      // CSS's gradient line: through the centre, as long as the box's
      // extent along the angle, so that its ends meet the far corners.
      const a = (l.angle * Math.PI) / 180;
      const dx = Math.sin(a);
      const dy = -Math.cos(a);
      const half = (Math.abs(w * dx) + Math.abs(h * dy)) / 2;
      const g = ctx.createLinearGradient(w / 2 - dx * half, h / 2 - dy * half, w / 2 + dx * half, h / 2 + dy * half);
      for (const [c, at] of l.stops) g.addColorStop(at, rgba(c));
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, w, h);
    }
    ctx.restore();
  }
}

/** Paints a still picture over a box of w x h, in CSS pixels. */
export type StillPaint = (ctx: CanvasRenderingContext2D, w: number, h: number) => void;

/**
 * A canvas that fills the box its class gives it and shows `paint`'s
 * picture, painted again only when its size or `paint` changes (so `paint`
 * is best made once, outside the component).
 */
export function StillCanvas({ className, paint }: { className: string; paint: StillPaint }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useLayoutEffect(() => {
    const canvas = ref.current;
    // Painted when the canvas has a size: the observer reports it once at
    // the start and again on every change (none without layout, as in tests).
    if (!canvas || typeof ResizeObserver !== 'function') return;
    const repaint = () => {
      const w = canvas.clientWidth;
      const h = canvas.clientHeight;
      const scale = window.devicePixelRatio || 1;
      // One canvas pixel per screen pixel: drawn unscaled, the copy is a plain blit.
      canvas.width = Math.round(w * scale);
      canvas.height = Math.round(h * scale);
      const ctx = canvas.getContext('2d');
      if (!ctx || !w || !h) return;
      ctx.scale(canvas.width / w, canvas.height / h);
      paint(ctx, w, h);
    };
    const seen = new ResizeObserver(repaint);
    seen.observe(canvas);
    return () => seen.disconnect();
  }, [paint]);
  return <canvas className={className} ref={ref} aria-hidden="true" />;
}

const layerPaints = new WeakMap<readonly StillLayer[], StillPaint>();

/** A `StillCanvas` showing `layers`. */
export function StillLayers({ className, layers }: { className: string; layers: readonly StillLayer[] }) {
  let paint = layerPaints.get(layers);
  if (!paint) {
    paint = (ctx, w, h) => paintLayers(ctx, w, h, layers);
    layerPaints.set(layers, paint);
  }
  return <StillCanvas className={className} paint={paint} />;
}
