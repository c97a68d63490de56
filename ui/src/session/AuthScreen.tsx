import { useRef, useState } from 'react';
import { Button, Eyebrow, ProductMark } from '../components';
import { clear, paintLayers, StillCanvas, StillLayers, type Rgba, type StillLayer, type StillPaint } from '../lib/StillLayers';
import { useShownRecently } from '../lib/useShownRecently';
import { useSteppedMotion } from '../lib/useSteppedMotion';
import { CoverWall } from './CoverWall';
import { PhoneCodeForm, type AuthStep } from './PhoneCodeForm';
import { formTexts, welcomeTexts as w } from './texts';

function Welcome({ go }: { go: (step: AuthStep) => void }) {
  return (
    <div className="welcome">
      <div className="welcome-mark">
        <ProductMark size={56} glow />
      </div>
      <Eyebrow>{w.eyebrow}</Eyebrow>
      <h1 className="welcome-title">
        {w.title}
        <span className="welcome-accent">{w.titleAccent}</span>
      </h1>
      <p className="welcome-body">{w.body}</p>
      <ul className="launcher-chips" aria-label={w.chipsLabel}>
        {w.chips.map((chip) => (
          <li key={chip} className="chip ltr">
            {chip}
          </li>
        ))}
      </ul>
      <div className="welcome-actions">
        <Button size="lg" onClick={() => go('register')}>
          {w.register}
        </Button>
        <Button size="lg" kind="secondary" onClick={() => go('login')}>
          {w.login}
        </Button>
      </div>
      <p className="welcome-fine">{w.fine}</p>
    </div>
  );
}

const night: Rgba = [5, 8, 15, 0.96];
const glow: Rgba = [47, 123, 255, 0.1];

/** The veil over the wall: nearly opaque on the panel's side (right), light on the far side, with a faint blue glow. */
export const veilLayers: readonly StillLayer[] = [
  { kind: 'radial', rx: { share: 0.4 }, ry: { share: 0.5 }, at: [0.3, 0.4], stops: [[glow, 0], [clear(glow), 0.7]] },
  {
    kind: 'linear',
    angle: 270,
    stops: [
      [night, 0],
      [[5, 8, 15, 0.88], 0.38],
      [[5, 8, 15, 0.45], 0.62],
      [[5, 8, 15, 0.18], 1],
    ],
  },
];

const cyan: Rgba = [76, 225, 255, 0.7];
/** The blade's line, top to bottom. */
export const bladeLine: readonly StillLayer[] = [
  {
    kind: 'linear',
    angle: 180,
    stops: [
      [clear(cyan), 0],
      [cyan, 0.3],
      [[143, 243, 255, 0.9], 0.5],
      [cyan, 0.7],
      [clear(cyan), 1],
    ],
  },
];

/** How far the blade's glow reaches beyond its line: the blur radius of a box shadow. */
export const BLADE_GLOW = 14;

/**
 * The blade, upright: a 1 px line of light down the middle of its canvas,
 * fading at both ends, and its glow, cast as a box shadow casts it (a blur
 * of the line's box, outside the line only). Painted once; the style sheet
 * turns it, grows it in and lets it breathe.
 */
export const paintBlade: StillPaint = (ctx, w, h) => {
  const x = (w - 1) / 2;
  const top = BLADE_GLOW;
  const length = h - 2 * BLADE_GLOW;
  // Shadows are measured in the canvas's own pixels, whatever its scale.
  const k = ctx.getTransform().a;
  ctx.save();
  // The glow alone: the shadow of a line drawn beside the canvas.
  ctx.shadowColor = 'rgba(76, 225, 255, 0.55)';
  ctx.shadowBlur = BLADE_GLOW * k;
  ctx.shadowOffsetX = (w + 4 * BLADE_GLOW) * k;
  ctx.fillRect(x - w - 4 * BLADE_GLOW, top, 1, length);
  ctx.restore();
  ctx.clearRect(x, top, 1, length);
  ctx.translate(x, top);
  paintLayers(ctx, 1, length, bladeLine);
};

/** How long the window stays hidden before the cover wall is let go. */
export const WALL_DROP_MS = 10_000;

export function AuthScreen() {
  const [step, setStep] = useState<AuthStep>('welcome');
  const root = useRef<HTMLDivElement>(null);
  const frames = useSteppedMotion(root);
  // Hidden in the tray for a while: the wall goes, and with it its decoded
  // covers and layers; shown again, it comes back with its entrance while
  // the rest of the screen is there at once.
  const wallShown = useShownRecently(WALL_DROP_MS);
  return (
    <div className="auth" ref={root}>
      {wallShown && <CoverWall columns={6} frames={frames} />}
      <StillLayers className="auth-veil" layers={veilLayers} />
      <StillCanvas className="auth-blade" paint={paintBlade} />
      <div className="auth-panel">
        <div className="auth-step" key={step}>
          {step === 'welcome' ? (
            <Welcome go={setStep} />
          ) : step === 'login' ? (
            <PhoneCodeForm
              go={setStep}
              signUp={false}
              title={formTexts.login.title}
              sub={formTexts.login.sub}
              submit={formTexts.login.submit}
              other={{ label: formTexts.login.other, step: 'register' }}
            />
          ) : (
            <PhoneCodeForm
              go={setStep}
              signUp
              title={formTexts.register.title}
              sub={formTexts.register.sub}
              submit={formTexts.register.submit}
              other={{ label: formTexts.register.other, step: 'login' }}
            />
          )}
        </div>
      </div>
    </div>
  );
}
