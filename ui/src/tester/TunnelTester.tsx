import { useEffect, useState, useSyncExternalStore } from 'react';
import { formatBytes, formatTime } from '../bridge/format';
import type { TunnelStatus } from '../bridge/types';
import { Button, Card, Field, Notice, PageHead, Pill, type Tone } from '../components';
import { fill } from '../lib/fill';
import { tunnelFlag, tunnelInUse, tunnelNumber, tunnelState, tunnelText } from '../play/tunnelStates';
import { useNav } from '../shell/NavProvider';
import { TesterStore } from './testerStore';
import { testerTexts as t } from './texts';

const PLACEHOLDER = `[Interface]
PrivateKey = …
Address = 10.66.0.2/32
DNS = 10.66.0.1
Jc = …

[Peer]
PublicKey = …
Endpoint = 198.51.100.20:51820`;

const WHAT_IS_MY_IP = 'curl.exe https://api.ipify.org';

function stringField(s: TunnelStatus | null, key: string): string | undefined {
  const v = s?.[key];
  return typeof v === 'string' && v !== '' ? v : undefined;
}

function facts(s: TunnelStatus | null): [string, string][] {
  const handshake = tunnelNumber(s, 'handshakeAt');
  const game = tunnelFlag(s, 'gameRunning')
    ? t.running
    : tunnelFlag(s, 'gameSeen')
      ? fill(t.closing, { autoStopInSec: tunnelNumber(s, 'autoStopInSec') ?? 0 })
      : t.notYet;
  return [
    [t.address, stringField(s, 'address') ?? t.none],
    [t.server, stringField(s, 'endpoint') ?? t.none],
    [t.handshake, handshake !== undefined && handshake > 0 ? formatTime(handshake) : t.none],
    [t.traffic, `↓ ${formatBytes(tunnelNumber(s, 'rxBytes') ?? 0)} · ↑ ${formatBytes(tunnelNumber(s, 'txBytes') ?? 0)}`],
    [t.game, game],
    [t.reason, tunnelText(s, 'stopReason') || tunnelText(s, 'error') || t.none],
  ];
}

export function TunnelTester() {
  const { go } = useNav();
  const [store] = useState(() => new TesterStore());
  const s = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => store.start(), [store]);
  const [names, setNames] = useState('curl.exe');
  const [grace, setGrace] = useState('30');
  // The pasted configuration holds a private key: it lives here only, for as
  // long as the screen is shown, and goes nowhere but tunnel_start.
  const [conf, setConf] = useState('');

  const inUse = tunnelInUse(s.status);
  const state = tunnelState(s.status) ?? t.none;
  const tone: Tone = state === 'connected' ? 'ok' : inUse ? 'info' : 'muted';
  const busy = s.action !== null;

  return (
    <div className="tester">
      <PageHead
        title={t.title}
        sub={t.sub}
        aside={
          <Button kind="ghost" size="sm" onClick={() => go('account')}>
            {t.back}
          </Button>
        }
      />
      {s.error && <Notice tone="bad">{s.error}</Notice>}
      <div className="tester-grid">
        <Card className="tester-session">
          <h2 className="card-title">{t.sessionCard}</h2>
          <Field label={t.names} ltr hint={t.namesHint} value={names} onChange={(e) => setNames(e.target.value)} />
          <Field label={t.grace} ltr inputMode="numeric" value={grace} onChange={(e) => setGrace(e.target.value)} />
          <div className="tester-actions">
            <Button busy={s.starting === 'account'} disabled={inUse || busy} onClick={() => void store.begin('account', { names, grace })}>
              {t.withAccount}
            </Button>
            <Button kind="danger" busy={s.action === 'stop'} disabled={!inUse} onClick={() => void store.stop()}>
              {t.stop}
            </Button>
          </div>
        </Card>
        <Card className="tester-conf">
          <h2 className="card-title">{t.confCard}</h2>
          <label className="field-label" htmlFor="tester-conf">
            {t.confLabel}
          </label>
          <textarea
            id="tester-conf"
            className="tester-text"
            rows={10}
            dir="ltr"
            spellCheck={false}
            autoComplete="off"
            placeholder={PLACEHOLDER}
            value={conf}
            onChange={(e) => setConf(e.target.value)}
          />
          <Button
            kind="secondary"
            busy={s.starting === 'conf'}
            disabled={inUse || busy}
            onClick={() => void store.begin('conf', { names, grace, conf })}
          >
            {t.withConf}
          </Button>
        </Card>
      </div>
      <Card className="tester-status">
        <h2 className="card-title">
          {t.status}
          <Pill tone={tone} live={inUse}>
            <span dir="ltr">{state}</span>
          </Pill>
        </h2>
        {inUse && (
          <p className="tester-hint">
            {t.hintStart}
            <code dir="ltr">{WHAT_IS_MY_IP}</code>
            {t.hintEnd}
          </p>
        )}
        <dl className="tester-facts">
          {facts(s.status).map(([label, value]) => (
            <div key={label} className="tester-fact">
              <dt>{label}</dt>
              <dd dir="auto">{value}</dd>
            </div>
          ))}
        </dl>
      </Card>
    </div>
  );
}
