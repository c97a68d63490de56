import { useId } from 'react';

// The product's initial as one closed outline in a 64-unit box.
export const GLYPH =
  'M12 10h40a4 4 0 0 1 4 4v6a4 4 0 0 1-4 4H40.5v26a4 4 0 0 1-4 4h-9a4 4 0 0 1-4-4V24H12a4 4 0 0 1-4-4v-6a4 4 0 0 1 4-4z';

export function ProductMark({ size = 24, className, glow = false }: { size?: number; className?: string; glow?: boolean }) {
  const uid = useId().replace(/[^A-Za-z0-9]/g, '');
  const gradient = `tc${uid}`;
  const mask = `tm${uid}`;
  const blur = `tg${uid}`;
  return (
    <svg
      className={className ? `product-mark ${className}` : 'product-mark'}
      width={size}
      height={size}
      viewBox="0 0 64 64"
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id={gradient} x1="0" y1="10" x2="0" y2="54" gradientUnits="userSpaceOnUse">
          <stop offset="0" stopColor="#f6feff" />
          <stop offset="0.24" stopColor="#aef1ff" />
          <stop offset="0.45" stopColor="#4ce1ff" />
          <stop offset="0.51" stopColor="#9bf6ff" />
          <stop offset="0.6" stopColor="#38b9ff" />
          <stop offset="1" stopColor="#2b62ff" />
        </linearGradient>
        <mask id={mask} maskUnits="userSpaceOnUse" x="0" y="0" width="64" height="64">
          <rect width="64" height="64" fill="#fff" />
          <line x1="14" y1="50" x2="50" y2="14" stroke="#000" strokeWidth="2.6" strokeLinecap="round" />
        </mask>
        {glow && (
          <filter id={blur} x="-30%" y="-30%" width="160%" height="160%">
            <feGaussianBlur stdDeviation="4" />
          </filter>
        )}
      </defs>
      {glow && <path d={GLYPH} fill="#4ce1ff" opacity="0.5" filter={`url(#${blur})`} />}
      <g mask={`url(#${mask})`}>
        <path d={GLYPH} fill={`url(#${gradient})`} stroke="#fff" strokeOpacity="0.28" strokeWidth="0.8" />
      </g>
    </svg>
  );
}

export function Wordmark({ size = 20 }: { size?: number }) {
  return (
    <span className="wordmark" dir="ltr" translate="no" style={{ gap: size * 0.4 }}>
      <ProductMark size={size} />
      <span
        className="wordmark-text"
        style={{ fontSize: size * 0.56, letterSpacing: '0.22em', marginRight: '-0.22em' }}
      >
        TALVO
      </span>
    </span>
  );
}
