import { useId, type CSSProperties } from 'react';
import { GLYPH } from '../components/ProductMark';

export type PlayButtonState = 'on' | 'connecting' | 'off' | 'plan';

const SIZES = { lg: { core: 184, ring: 44, glyph: 92 }, md: { core: 148, ring: 34, glyph: 74 } } as const;

// A thin mark every 6 degrees around the ring.
const TICKS = Array.from({ length: 60 }, (_, i) => i * 6);

/** The big round button of the compact view: rings, waves and the product's glyph, animated by state. */
export function PlayButton({
  state,
  label,
  ariaLabel,
  onPress,
  disabled = false,
  size = 'lg',
}: {
  state: PlayButtonState;
  label: string;
  ariaLabel?: string;
  onPress: () => void;
  disabled?: boolean;
  size?: 'lg' | 'md';
}) {
  const uid = useId().replace(/[^A-Za-z0-9]/g, '');
  const ids = { chrome: `pbc${uid}`, cut: `pbm${uid}`, clip: `pbk${uid}`, blur: `pbb${uid}`, lane: `pbl${uid}` };
  const dims = SIZES[size];
  const style = {
    '--core': `${dims.core}px`,
    '--stage': `${dims.core + dims.ring}px`,
  } as CSSProperties;
  return (
    <div className={`play-button is-${state} size-${size}`} style={style}>
      <span className="pb-halo" aria-hidden="true" />
      <svg className="pb-ticks" viewBox="0 0 100 100" aria-hidden="true">
        {TICKS.map((deg) => (
          <line key={deg} x1="50" y1="1.5" x2="50" y2="4.5" transform={`rotate(${deg} 50 50)`} />
        ))}
      </svg>
      <svg className="pb-comet" viewBox="0 0 100 100" aria-hidden="true">
        <circle cx="50" cy="50" r="47" pathLength="100" strokeDasharray="22 78" />
      </svg>
      <span className="pb-wave" aria-hidden="true" />
      <span className="pb-wave is-second" aria-hidden="true" />
      <span className="pb-outer" aria-hidden="true" />
      <button
        type="button"
        className="pb-core"
        aria-label={ariaLabel ?? label}
        aria-busy={state === 'connecting' || undefined}
        disabled={disabled}
        onClick={onPress}
      >
        <span className="pb-rim" aria-hidden="true" />
        <span className="pb-face" aria-hidden="true" />
        <svg className="pb-glyph" width={dims.glyph} height={dims.glyph} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
          <defs>
            <linearGradient id={ids.chrome} x1="0" y1="10" x2="0" y2="54" gradientUnits="userSpaceOnUse">
              <stop offset="0" stopColor="#f6feff" />
              <stop offset="0.24" stopColor="#aef1ff" />
              <stop offset="0.45" stopColor="#4ce1ff" />
              <stop offset="0.51" stopColor="#9bf6ff" />
              <stop offset="0.6" stopColor="#38b9ff" />
              <stop offset="1" stopColor="#2b62ff" />
            </linearGradient>
            <linearGradient id={ids.lane} x1="0" y1="0" x2="1" y2="0">
              <stop offset="0" stopColor="#fff" stopOpacity="0" />
              <stop offset="0.5" stopColor="#fff" stopOpacity="0.9" />
              <stop offset="1" stopColor="#fff" stopOpacity="0" />
            </linearGradient>
            <mask id={ids.cut} maskUnits="userSpaceOnUse" x="0" y="0" width="64" height="64">
              <rect width="64" height="64" fill="#fff" />
              <line x1="14" y1="50" x2="50" y2="14" stroke="#000" strokeWidth="2.6" strokeLinecap="round" />
            </mask>
            <clipPath id={ids.clip}>
              <path d={GLYPH} />
            </clipPath>
            <filter id={ids.blur} x="-40%" y="-40%" width="180%" height="180%">
              <feGaussianBlur stdDeviation="5" />
            </filter>
          </defs>
          <path className="pb-glow" d={GLYPH} fill="#4ce1ff" filter={`url(#${ids.blur})`} />
          <g mask={`url(#${ids.cut})`}>
            <path className="pb-grey" d={GLYPH} fill="#7b879b" />
            <path className="pb-chrome" d={GLYPH} fill={`url(#${ids.chrome})`} />
          </g>
          <g clipPath={`url(#${ids.clip})`}>
            <g transform="rotate(-45 32 32)">
              <rect className="pb-lane" x="-40" y="29.5" width="36" height="2.2" fill={`url(#${ids.lane})`} />
              <rect className="pb-lane is-second" x="-40" y="33" width="36" height="2.2" fill={`url(#${ids.lane})`} />
            </g>
            <rect className="pb-sheen" x="-30" y="-10" width="14" height="84" fill="#fff" opacity="0.35" transform="skewX(-20)" />
          </g>
        </svg>
        <span className="pb-label">{label}</span>
      </button>
    </div>
  );
}
