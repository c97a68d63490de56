import { act, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DnsProvider, useDns } from '../../src/dns/DnsProvider';
import { DnsStore, dnsView, initialDnsStatus } from '../../src/dns/dnsStore';
import { useDnsPing } from '../../src/dns/useDnsPing';
import type { ReactNode } from 'react';
import type { DnsStatus } from '../../src/bridge/types';
import { SessionProvider } from '../../src/session/SessionProvider';
import { SessionStore } from '../../src/session/sessionStore';
import { FakeTransport } from '../support/fakeTransport';
import { setTransport } from '../../src/bridge/transport';
import { sampleOverview } from '../support/fixtures';

const on = (parts: Partial<DnsStatus> = {}): DnsStatus => ({
  active: true,
  server: '192.0.2.53',
  zones: 26,
  verified: true,
  lastError: null,
  ...parts,
});

function setup(dns: string | null = '192.0.2.53') {
  const fake = new FakeTransport();
  setTransport(fake);
  const refresh = vi.fn(async () => null);
  const store = new DnsStore({ getOverview: () => sampleOverview({ dns }), refresh });
  return { fake, refresh, store };
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
});

describe('dnsView', () => {
  it.each([
    ['connect running', { running: 'connect', failure: { code: 'x', action: 'connect' }, status: on() }, 'connecting'],
    ['disconnect running', { running: 'disconnect', failure: null, status: on() }, 'disconnecting'],
    ['a failure, the mode on', { running: null, failure: { code: 'uac_denied', action: 'connect' }, status: on() }, 'error'],
    ['lastError, the mode on', { running: null, failure: null, status: on({ lastError: 'failed:1' }) }, 'error'],
    ['lastError, the mode off', { running: null, failure: null, status: { ...initialDnsStatus(), lastError: 'x' } }, 'error'],
    ['on, not verified', { running: null, failure: null, status: on({ verified: false }) }, 'warn'],
    ['on, being checked', { running: null, failure: null, status: on({ verified: null }) }, 'checking'],
    ['on', { running: null, failure: null, status: on() }, 'on'],
    ['off', { running: null, failure: null, status: initialDnsStatus() }, 'off'],
  ] as const)('%s', (_label, snapshot, view) => {
    expect(dnsView(snapshot as never)).toBe(view);
  });
});

describe('DnsStore', () => {
  it('asks the status once, follows talvo://dns, and stops listening when stopped', async () => {
    const t = setup();
    t.fake.on('dns_status', () => on({ verified: null }));
    const stop = t.store.start();
    await flush();
    expect(dnsView(t.store.getSnapshot())).toBe('checking');
    t.fake.emit('talvo://dns', on({ verified: false }));
    expect(dnsView(t.store.getSnapshot())).toBe('warn');
    t.fake.emit('talvo://dns', on({ lastError: 'failed:1' }));
    expect(dnsView(t.store.getSnapshot())).toBe('error');
    stop();
    await flush();
    expect(t.fake.listenerCount('talvo://dns')).toBe(0);
    expect(t.fake.listenerCount('talvo://register')).toBe(0);
  });

  it('a status answered after the store stopped is dropped; a failing status keeps the initial one', async () => {
    const t = setup();
    t.fake.on('dns_status', () => new Promise((r) => setTimeout(() => r(on()), 10)));
    t.store.start()();
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(t.store.getSnapshot().status).toEqual(initialDnsStatus());
    t.fake.on('dns_status', () => {
      throw 'failed';
    });
    t.store.start();
    await flush();
    expect(t.store.getSnapshot().status).toEqual(initialDnsStatus());
  });

  it('connect sends the account DNS server (or an empty one), stores the answer and refreshes', async () => {
    const t = setup();
    t.fake.on('dns_connect', () => on());
    expect(await t.store.connect()).toBe(true);
    expect(t.fake.calls.at(-1)).toEqual({ name: 'dns_connect', args: { server: '192.0.2.53' } });
    expect(t.refresh).toHaveBeenCalledTimes(1);
    expect(dnsView(t.store.getSnapshot())).toBe('on');

    const t2 = setup(null);
    t2.fake.on('dns_connect', () => on());
    await t2.store.connect();
    expect(t2.fake.calls.at(-1)?.args).toEqual({ server: '' });
  });

  it('a connect that answers the mode off answers false without a failure word', async () => {
    const t = setup();
    t.fake.on('dns_connect', () => ({ ...initialDnsStatus() }));
    expect(await t.store.connect()).toBe(false);
    expect(t.store.lastFailure()).toBeNull();
    expect(t.store.getSnapshot().failure).toBeNull();
  });

  it('shows connecting while it runs; its own answer has the last word over events meanwhile', async () => {
    const t = setup();
    let answer!: (s: DnsStatus) => void;
    t.fake.on('dns_connect', () => new Promise<DnsStatus>((r) => (answer = r)));
    const running = t.store.connect();
    await flush();
    expect(dnsView(t.store.getSnapshot())).toBe('connecting');
    t.fake.emit('talvo://dns', on({ verified: false }));
    answer(on({ verified: true }));
    await running;
    expect(dnsView(t.store.getSnapshot())).toBe('on');
  });

  it.each([
    ['a word', 'uac_denied', 'uac_denied'],
    ['an error', new Error('failed:5'), 'failed:5'],
    ['anything else', { code: 1 }, 'failed'],
  ])('a failed connect records %s as its word', async (_label, reason, word) => {
    const t = setup();
    t.fake.on('dns_connect', () => {
      throw reason;
    });
    expect(await t.store.connect()).toBe(false);
    expect(t.store.lastFailure()).toBe(word);
    expect(t.store.getSnapshot().failure).toEqual({ code: word, action: 'connect' });
  });

  it('an error from a failure stays through events until the next operation; disconnect keeps the last word', async () => {
    const t = setup();
    t.store.start();
    t.fake.on('dns_connect', () => {
      throw 'uac_denied';
    });
    await t.store.connect();
    t.fake.emit('talvo://dns', on());
    expect(dnsView(t.store.getSnapshot())).toBe('error');
    t.fake.on('dns_disconnect', () => ({ ...initialDnsStatus() }));
    await t.store.disconnect();
    expect(dnsView(t.store.getSnapshot())).toBe('off');
    expect(t.store.lastFailure()).toBe('uac_denied');

    t.fake.on('dns_disconnect', () => {
      throw 'failed:1';
    });
    await t.store.disconnect();
    expect(t.store.getSnapshot().failure).toEqual({ code: 'failed:1', action: 'disconnect' });
    expect(t.store.lastFailure()).toBe('failed:1');
    t.fake.on('dns_connect', () => on());
    await t.store.connect();
    expect(t.store.lastFailure()).toBeNull();
    expect(dnsView(t.store.getSnapshot())).toBe('on');
  });

  it('talvo://register is stored, and only ok refreshes the summary', async () => {
    const t = setup();
    t.store.start();
    await flush();
    for (const result of ['vpn', 'failed', 'idle', 'login', 'no_plan']) {
      t.fake.emit('talvo://register', { result, at: 1, reason: null });
    }
    expect(t.refresh).not.toHaveBeenCalled();
    t.fake.emit('talvo://register', { result: 'ok', at: 2, reason: null });
    expect(t.refresh).toHaveBeenCalledTimes(1);
    expect(t.store.getSnapshot().register).toEqual({ result: 'ok', at: 2, reason: null });
  });

  it('registerNow answers and stores the result, refreshing on ok; a failure answers null and keeps the old one', async () => {
    const t = setup();
    t.fake.on('register_ip', () => ({ result: 'ok', at: 5, reason: null }));
    expect(await t.store.registerNow()).toEqual({ result: 'ok', at: 5, reason: null });
    expect(t.refresh).toHaveBeenCalledTimes(1);
    t.fake.on('register_ip', () => {
      throw 'failed';
    });
    expect(await t.store.registerNow()).toBeNull();
    expect(t.store.getSnapshot().register).toEqual({ result: 'ok', at: 5, reason: null });
  });
});

describe('DnsProvider', () => {
  it('useDns outside the provider throws', () => {
    expect(() => renderHook(() => useDns())).toThrow('useDns outside DnsProvider');
  });

  it('offers the store through the hook', async () => {
    const t = setup();
    t.fake.on('dns_status', () => on({ verified: false }));
    function View() {
      const dns = useDns();
      return <span>{dns.view}</span>;
    }
    render(
      <FakeSession>
        <DnsProvider store={t.store}>
          <View />
        </DnsProvider>
      </FakeSession>,
    );
    await flush();
    expect(screen.getByText('warn')).toBeInTheDocument();
  });
});

function FakeSession({ children }: { children: ReactNode }) {
  return <SessionProvider store={new SessionStore(async () => sampleOverview() as never)}>{children}</SessionProvider>;
}

describe('useDnsPing', () => {
  const hidden = (value: boolean) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (value ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  };

  it('sends nothing without an address', async () => {
    const t = setup();
    const { result } = renderHook(() => useDnsPing(null));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(result.current).toBeUndefined();
    expect(t.fake.calls).toEqual([]);
  });

  it('pings at once and every 10 s; a failure counts as no answer', async () => {
    const t = setup();
    let ms: unknown = 70;
    t.fake.on('dns_ping', () => {
      if (ms === 'fail') throw 'failed';
      return ms;
    });
    const { result } = renderHook(() => useDnsPing('192.0.2.53'));
    expect(result.current).toBeUndefined();
    await flush();
    expect(result.current).toBe(70);
    ms = 81;
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(result.current).toBe(81);
    ms = 'fail';
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(result.current).toBeNull();
    expect(t.fake.calls.map((c) => c.args)).toEqual([{ server: '192.0.2.53' }, { server: '192.0.2.53' }, { server: '192.0.2.53' }]);
  });

  it('while hidden sends nothing, and pings at once when the page is visible again', async () => {
    const t = setup();
    t.fake.on('dns_ping', () => 64);
    hidden(true);
    const { result } = renderHook(() => useDnsPing('192.0.2.53'));
    await act(() => vi.advanceTimersByTimeAsync(25_000));
    expect(t.fake.calls).toEqual([]);
    act(() => hidden(false));
    await flush();
    expect(t.fake.calls).toHaveLength(1);
    expect(result.current).toBe(64);
  });

  it('a new address keeps the old value until its own first answer; a late answer for the old one is dropped', async () => {
    const t = setup();
    const pending: Record<string, (v: number) => void> = {};
    t.fake.on('dns_ping', (args) => new Promise<number>((r) => (pending[String(args?.server)] = r)));
    const { result, rerender, unmount } = renderHook(({ server }) => useDnsPing(server), { initialProps: { server: 'a' } });
    await flush();
    await act(async () => pending.a(50));
    expect(result.current).toBe(50);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    rerender({ server: 'b' });
    await flush();
    expect(result.current).toBe(50);
    await act(async () => pending.a(999));
    expect(result.current).toBe(50);
    await act(async () => pending.b(77));
    expect(result.current).toBe(77);
    unmount();
    const calls = t.fake.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(t.fake.calls.length).toBe(calls);
  });
});
