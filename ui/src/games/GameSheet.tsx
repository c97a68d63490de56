import { useEffect, useState, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { bridge } from '../bridge/bridge';
import { Button, CloseIcon, Notice, Pill, Spinner, WarningIcon } from '../components';
import { fill } from '../lib/fill';
import { useLatest } from '../lib/useLatest';
import { usePlay } from '../play/PlayProvider';
import type { CardAction } from '../play/problemCards';
import { phaseTexts } from '../play/texts';
import { useSession } from '../session/SessionProvider';
import { useNav } from '../shell/NavProvider';
import type { LauncherGame } from './catalogue';
import { Cover } from './Cover';
import { sheetActions, type SheetDoes } from './sheetActions';
import { sheetTexts as t, SOON } from './texts';

const stripZwnj = (s: string) => s.replace(/\u200c/g, '');

/** The line under the name that says what this PC knows of the game. */
export function detectionLine(game: LauncherGame): string {
  if (!game.enabled) {
    // The service's own "soon" note says nothing the tag does not.
    const note = game.note.trim();
    return note && stripZwnj(note) !== stripZwnj(SOON) ? game.note : t.notReady;
  }
  const d = game.detect;
  if (d?.running === true) return t.running;
  if (d?.installed === true) {
    const source = d.source === 'steam' ? t.steam : d.source === 'epic' ? t.epic : '';
    return `${t.found}${source}.`;
  }
  return game.method === 'tunnel' ? t.notFoundTunnel : t.notFoundDns;
}

export function canLaunch(game: Pick<LauncherGame, 'detect'>): boolean {
  const d = game.detect;
  return !!d && ((typeof d.launchUrl === 'string' && d.launchUrl !== '') || (typeof d.exe === 'string' && d.exe !== ''));
}

export function GameSheet({ game, close }: { game: LauncherGame; close: () => void }) {
  const play = usePlay();
  const { data } = useSession();
  const { go } = useNav();
  const [vpns, setVpns] = useState<string[]>([]);

  const active = play.active !== null && play.active.gameId === game.id;
  const pending = play.pending === game.id;
  const launchable = canLaunch(game);
  const other = play.active !== null && !active ? play.active : null;
  const latest = useLatest({ pending, close, clearProblem: play.clearProblem });

  const wantsVpns = game.method === 'tunnel' && game.enabled;
  useEffect(() => {
    setVpns([]);
    if (!wantsVpns) return;
    let alive = true;
    bridge.otherVpns().then(
      (names) => {
        if (alive && Array.isArray(names)) setVpns(names.filter((n): n is string => typeof n === 'string'));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [game.id, wantsVpns]);

  // A card belongs to the sheet it was shown in.
  useEffect(() => () => latest.current.clearProblem(), [game.id, latest]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !latest.current.pending) latest.current.close();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [latest]);

  const onBackdrop = (e: MouseEvent) => {
    if (e.target === e.currentTarget && !pending) close();
  };

  const start = async (launch: boolean) => {
    if (await play.play(game, { launch })) close();
  };

  const runCard = (action: CardAction) => {
    if (action === 'plans' || action === 'support') {
      close();
      go(action);
    } else if (action === 'retry') void start(launchable);
    else play.clearProblem();
  };

  const actions = sheetActions({
    game,
    active,
    pending,
    stopping: play.phase === 'stopping',
    launchable,
    subscribed: data?.sub?.active === true,
  });
  const act = (does: SheetDoes) => {
    if (does === 'launch') void start(true);
    else if (does === 'routeOnly') void start(false);
    else if (does === 'stop') void play.stop();
    else if (does === 'plans') {
      close();
      go('plans');
    }
  };

  const problem = play.problem;
  // Modal over the whole window, so it lives outside the scrolling main area
  // (which, as a size container, would hold a fixed box inside it).
  return createPortal(
    <div className="sheet-backdrop" onClick={onBackdrop}>
      <div className="sheet" role="dialog" aria-modal="true" aria-labelledby={`sheet-${game.id}`} data-game={game.id}>
        <button type="button" className="sheet-close" aria-label={t.close} title={t.close} disabled={pending} onClick={close}>
          <CloseIcon size={16} />
        </button>
        <div className="sheet-cover">
          <Cover game={game} size={400} width={220} />
        </div>
        <div className="sheet-body">
          <div className="sheet-tags">
            {game.method === 'tunnel' ? <Pill tone="info">{t.tagTunnel}</Pill> : <Pill tone="ok">{t.tagDns}</Pill>}
            {!game.enabled && <Pill tone="muted">{t.tagSoon}</Pill>}
            {active && (
              <Pill tone="ok" live>
                {t.tagOn}
              </Pill>
            )}
          </div>
          <h2 className="sheet-name ltr" id={`sheet-${game.id}`}>
            {game.name}
          </h2>
          {game.method === 'tunnel' ? (
            <div className="sheet-explain">
              <p>{t.tunnelWhat}</p>
              <p className="sheet-band">
                <WarningIcon size={17} />
                <span>{t.tunnelWarn}</span>
              </p>
              <p className="is-muted">{t.tunnelUac}</p>
            </div>
          ) : (
            <div className="sheet-explain">
              <p>{t.dnsWhat}</p>
              <p className="is-muted">{t.dnsUac}</p>
            </div>
          )}
          <p className="sheet-detect">{detectionLine(game)}</p>
          {other && game.enabled && (
            <p className="sheet-other is-muted">
              {fill(t.other, { gameName: '\u2068' + other.gameName + '\u2069' })}
            </p>
          )}
          {vpns.length > 0 && !active && (
            <Notice tone="warn" className="sheet-vpn">
              {fill(t.vpn, { names: '\u2066' + vpns.join('، ') + '\u2069' })}
            </Notice>
          )}
          {problem && !pending && (
            <Notice
              tone={problem.tone}
              className={`sheet-problem is-${problem.code}`}
              action={
                problem.cta && (
                  <Button kind="secondary" size="sm" onClick={() => runCard(problem.cta!.action)}>
                    {problem.cta.label}
                  </Button>
                )
              }
            >
              <b>{problem.title}</b>
              {'\n'}
              {problem.text}
            </Notice>
          )}
          {pending && play.phase && (
            <p className="sheet-phase" role="status">
              <Spinner size={16} />
              <span>{phaseTexts[play.phase]}</span>
            </p>
          )}
          <div className="sheet-actions">
            {actions.map((b) => (
              <Button
                key={b.does + b.label}
                kind={b.kind}
                size={b.size}
                busy={b.busy}
                disabled={b.disabled}
                onClick={b.does === 'none' ? undefined : () => act(b.does)}
              >
                {b.label}
              </Button>
            ))}
          </div>
        </div>
      </div>
    </div>,
    document.body,
  );
}
