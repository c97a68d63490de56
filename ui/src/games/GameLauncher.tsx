import { useEffect, useState, useSyncExternalStore } from 'react';
import { Button, Eyebrow, Notice, Spinner } from '../components';
import { useDns } from '../dns/DnsProvider';
import { usePlay } from '../play/PlayProvider';
import { useSession } from '../session/SessionProvider';
import { useNav } from '../shell/NavProvider';
import { SessionBar } from '../status/SessionBar';
import { loadSiteUrl } from './catalogue';
import { GameGrid } from './GameGrid';
import { GameSheet } from './GameSheet';
import { LauncherNotices, launcherNotices } from './LauncherNotices';
import { LauncherStore } from './launcherStore';
import { launcherTexts as t } from './texts';

export function GameLauncher() {
  const session = useSession();
  const dns = useDns();
  const play = usePlay();
  const { go } = useNav();
  const [store] = useState(() => new LauncherStore());
  const s = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const [selected, setSelected] = useState<string | null>(null);

  useEffect(() => {
    loadSiteUrl();
    return store.start();
  }, [store]);

  const overview = session.data;
  if (!overview) return null;

  const rows = launcherNotices({
    overview,
    ended: play.ended,
    dnsOn: dns.status.active === true,
    register: dns.register,
    trialBusy: s.trialBusy,
    trialError: s.trialError,
    registering: s.registering,
    clearEnded: play.clearEnded,
    startTrial: () => void store.startTrial(session.refresh),
    registerNow: () => void store.register(dns.registerNow),
    go,
  });
  const sheetGame = selected ? (s.games?.find((g) => g.id === selected) ?? null) : null;

  return (
    <div className="launcher">
      <SessionBar />
      <LauncherNotices rows={rows} />
      <header className="launcher-head">
        <Eyebrow>{t.eyebrow}</Eyebrow>
        <h1 className="page-title">{t.title}</h1>
        <p className="page-sub">{t.sub}</p>
      </header>
      {s.loadError && !s.games && (
        <Notice
          tone="warn"
          action={
            <Button kind="secondary" size="sm" onClick={() => void store.load(true)}>
              {t.again}
            </Button>
          }
        >
          {t.loadFailed + s.loadError}
        </Notice>
      )}
      {s.games ? (
        <GameGrid games={s.games} activeId={play.active?.gameId} pending={play.pending} onOpen={setSelected} />
      ) : (
        <div className="launcher-loading" role="status">
          <Spinner size={22} />
          <span>{t.loading}</span>
        </div>
      )}
      <p className="launcher-legal">{t.legal}</p>
      {sheetGame && <GameSheet game={sheetGame} close={() => setSelected(null)} />}
    </div>
  );
}
