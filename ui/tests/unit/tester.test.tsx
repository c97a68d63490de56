import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorTexts } from '../../src/bridge/errors';
import { cardTexts } from '../../src/play/texts';
import { TunnelTester } from '../../src/tester/TunnelTester';
import { graceSeconds, programNames } from '../../src/tester/testerInput';
import { failureLine, TesterStore } from '../../src/tester/testerStore';
import { testerTexts } from '../../src/tester/texts';
import { sampleOverview } from '../support/fixtures';
import { renderWithPlay } from '../support/playProviders';
import { fakeService } from '../support/service';

const CONF = '[Interface]\nPrivateKey = c2VjcmV0LXByaXZhdGUta2V5LXZhbHVlLTAwMDAwMDA=\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = x\nEndpoint = 198.51.100.20:51820\n';
const DEVICE = { deviceId: 'dev1', address: '10.77.0.2/32' };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the tester input', () => {
  it.each([
    ['game.exe, other.exe،third.exe  tool.bat', ['game.exe', 'other.exe', 'third.exe']],
    ['curl.exe', ['curl.exe']],
    [' \n\tA-b_(1).EXE,,, ', ['A-b_(1).EXE']],
    ['tool.bat notes.txt .exe', []],
    ['', []],
    [`${'a'.repeat(64)}.exe ${'a'.repeat(65)}.exe`, [`${'a'.repeat(64)}.exe`]],
    ['bad/name.exe c:\\x.exe ok.exe', ['ok.exe']],
  ])('names %j give %j', (text, names) => {
    expect(programNames(text)).toEqual(names);
  });

  it.each([
    ['2', 5],
    ['1000', 600],
    ['abc', 30],
    ['0', 30],
    ['', 30],
    ['  ', 30],
    ['12', 12],
    [' 45 ', 45],
    ['-7', 5],
    ['600', 600],
  ])('grace %j gives %i', (text, seconds) => {
    expect(graceSeconds(text)).toBe(seconds);
  });

  it('names a desktop failure by its card title and word, and any other failure by its service text', () => {
    expect(failureLine('bad_request')).toBe(`${cardTexts.settings[0]} (bad_request)`);
    expect(failureLine('uac_denied')).toBe(`${cardTexts.uac_denied[0]} (uac_denied)`);
    expect(failureLine('unknown_word')).toBe(`${cardTexts.default[0]} (unknown_word)`);
    expect(failureLine(new Error('x'))).toBe(errorTexts.default);
  });
});

function setup() {
  const service = fakeService({ 'POST /panel/tunnel/devices': { status: 200, data: DEVICE } });
  service.fake.on('tunnel_status', () => ({ state: 'off' }));
  service.fake.on('tunnel_key', () => 'PUB');
  service.fake.on('device_name', () => 'DESKTOP-1');
  service.fake.on('tunnel_start', () => ({ state: 'starting' }));
  const store = new TesterStore();
  store.start();
  const commands = () => service.fake.calls.map((c) => c.name).filter((n) => n !== 'tunnel_status');
  return { service, store, commands };
}

describe('the tester store', () => {
  it('refuses a start without a valid program name, before any command', async () => {
    const { store, commands } = setup();
    await store.begin('account', { names: 'tool.bat', grace: '30' });
    expect(store.getSnapshot().error).toBe(`${cardTexts.settings[0]} (bad_request)`);
    expect(commands()).toEqual([]);
  });

  it('refuses a configuration without [Peer] (case-sensitive) before any command', async () => {
    const { store, commands } = setup();
    await store.begin('conf', { names: 'curl.exe', grace: '30', conf: '[Interface]\nPrivateKey = k\n[peer]\n' });
    expect(store.getSnapshot().error).toBe(`${cardTexts.settings[0]} (config)`);
    expect(commands()).toEqual([]);
  });

  it('starts with the account device: key, name, registration, then the session with the reply unchanged', async () => {
    const { service, store, commands } = setup();
    await store.begin('account', { names: 'a.exe b.exe', grace: '1000' });
    expect(commands()).toEqual(['tunnel_key', 'device_name', 'api_request', 'tunnel_start']);
    expect(service.sent('POST /panel/tunnel/devices')[0].args?.body).toEqual({ publicKey: 'PUB', name: 'DESKTOP-1', platform: 'windows' });
    expect(service.fake.calls.find((c) => c.name === 'tunnel_start')?.args).toEqual({
      session: {
        device: DEVICE,
        game: { id: 'test', name: 'Test (a.exe, b.exe)', processes: ['a.exe', 'b.exe'] },
        exitGraceSec: 600,
        waitForGameSec: 900,
      },
    });
    expect(store.getSnapshot()).toMatchObject({ action: null, error: null });
  });

  it('passes more than 16 names on and shows the refusal of tunnel_start', async () => {
    const { service, store } = setup();
    service.fake.on('tunnel_start', () => {
      throw 'bad_request';
    });
    const names = Array.from({ length: 17 }, (_, i) => `p${i}.exe`).join(',');
    await store.begin('account', { names, grace: '30' });
    const session = service.fake.calls.find((c) => c.name === 'tunnel_start')?.args?.session as { game: { processes: string[] } };
    expect(session.game.processes).toHaveLength(17);
    expect(store.getSnapshot().error).toBe(`${cardTexts.settings[0]} (bad_request)`);
  });

  it('starts with a pasted configuration unchanged, and keeps its key out of the state and the error', async () => {
    const { service, store, commands } = setup();
    service.fake.on('tunnel_start', () => {
      throw 'config';
    });
    await store.begin('conf', { names: 'curl.exe', grace: '2', conf: CONF });
    expect(commands()).toEqual(['tunnel_start']);
    expect(service.fake.calls.find((c) => c.name === 'tunnel_start')?.args).toEqual({
      session: { conf: CONF, game: { id: 'test', name: 'Test (curl.exe)', processes: ['curl.exe'] }, exitGraceSec: 5, waitForGameSec: 900 },
    });
    expect(JSON.stringify(store.getSnapshot())).not.toContain('c2VjcmV0');
    expect(store.getSnapshot().error).toBe(`${cardTexts.settings[0]} (config)`);
  });

  it('shows a failed registration by its service text', async () => {
    const { service, store } = setup();
    service.route('POST /panel/tunnel/devices', { status: 402, data: { error: 'no_subscription' } });
    await store.begin('account', { names: 'curl.exe', grace: '30' });
    expect(store.getSnapshot().error).toBe(errorTexts.no_subscription);
    expect(service.fake.calls.some((c) => c.name === 'tunnel_start')).toBe(false);
  });

  it('follows the tunnel events and stops without reporting a failure', async () => {
    const { service, store } = setup();
    await vi.advanceTimersByTimeAsync(0);
    service.fake.emit('talvo://tunnel', { state: 'connected', address: '10.0.0.2/32' });
    expect(store.getSnapshot().status).toEqual({ state: 'connected', address: '10.0.0.2/32' });
    service.fake.on('tunnel_stop', () => {
      throw 'pipe';
    });
    await store.stop();
    expect(store.getSnapshot()).toMatchObject({ action: null, error: null });
  });
});

describe('a stop during a start', () => {
  /** A start held at tunnel_start and a stop held at tunnel_stop, each let go on demand. */
  function held() {
    const t = setup();
    const release: Record<'start' | 'stop', () => void> = { start: () => undefined, stop: () => undefined };
    t.service.fake.on('tunnel_start', () => new Promise((r) => (release.start = () => r({ state: 'starting' }))));
    t.service.fake.on('tunnel_stop', () => new Promise<void>((r) => (release.stop = () => r())));
    return { ...t, release };
  }

  it.each([
    ['the stop ends first', 'stop', 'start', 'account'],
    ['the start ends first', 'start', 'stop', 'stop'],
  ] as const)('%s: the other goes on showing, and the action is none after both', async (_label, first, second, between) => {
    const { store, release } = held();
    const starting = store.begin('account', { names: 'curl.exe', grace: '30' });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot()).toMatchObject({ action: 'account', starting: 'account' });
    const stopping = store.stop();
    await vi.advanceTimersByTimeAsync(0);
    // the stop is the running action, and the start still shows as running
    expect(store.getSnapshot()).toMatchObject({ action: 'stop', starting: 'account' });
    release[first]();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot()).toMatchObject({ action: between, starting: first === 'start' ? null : 'account' });
    release[second]();
    await Promise.all([starting, stopping]);
    expect(store.getSnapshot()).toMatchObject({ action: null, starting: null });
  });

  it('keeps the start button busy while the stop runs and after it', async () => {
    const r = await renderWithPlay(<TunnelTester />, {
      overview: sampleOverview({ user: { name: 'A', role: 'admin' } }),
      commands: { tunnel_key: () => 'PUB', device_name: () => 'PC' },
      routes: { 'POST /panel/tunnel/devices': { status: 200, data: DEVICE } },
    });
    await r.settle();
    const release: Record<'start' | 'stop', () => void> = { start: () => undefined, stop: () => undefined };
    r.service.fake.on('tunnel_start', () => {
      r.service.fake.emit('talvo://tunnel', { state: 'starting' });
      return new Promise((res) => (release.start = () => res({ state: 'starting' })));
    });
    r.service.fake.on('tunnel_stop', () => new Promise<void>((res) => (release.stop = () => res())));
    const start = () => screen.getByRole('button', { name: testerTexts.withAccount });
    const stop = () => screen.getByRole('button', { name: testerTexts.stop });
    await act(async () => {
      fireEvent.click(start());
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(start()).toHaveAttribute('aria-busy', 'true');
    await act(async () => {
      fireEvent.click(stop());
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(stop()).toHaveAttribute('aria-busy', 'true');
    expect(start()).toHaveAttribute('aria-busy', 'true');
    await act(async () => {
      release.stop();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(stop()).not.toHaveAttribute('aria-busy');
    expect(start()).toHaveAttribute('aria-busy', 'true');
    await act(async () => {
      r.service.fake.emit('talvo://tunnel', { state: 'off' });
      release.start();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(start()).not.toHaveAttribute('aria-busy');
    expect(start()).toBeEnabled();
    expect(screen.getByRole('button', { name: testerTexts.withConf })).toBeEnabled();
  });
});

describe('the tester screen', () => {
  it('shows the raw status and its facts, and keeps the pasted configuration out of storage', async () => {
    const r = await renderWithPlay(<TunnelTester />, {
      overview: sampleOverview({ user: { name: 'A', role: 'admin' } }),
      commands: {
        tunnel_status: () => ({
          state: 'connected',
          address: '10.77.0.2/32',
          endpoint: '198.51.100.20:51820',
          gameSeen: true,
          gameRunning: false,
          autoStopInSec: 12,
          rxBytes: 2 * 1_048_576,
        }),
      },
    });
    await r.settle();
    screen.getByText('connected');
    screen.getByText('10.77.0.2/32');
    screen.getByText(testerTexts.closing.replace('{autoStopInSec}', '12'));
    screen.getByText('↓ \u20662 MB\u2069 · ↑ \u20660 MB\u2069');
    screen.getByText(testerTexts.hintStart, { exact: false });
    expect(screen.getByRole('button', { name: testerTexts.withAccount })).toBeDisabled();
    expect(screen.getByRole('button', { name: testerTexts.stop })).toBeEnabled();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const log = vi.spyOn(console, 'log');
    fireEvent.change(screen.getByLabelText(testerTexts.confLabel), { target: { value: CONF } });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(setItem).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
    expect(localStorage.length + sessionStorage.length).toBe(0);
  });
});
