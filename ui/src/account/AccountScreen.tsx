import { useEffect, useRef, useState } from 'react';
import { apiFetch } from '../bridge/api';
import { bridge } from '../bridge/bridge';
import { errorText } from '../bridge/errors';
import { daysLeft, planLabel, timeAgo } from '../bridge/format';
import { BinIcon, Button, Card, ExternalIcon, Notice, PageHead, Pill, SignOutIcon, Toggle } from '../components';
import { useDns } from '../dns/DnsProvider';
import { fill } from '../lib/fill';
import { useLatest } from '../lib/useLatest';
import { usePlay } from '../play/PlayProvider';
import { useSession } from '../session/SessionProvider';
import { useNav } from '../shell/NavProvider';
import { deviceCleanup, signOutSteps } from './deviceCleanup';
import { accountTexts as t, helpLinks } from './texts';

export function AccountScreen() {
  const session = useSession();
  const dns = useDns();
  const play = usePlay();
  const { go } = useNav();
  const latestDns = useLatest(dns);
  const latestPlay = useLatest(play);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [version, setVersion] = useState('');
  const [site, setSite] = useState('');
  const [working, setWorking] = useState<{ ip: string } | 'signout' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    bridge.getAutostart().then(
      (on) => mounted.current && setAutostart(on === true),
      () => mounted.current && setAutostart(false),
    );
    bridge.appVersion().then(
      (v) => mounted.current && setVersion(typeof v === 'string' ? v : ''),
      () => undefined,
    );
    bridge.siteUrl().then(
      (u) => mounted.current && setSite(typeof u === 'string' ? u : ''),
      () => undefined,
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const overview = session.data;
  if (!overview) return null;

  const changeAutostart = async (next: boolean) => {
    const old = autostart;
    setAutostart(next);
    try {
      await bridge.setAutostart(next);
    } catch {
      if (!mounted.current) return;
      setAutostart(old);
      setError(t.autostartFailed);
    }
  };

  const removeIp = async (ip: string) => {
    setWorking({ ip });
    setError(null);
    try {
      await apiFetch(`/panel/ips/${encodeURIComponent(ip)}`, { method: 'DELETE' });
      await session.refresh();
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setWorking(null);
    }
  };

  const signOut = async () => {
    if (working === 'signout') return;
    setWorking('signout');
    await signOutSteps({
      tunnelActive: () => latestPlay.current.active?.mode === 'tunnel',
      stopTunnel: () => latestPlay.current.stop(),
      dnsOn: () => latestDns.current.status.active === true,
      dnsDisconnect: () => latestDns.current.disconnect(),
      cleanup: () => deviceCleanup(),
      signOut: () => session.signOut(),
    });
  };

  const name = (overview.user?.name ?? '').trim();
  const sub = overview.sub ?? {};
  const ips = overview.ips ?? [];
  const maxIps = overview.maxIps ?? 0;
  const admin = overview.user?.role === 'admin';

  return (
    <div className="account">
      <PageHead title={t.title} />
      {error && <Notice tone="bad">{error}</Notice>}
      <div className="account-grid">
        <Card className="account-profile">
          <span className="avatar" aria-hidden="true">
            {name ? Array.from(name)[0] : '?'}
          </span>
          <div className="profile-text">
            <div className="profile-name">{name}</div>
            {overview.user?.phone && (
              <div className="profile-phone ltr selectable" dir="ltr">
                {overview.user.phone}
              </div>
            )}
            {sub.active ? (
              <Pill tone="ok">{fill(t.subLeft, { plan: planLabel(sub.kind, sub.plan), days: daysLeft(sub.endsAt) })}</Pill>
            ) : (
              <Pill tone="warn">{t.noSub}</Pill>
            )}
          </div>
        </Card>

        <Card className="account-settings">
          <h2 className="card-title">{t.settings}</h2>
          <Toggle
            checked={autostart === true}
            disabled={autostart === null}
            label={t.autostart}
            sub={t.autostartSub}
            onChange={(next) => void changeAutostart(next)}
          />
        </Card>

        <Card className="account-ips">
          <div className="card-title-row">
            <h2 className="card-title">{t.ips}</h2>
            <span className="ip-count num">{fill(t.ipCount, { n: ips.length, maxIps })}</span>
          </div>
          {ips.length ? (
            <ul className="ip-list">
              {ips.map((a) => (
                <li key={a.ip} className="ip-row">
                  <div className="ip-text">
                    <b className="ip-addr ltr selectable" dir="ltr">
                      {a.ip}
                    </b>
                    <span className="ip-added">{fill(t.added, { ago: timeAgo(a.addedAt) })}</span>
                  </div>
                  {a.ip === overview.currentIp && <Pill tone="info">{t.thisNet}</Pill>}
                  <Button
                    kind="ghost"
                    size="sm"
                    icon={<BinIcon size={16} />}
                    aria-label={fill(t.removeLabel, { ip: a.ip })}
                    busy={typeof working === 'object' && working?.ip === a.ip}
                    onClick={() => void removeIp(a.ip)}
                  >
                    {t.remove}
                  </Button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="account-line">{t.noIps}</p>
          )}
          <p className="account-line is-muted">{fill(t.keep, { maxIps })}</p>
        </Card>

        <Card className="account-links">
          {admin && (
            <>
              <h2 className="card-title">{t.team}</h2>
              <button type="button" className="link-row" onClick={() => go('tester')}>
                {t.tester}
              </button>
            </>
          )}
          <h2 className="card-title">{t.help}</h2>
          {helpLinks.map((l) => (
            <button
              key={l.path}
              type="button"
              className="link-row"
              disabled={!site}
              onClick={() => void bridge.openExternal(site.replace(/\/+$/, '') + l.path).catch(() => undefined)}
            >
              <span>{l.label}</span>
              <ExternalIcon size={16} />
            </button>
          ))}
        </Card>
      </div>
      <footer className="account-foot">
        <Button kind="danger" icon={<SignOutIcon size={18} />} busy={working === 'signout'} onClick={() => void signOut()}>
          {t.signOut}
        </Button>
        <p className="account-version">
          {play.active ? t.signOutNote : ''}
          {t.version}
          <span className="ltr" dir="ltr">
            {version || '…'}
          </span>
        </p>
      </footer>
    </div>
  );
}
