import { daysLeft } from '../bridge/format';
import { Button, ExpandIcon } from '../components';
import { fill } from '../lib/fill';
import { usePlay } from '../play/PlayProvider';
import { phaseTexts } from '../play/texts';
import { tunnelState } from '../play/tunnelStates';
import { useSession } from '../session/SessionProvider';
import { useNav } from '../shell/NavProvider';
import { isStarting } from './model';
import { PlayButton, type PlayButtonState } from './PlayButton';
import { SessionBar } from './SessionBar';
import { StatusPill } from './StatusPill';
import { miniTexts as t } from './texts';

/** The whole window in its compact form. */
export function MiniView({ onExpand }: { onExpand: () => void }) {
  const { data } = useSession();
  const play = usePlay();
  const { go } = useNav();

  const expand = (
    <Button kind="secondary" block icon={<ExpandIcon size={16} />} onClick={onExpand}>
      {t.expand}
    </Button>
  );

  if (!data) {
    return (
      <div className="mini-view is-guest">
        <p className="mini-line">{t.signedOut}</p>
        {expand}
      </div>
    );
  }

  const busy = isStarting(play);
  const a = play.active;
  const on = a ? (a.mode === 'tunnel' ? tunnelState(a.tunnel) === 'connected' : true) : false;
  const subActive = data.sub?.active === true;
  let state: PlayButtonState;
  if (busy) state = 'connecting';
  else if (a) state = on ? 'on' : 'connecting';
  else state = subActive ? 'off' : 'plan';

  let heading: string;
  let line: string;
  let headingLtr = false;
  if (busy) {
    heading = t.busy;
    line = phaseTexts[play.phase!];
  } else if (a) {
    heading = a.gameName;
    headingLtr = true;
    line = a.mode === 'tunnel' ? t.tunnelLine : t.dnsLine;
  } else {
    heading = t.nothing;
    line = t.nothingLine;
  }

  const label = busy ? t.busy : a ? t.stop : subActive ? t.pick : t.buy;
  const press = () => {
    if (a) {
      void play.stop();
      return;
    }
    go(subActive ? 'home' : 'plans');
    onExpand();
  };
  const days = daysLeft(data.sub?.endsAt);

  return (
    <div className="mini-view">
      <div className="mini-pill">
        <StatusPill />
      </div>
      <PlayButton state={state} label={label} ariaLabel={a ? t.stop : t.pick} onPress={press} disabled={busy} size="md" />
      <div className="mini-text">
        <h2 className={`mini-heading${headingLtr ? ' ltr' : ''}`} aria-live="polite">
          {heading}
        </h2>
        <p className="mini-line">{line}</p>
      </div>
      {a && <SessionBar compact />}
      <div className="mini-chip">
        <span className="mini-chip-label">{t.sub}</span>
        <span className="mini-chip-value">{subActive ? fill(t.daysLeft, { days }) : t.inactive}</span>
      </div>
      {expand}
    </div>
  );
}
