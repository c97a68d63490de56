import { act, fireEvent, renderHook, screen } from '@testing-library/react';
import { usePlay } from '../../src/play/PlayProvider';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MiniView } from '../../src/status/MiniView';
import { pillModel, tunnelBar } from '../../src/status/model';
import { SessionBar } from '../../src/status/SessionBar';
import { StatusPill } from '../../src/status/StatusPill';
import { barTexts, miniTexts, pillTexts } from '../../src/status/texts';
import { phaseTexts } from '../../src/play/texts';
import type { ActiveSession } from '../../src/play/playController';
import { sampleOverview } from '../support/fixtures';
import { renderWithPlay } from '../support/playProviders';

const FSI = '\u2068';
const PDI = '\u2069';
const named = (t: string, n: string) => t.replace('{gameName}', FSI + n + PDI);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const tunnelSession = (state: string, more: Record<string, unknown> = {}): ActiveSession => ({
  mode: 'tunnel',
  gameId: 'rivals',
  gameName: 'Marvel Rivals',
  tunnel: { state, ...more },
});
const dnsSession: ActiveSession = { mode: 'dns', gameId: 'cod', gameName: 'Call of Duty' };

describe('usePlay', () => {
  it('outside its provider throws', () => {
    expect(() => renderHook(() => usePlay())).toThrow('usePlay outside PlayProvider');
  });

  it('the provider follows the tunnel and names a DNS session after the remembered game', async () => {
    localStorage.setItem('talvo.dnsGame', JSON.stringify({ id: 'apex', name: 'Apex Legends' }));
    try {
      const r = await renderWithPlay(null, { dnsOn: true });
      expect(r.play().active).toEqual({ mode: 'dns', gameId: 'apex', gameName: 'Apex Legends' });
      r.service.fake.emit('talvo://tunnel', null);
      await r.settle();
      expect(r.play().tunnel).toBeNull();
      expect(r.play().active?.mode).toBe('dns');
    } finally {
      localStorage.clear();
    }
  });
});

describe('pillModel', () => {
  it.each([
    ['a play stopping another tunnel', { pending: 'x', phase: 'stopping', active: tunnelSession('connected') }, 'on', pillTexts.stopping, 'info', true],
    ['a play in another phase', { pending: 'x', phase: 'uac', active: null }, 'off', pillTexts.starting, 'info', true],
    ['a stop (no pending game)', { pending: null, phase: 'stopping', active: tunnelSession('connected') }, 'off', named(pillTexts.tunnel, 'Marvel Rivals'), 'ok', true],
    ['a tunnel connecting', { pending: null, phase: null, active: tunnelSession('waiting') }, 'off', pillTexts.tunnelConnecting, 'info', true],
    ['DNS unverified', { pending: null, phase: null, active: dnsSession }, 'warn', pillTexts.dnsWarn, 'warn', false],
    ['DNS on', { pending: null, phase: null, active: dnsSession }, 'checking', named(pillTexts.dns, 'Call of Duty'), 'ok', true],
    ['a failed change', { pending: null, phase: null, active: null }, 'error', pillTexts.failed, 'bad', false],
    ['nothing', { pending: null, phase: null, active: null }, 'off', pillTexts.off, 'muted', false],
  ] as const)('%s', (_label, play, view, text, tone, live) => {
    expect(pillModel(play as never, view)).toEqual({ text, tone, live });
  });
});

describe('tunnelBar', () => {
  it.each([
    ['the game running', { gameRunning: true, gameSeen: true, autoStopInSec: 5 }, barTexts.gameRunning],
    ['the game closed', { gameRunning: false, gameSeen: true, autoStopInSec: 42 }, barTexts.gameClosed.replace('{autoStopInSec}', '42')],
    ['the game closed, no countdown', { gameRunning: false, gameSeen: true }, barTexts.waiting],
    ['a countdown of another type', { gameSeen: true, autoStopInSec: '42' }, barTexts.waiting],
    ['waiting for the game', { autoStopInSec: 900 }, barTexts.waiting],
  ])('%s', (_label, fields, line) => {
    expect(tunnelBar(tunnelSession('connected', fields), null).line).toBe(line);
  });

  it('facts: handshake, session bytes and today, each only with its value', () => {
    const now = Date.now();
    const bare = tunnelBar(tunnelSession('connecting', { handshakeAt: 0, rxBytes: 0 }), null);
    expect(bare).toMatchObject({ state: 'connecting', title: named(barTexts.tunnelConnecting, 'Marvel Rivals'), facts: [] });
    const full = tunnelBar(tunnelSession('connected', { handshakeAt: now - 4000, rxBytes: 3 * 1_048_576, txBytes: 'x' }), {
      allowed: true,
      reason: null,
      usedTodayBytes: 412_000_000,
      capTodayBytes: 3 * 1_073_741_824,
    });
    expect(full.state).toBe('on');
    expect(full.title).toBe(named(barTexts.tunnelOn, 'Marvel Rivals'));
    expect(full.facts).toEqual([
      barTexts.handshake.replace('{ago}', 'همین الان'),
      barTexts.session.replace('{bytes}', '\u20663 MB\u2069'),
      'امروز: \u2066393 MB\u2069 از \u20663.0 GB\u2069',
    ]);
    const noCap = tunnelBar(tunnelSession('connected'), { allowed: true, reason: null, usedTodayBytes: 0, capTodayBytes: 0 });
    expect(noCap.facts).toEqual([barTexts.todayNoCap.replace('{used}', '\u20660 MB\u2069')]);
  });
});

describe('SessionBar and StatusPill in the providers', () => {
  it('shows nothing without a session, the starting bar only while a play runs, and a T tile for a game without a cover', async () => {
    const r = await renderWithPlay(
      <>
        <StatusPill />
        <SessionBar />
      </>,
      { routes: { 'GET /panel/tunnel': { status: 200, data: { allowed: true, reason: null, usedTodayBytes: 0, capTodayBytes: 0 } } } },
    );
    r.service.fake.emit('talvo://tunnel', { state: 'starting', gameId: 'x' });
    await r.settle();
    expect(document.querySelector('.session-bar')).toBeNull();
    expect(screen.getByText(pillTexts.off)).toBeInTheDocument();

    let release!: () => void;
    r.service.fake.on('tunnel_available', () => new Promise((ok) => (release = () => ok(true))));
    let playing!: Promise<boolean>;
    act(() => {
      playing = r.play().play({ id: 'mygame', name: 'My Game', method: 'tunnel', enabled: true, processes: ['g.exe'], detect: null });
    });
    await r.settle();
    // tunnel_available has not answered: the play runs but has no phase yet
    expect(document.querySelector('.session-bar')).toBeNull();
    r.service.fake.on('tunnel_key', () => new Promise(() => undefined));
    await act(async () => release());
    await r.settle();
    expect(screen.getByText(barTexts.starting)).toBeInTheDocument();
    expect(screen.getByText(phaseTexts.device)).toBeInTheDocument();
    expect(screen.getByText(pillTexts.starting)).toBeInTheDocument();
    void playing;

    r.service.fake.emit('talvo://tunnel', { state: 'waiting', gameId: 'mygame', gameName: 'My Game' });
    await r.settle();
    expect(document.querySelector('.session-bar.is-connecting')).not.toBeNull();
    expect(document.querySelector('.bar-letter')!.textContent).toBe('T');
    expect(document.querySelector('.bar-thumb img')).toBeNull();
  });

  it('a stop keeps the pill on the session and the stop button busy', async () => {
    const r = await renderWithPlay(
      <>
        <StatusPill />
        <SessionBar />
      </>,
      { routes: { 'GET /panel/tunnel': { status: 200, data: { allowed: true, reason: null } } } },
    );
    r.service.fake.emit('talvo://tunnel', { state: 'connected', gameId: 'rivals', gameName: 'Marvel Rivals' });
    await r.settle();
    expect(document.querySelector<HTMLImageElement>('.bar-thumb img')!.getAttribute('src')).toBe('/games/rivals-240.webp');
    r.service.fake.on('tunnel_stop', () => new Promise(() => undefined));
    fireEvent.click(screen.getByRole('button', { name: barTexts.stop }));
    await r.settle();
    expect(screen.getByText(named(pillTexts.tunnel, 'Marvel Rivals'))).toBeInTheDocument();
    expect(screen.getByRole('button', { name: barTexts.stop })).toHaveAttribute('aria-busy', 'true');
  });

  it('the DNS bar pings the status server while it is shown, with the IP fact', async () => {
    const r = await renderWithPlay(<SessionBar />, {
      dnsOn: true,
      overview: sampleOverview({ dns: '192.0.2.99', currentIp: '203.0.113.7', registered: true }),
      commands: { dns_ping: () => 71 },
    });
    await r.settle();
    expect(screen.getByText('پینگ DNS: 71 ms')).toBeInTheDocument();
    expect(screen.getByText('\u2066IP: 203.0.113.7\u2069' + barTexts.registered)).toBeInTheDocument();
    expect(r.service.fake.calls.filter((c) => c.name === 'dns_ping').map((c) => c.args)).toEqual([{ server: '192.0.2.53' }]);
    expect(screen.getByRole('button', { name: barTexts.stop })).not.toBeDisabled();
    // a tunnel being started disables the stop
    r.service.fake.emit('talvo://tunnel', { state: 'starting' });
    await r.settle();
    expect(screen.getByRole('button', { name: barTexts.stop })).toBeDisabled();
  });
});

describe('MiniView', () => {
  it('signed out: the line and the expand button', async () => {
    const onExpand = vi.fn();
    await renderWithPlay(<MiniView onExpand={onExpand} />, { overview: null });
    expect(screen.getByText(miniTexts.signedOut)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: miniTexts.expand }));
    expect(onExpand).toHaveBeenCalledTimes(1);
  });

  it('without a session or a subscription the button buys a plan in the full window', async () => {
    const onExpand = vi.fn();
    const r = await renderWithPlay(<MiniView onExpand={onExpand} />, { overview: sampleOverview({ sub: { active: false } }) });
    expect(screen.getByText(miniTexts.nothing)).toBeInTheDocument();
    expect(screen.getByText(miniTexts.inactive)).toBeInTheDocument();
    expect(document.querySelector('.play-button.is-plan')).not.toBeNull();
    const button = screen.getByRole('button', { name: miniTexts.pick });
    expect(button.textContent).toBe(miniTexts.buy);
    fireEvent.click(button);
    expect(r.nav().screen).toBe('plans');
    expect(onExpand).toHaveBeenCalledTimes(1);
  });

  it('with a subscription it picks a game; with a DNS session it stops it', async () => {
    const onExpand = vi.fn();
    const endsAt = new Date(Date.now() + 5 * 86_400_000 - 1000).toISOString();
    const r = await renderWithPlay(<MiniView onExpand={onExpand} />, {
      dnsOn: true,
      overview: sampleOverview({ sub: { active: true, endsAt } }),
    });
    expect(document.querySelector('.play-button.is-on')).not.toBeNull();
    expect(screen.getByText(miniTexts.dnsLine)).toBeInTheDocument();
    expect(screen.getByText(miniTexts.daysLeft.replace('{days}', '5'))).toBeInTheDocument();
    expect(document.querySelector('.session-bar.is-compact')).not.toBeNull();
    expect(document.querySelectorAll('.bar-fact')).toHaveLength(0);
    r.service.fake.on('dns_disconnect', () => ({ active: false, server: null, zones: 0, verified: null, lastError: null }));
    fireEvent.click(screen.getByRole('button', { name: miniTexts.stop }));
    await r.settle();
    expect(r.service.fake.calls.map((c) => c.name)).toContain('dns_disconnect');
    expect(onExpand).not.toHaveBeenCalled();
    expect(document.querySelector('.play-button.is-off')).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: miniTexts.pick }));
    expect(r.nav().screen).toBe('home');
    expect(onExpand).toHaveBeenCalledTimes(1);
  });
});
