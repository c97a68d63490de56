import { Button, Spinner } from '../components';
import { useDns } from '../dns/DnsProvider';
import { useDnsPing } from '../dns/useDnsPing';
import { coverUrl } from '../games/catalogue';
import { usePlay } from '../play/PlayProvider';
import { phaseTexts } from '../play/texts';
import { tunnelState } from '../play/tunnelStates';
import { useSession } from '../session/SessionProvider';
import { dnsBar, isStarting, tunnelBar } from './model';
import { barTexts as t } from './texts';

function Thumb({ gameId, state }: { gameId: string | null; state: string }) {
  const url = gameId ? coverUrl({ id: gameId, cover: '' }, 240, '') : undefined;
  return (
    <span className="bar-thumb">
      {url ? (
        <img src={url} alt="" width={40} height={60} decoding="async" draggable={false} />
      ) : (
        <span className="bar-letter ltr">T</span>
      )}
      <span className={`bar-dot is-${state}`} />
    </span>
  );
}

/** The bar of the active session with its facts and the stop button; at the top of the launcher and in the compact view. */
export function SessionBar({ compact = false }: { compact?: boolean }) {
  const play = usePlay();
  const dns = useDns();
  const { data } = useSession();
  const a = play.active;
  const dnsServer = a?.mode === 'dns' ? (dns.status.server ?? (typeof data?.dns === 'string' ? data.dns : null)) : null;
  const ping = useDnsPing(dnsServer);
  const classes = ['session-bar'];
  if (compact) classes.push('is-compact');

  if (!a) {
    if (!isStarting(play)) return null;
    return (
      <div className={[...classes, 'is-starting'].join(' ')} aria-live="polite">
        <Spinner size={20} />
        <div className="bar-text">
          <div className="bar-title">{t.starting}</div>
          <div className="bar-line">{phaseTexts[play.phase!]}</div>
        </div>
      </div>
    );
  }

  const m = a.mode === 'tunnel' ? tunnelBar(a, play.usage) : dnsBar(a, dns.view, ping, data);
  classes.push(`is-${m.state}`);
  return (
    <div className={classes.join(' ')} data-mode={a.mode}>
      <Thumb gameId={a.gameId} state={m.state} />
      <div className="bar-text" aria-live="polite">
        <div className="bar-title">{m.title}</div>
        <div className="bar-line">{m.line}</div>
        {m.warn && <div className="bar-warn">{m.warn}</div>}
        {!compact && m.facts.length > 0 && (
          <div className="bar-facts">
            {m.facts.map((f, i) => (
              <span key={i} className="bar-fact">
                {f}
              </span>
            ))}
          </div>
        )}
      </div>
      <Button
        kind="danger"
        size={compact ? 'sm' : 'md'}
        block={compact}
        className="bar-stop"
        busy={play.phase === 'stopping'}
        disabled={tunnelState(play.tunnel) === 'starting'}
        onClick={() => void play.stop()}
      >
        {t.stop}
      </Button>
    </div>
  );
}
