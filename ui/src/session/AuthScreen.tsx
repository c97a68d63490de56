import { useRef, useState } from 'react';
import { Button, Eyebrow, ProductMark } from '../components';
import { clear, StillLayers, type Rgba, type StillLayer } from '../lib/StillLayers';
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
      <div className="auth-blade" />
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
