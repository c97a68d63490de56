import { formatBytes, timeAgo } from '../bridge/format';
import type { DnsView } from '../dns/dnsStore';
import { fill } from '../lib/fill';
import type { ActiveSession } from '../play/playController';
import type { TunnelUsage } from '../play/problemCards';
import type { Phase } from '../play/texts';
import { tunnelFlag, tunnelNumber, tunnelState } from '../play/tunnelStates';
import type { Tone } from '../components';
import { barTexts as b, pillTexts as p } from './texts';

export interface PlayView {
  active: ActiveSession | null;
  phase: Phase | null;
  pending: string | null;
}

/** A play is running: the controller has both a pending game and a phase. */
export function isStarting(v: PlayView): boolean {
  return v.pending !== null && v.phase !== null;
}

const ltr = (s: string) => '\u2068' + s + '\u2069';

export function pillModel(v: PlayView, view: DnsView): { text: string; tone: Tone; live: boolean } {
  if (isStarting(v)) return v.phase === 'stopping' ? { text: p.stopping, tone: 'info', live: true } : { text: p.starting, tone: 'info', live: true };
  const a = v.active;
  if (a?.mode === 'tunnel') {
    return tunnelState(a.tunnel) === 'connected'
      ? { text: fill(p.tunnel, { gameName: ltr(a.gameName) }), tone: 'ok', live: true }
      : { text: p.tunnelConnecting, tone: 'info', live: true };
  }
  if (a?.mode === 'dns') {
    return view === 'warn'
      ? { text: p.dnsWarn, tone: 'warn', live: false }
      : { text: fill(p.dns, { gameName: ltr(a.gameName) }), tone: 'ok', live: true };
  }
  if (view === 'error') return { text: p.failed, tone: 'bad', live: false };
  return { text: p.off, tone: 'muted', live: false };
}

export type BarState = 'on' | 'connecting' | 'warn';

export interface BarModel {
  state: BarState;
  title: string;
  line: string;
  warn?: string;
  facts: string[];
}

/** The bar of a tunnel session. */
export function tunnelBar(a: ActiveSession, usage: TunnelUsage | null): BarModel {
  const s = a.tunnel ?? null;
  const connected = tunnelState(s) === 'connected';
  const name = ltr(a.gameName);
  const autoStop = tunnelNumber(s, 'autoStopInSec');
  let line: string = b.waiting;
  if (tunnelFlag(s, 'gameRunning')) line = b.gameRunning;
  else if (tunnelFlag(s, 'gameSeen') && autoStop !== undefined) line = fill(b.gameClosed, { autoStopInSec: autoStop });
  const facts: string[] = [];
  const handshake = tunnelNumber(s, 'handshakeAt');
  if (handshake) facts.push(fill(b.handshake, { ago: timeAgo(handshake) }));
  const bytes = (tunnelNumber(s, 'rxBytes') ?? 0) + (tunnelNumber(s, 'txBytes') ?? 0);
  if (bytes > 0) facts.push(fill(b.session, { bytes: formatBytes(bytes) }));
  if (usage) {
    const used = typeof usage.usedTodayBytes === 'number' ? usage.usedTodayBytes : 0;
    const cap = typeof usage.capTodayBytes === 'number' ? usage.capTodayBytes : 0;
    facts.push(
      cap ? fill(b.today, { used: formatBytes(used), cap: formatBytes(cap) }) : fill(b.todayNoCap, { used: formatBytes(used) }),
    );
  }
  return {
    state: connected ? 'on' : 'connecting',
    title: fill(connected ? b.tunnelOn : b.tunnelConnecting, { gameName: name }),
    line,
    warn: b.tunnelWarn,
    facts,
  };
}

/** The bar of a DNS session. */
export function dnsBar(
  a: ActiveSession,
  view: DnsView,
  ping: number | null | undefined,
  overview: { currentIp?: unknown; registered?: unknown } | null | undefined,
): BarModel {
  const facts: string[] = [];
  if (typeof ping === 'number') facts.push(fill(b.ping, { ms: ping }));
  if (overview && typeof overview.currentIp === 'string' && overview.currentIp) {
    facts.push('\u2066' + fill(b.ip, { ip: overview.currentIp }) + '\u2069' + (overview.registered === true ? b.registered : ''));
  }
  return {
    state: view === 'warn' ? 'warn' : view === 'on' ? 'on' : 'connecting',
    title: fill(b.dnsOn, { gameName: ltr(a.gameName) }),
    line: view === 'warn' ? b.dnsWarn : b.dnsLine,
    facts,
  };
}
