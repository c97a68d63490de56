import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AccountScreen } from '../../src/account/AccountScreen';
import { deviceCleanup, signOutSteps } from '../../src/account/deviceCleanup';
import { accountTexts, helpLinks } from '../../src/account/texts';
import { errorTexts } from '../../src/bridge/errors';
import { sampleOverview } from '../support/fixtures';
import { renderWithPlay } from '../support/playProviders';
import { fakeService } from '../support/service';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('device clean-up', () => {
  function setup(device: unknown = { deviceId: 'dev/1 x' }) {
    const service = fakeService({
      'POST /panel/tunnel/devices': { status: 200, data: device },
      'DELETE /panel/tunnel/devices/dev%2F1%20x': { status: 200, data: { ok: true } },
    });
    service.fake.on('tunnel_key', () => 'PUB');
    service.fake.on('device_name', () => 'PC');
    return service;
  }
  const names = (s: ReturnType<typeof setup>) =>
    s.fake.calls.map((c) => (c.name === 'api_request' ? `${c.args?.method} ${c.args?.path}` : c.name));

  it('registers the device, removes it by its encoded id, then forgets the key', async () => {
    const s = setup();
    await deviceCleanup();
    expect(names(s)).toEqual(['tunnel_key', 'device_name', 'POST /panel/tunnel/devices', 'DELETE /panel/tunnel/devices/dev%2F1%20x', 'tunnel_forget_key']);
    expect(s.sent('POST /panel/tunnel/devices')[0].args?.body).toEqual({ publicKey: 'PUB', name: 'PC', platform: 'windows' });
  });

  it.each([
    ['device_name fails', (s: ReturnType<typeof setup>) => s.fake.on('device_name', () => { throw 'key'; }), ['tunnel_key', 'device_name', 'tunnel_forget_key']],
    ['the registration fails', (s: ReturnType<typeof setup>) => s.route('POST /panel/tunnel/devices', { status: 402, data: { error: 'no_subscription' } }), ['tunnel_key', 'device_name', 'POST /panel/tunnel/devices', 'tunnel_forget_key']],
    ['the reply has no device id', (s: ReturnType<typeof setup>) => s.route('POST /panel/tunnel/devices', { status: 200, data: {} }), ['tunnel_key', 'device_name', 'POST /panel/tunnel/devices', 'tunnel_forget_key']],
  ])('when %s it skips the rest of the removal and still forgets the key', async (_label, breakIt, expected) => {
    const s = setup();
    breakIt(s);
    s.fake.on('tunnel_forget_key', () => {
      throw 'io';
    });
    await expect(deviceCleanup()).resolves.toBeUndefined();
    expect(names(s)).toEqual(expected);
  });
});

describe('sign-out steps', () => {
  it('stops the tunnel, turns DNS mode off, cleans up and signs out, whatever fails on the way', async () => {
    const order: string[] = [];
    const step = (name: string, fails = false) => async () => {
      order.push(name);
      if (fails) throw new Error(name);
    };
    await signOutSteps({
      tunnelActive: () => true,
      stopTunnel: step('stop', true),
      dnsOn: () => true,
      dnsDisconnect: step('dns', true),
      cleanup: step('cleanup', true),
      signOut: step('signOut'),
    });
    expect(order).toEqual(['stop', 'dns', 'cleanup', 'signOut']);
  });

  it('skips what is not on', async () => {
    const order: string[] = [];
    const step = (name: string) => async () => void order.push(name);
    await signOutSteps({ tunnelActive: () => false, stopTunnel: step('stop'), dnsOn: () => false, dnsDisconnect: step('dns'), cleanup: step('cleanup'), signOut: step('signOut') });
    expect(order).toEqual(['cleanup', 'signOut']);
  });
});

describe('the account screen', () => {
  const ips = [
    { ip: '203.0.113.7', addedAt: '2026-01-01T00:00:00Z' },
    { ip: '2001:db8::1', addedAt: '2026-01-01T00:00:00Z' },
  ];

  it('marks the current address, removes one by its encoded path and refreshes the overview', async () => {
    const r = await renderWithPlay(<AccountScreen />, {
      overview: sampleOverview({ ips }),
      routes: { 'DELETE /panel/ips/2001%3Adb8%3A%3A1': { status: 200, data: { ok: true } } },
      commands: { get_autostart: () => true, app_version: () => '1.2.3', site_url: () => 'https://talvo.example/' },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText('203.0.113.7').closest('.ip-row')).toHaveTextContent(accountTexts.thisNet);
    expect(screen.getByText('2001:db8::1').closest('.ip-row')).not.toHaveTextContent(accountTexts.thisNet);
    screen.getByText('2 از 3');
    expect(screen.queryByText(accountTexts.team)).toBeNull();
    const before = r.service.sent('GET /panel/overview').length;
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'حذف 2001:db8::1' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(r.service.sent('DELETE /panel/ips/2001%3Adb8%3A%3A1')).toHaveLength(1);
    expect(r.service.sent('GET /panel/overview').length).toBe(before + 1);
    fireEvent.click(screen.getByRole('button', { name: helpLinks[1].label }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(r.service.fake.calls.find((c) => c.name === 'open_external')?.args).toEqual({ url: 'https://talvo.example/fa/faq' });
    screen.getByText('1.2.3');
  });

  it('shows a failed removal and leaves the list', async () => {
    await renderWithPlay(<AccountScreen />, {
      overview: sampleOverview({ ips }),
      routes: { 'DELETE /panel/ips/203.0.113.7': { status: 401, data: null } },
    });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'حذف 203.0.113.7' }));
      await vi.advanceTimersByTimeAsync(0);
    });
    screen.getByText(errorTexts.unauthorized);
    screen.getByText('203.0.113.7');
  });

  it('keeps the help links disabled until the site address arrives, and the switch until the flag does', async () => {
    let answerSite!: (s: string) => void;
    let answerFlag!: (b: boolean) => void;
    await renderWithPlay(<AccountScreen />, {
      overview: sampleOverview({ user: { name: ' zed ', role: 'admin' } }),
      commands: {
        site_url: () => new Promise<string>((res) => (answerSite = res)),
        get_autostart: () => new Promise<boolean>((res) => (answerFlag = res)),
      },
    });
    for (const l of helpLinks) expect(screen.getByRole('button', { name: l.label })).toBeDisabled();
    expect(screen.getByRole('switch')).toBeDisabled();
    screen.getByText(accountTexts.team);
    screen.getByText('z');
    await act(async () => {
      answerSite('https://talvo.example');
      answerFlag(false);
      await vi.advanceTimersByTimeAsync(0);
    });
    for (const l of helpLinks) expect(screen.getByRole('button', { name: l.label })).toBeEnabled();
    expect(screen.getByRole('switch')).toHaveAttribute('aria-checked', 'false');
  });

  it('turns the switch back and says so when set_autostart fails; a failing get_autostart shows it off and usable', async () => {
    const r = await renderWithPlay(<AccountScreen />, {
      commands: {
        get_autostart: () => {
          throw 'io';
        },
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    const toggle = screen.getByRole('switch');
    expect(toggle).toBeEnabled();
    expect(toggle).toHaveAttribute('aria-checked', 'false');
    r.service.fake.on('set_autostart', () => {
      throw 'io';
    });
    await act(async () => {
      fireEvent.click(toggle);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(r.service.fake.calls.find((c) => c.name === 'set_autostart')?.args).toEqual({ on: true });
    expect(toggle).toHaveAttribute('aria-checked', 'false');
    screen.getByText(accountTexts.autostartFailed);
  });

  it('signs out with DNS mode on: DNS off first, then the device clean-up and the sign-out', async () => {
    const r = await renderWithPlay(<AccountScreen />, {
      dnsOn: true,
      routes: {
        'POST /panel/tunnel/devices': { status: 200, data: { deviceId: 'dev1' } },
        'DELETE /panel/tunnel/devices/dev1': { status: 200, data: { ok: true } },
        'POST /auth/logout': { status: 200, data: { ok: true } },
      },
      commands: {
        dns_disconnect: () => ({ active: false, server: null, zones: 0, verified: null, lastError: null }),
        tunnel_key: () => 'PUB',
        device_name: () => 'PC',
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: accountTexts.signOut }));
      await vi.advanceTimersByTimeAsync(100);
    });
    const seq = r.service.fake.calls
      .map((c) => (c.name === 'api_request' ? `${c.args?.method} ${c.args?.path}` : c.name))
      .filter((n) => ['dns_disconnect', 'tunnel_forget_key', 'POST /auth/logout', 'DELETE /panel/tunnel/devices/dev1', 'tunnel_stop'].includes(n));
    expect(seq).toEqual(['dns_disconnect', 'DELETE /panel/tunnel/devices/dev1', 'tunnel_forget_key', 'POST /auth/logout']);
  });

  it('signs out with a tunnel running: the tunnel stops first, then the device goes and the key is forgotten', async () => {
    const r = await renderWithPlay(<AccountScreen />, {
      routes: {
        'POST /panel/tunnel/devices': { status: 200, data: { deviceId: 'dev1' } },
        'DELETE /panel/tunnel/devices/dev1': { status: 200, data: { ok: true } },
        'POST /auth/logout': { status: 200, data: { ok: true } },
      },
      commands: {
        tunnel_status: () => ({ state: 'connected', gameId: 'rivals', gameName: 'Rivals' }),
        tunnel_stop: () => ({ state: 'stopped', stopReason: 'user' }),
        tunnel_key: () => 'PUB',
        device_name: () => 'PC',
      },
    });
    await act(() => vi.advanceTimersByTimeAsync(0));
    screen.getByText(accountTexts.signOutNote.trim(), { exact: false });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: accountTexts.signOut }));
      await vi.advanceTimersByTimeAsync(100);
    });
    const seq = r.service.fake.calls
      .map((c) => (c.name === 'api_request' ? `${c.args?.method} ${c.args?.path}` : c.name))
      .filter((n) => ['dns_disconnect', 'tunnel_stop', 'DELETE /panel/tunnel/devices/dev1', 'tunnel_forget_key', 'POST /auth/logout'].includes(n));
    expect(seq).toEqual(['tunnel_stop', 'DELETE /panel/tunnel/devices/dev1', 'tunnel_forget_key', 'POST /auth/logout']);
  });
});
