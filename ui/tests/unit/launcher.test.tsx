import { act, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GameLauncher } from '../../src/games/GameLauncher';
import { GameSheet, detectionLine } from '../../src/games/GameSheet';
import { launcherNotices, type NoticeInputs } from '../../src/games/LauncherNotices';
import { orderGames, resetCatalogue, sanitizeGames, type LauncherGame } from '../../src/games/catalogue';
import { chipTexts, launcherTexts, noticeTexts, sheetTexts } from '../../src/games/texts';
import { cardTexts, ctaTexts, endedTexts, phaseTexts } from '../../src/play/texts';
import type { RegisterResult } from '../../src/bridge/types';
import { sampleOverview } from '../support/fixtures';
import { renderWithPlay } from '../support/playProviders';

beforeEach(() => {
  vi.useFakeTimers();
  resetCatalogue();
});
afterEach(() => vi.useRealTimers());

const game = (parts: Partial<LauncherGame> = {}): LauncherGame => {
  const [entry] = orderGames(
    sanitizeGames([{ id: 'cod', name: 'Call of Duty', cover: '', platforms: ['windows'], method: 'dns' }]),
    {},
  );
  return { ...entry, ...parts };
};
const tunnelGame = (parts: Partial<LauncherGame> = {}) =>
  game({ id: 'rivals', name: 'Marvel Rivals', method: 'tunnel', processes: ['R.exe'], windows: { processes: ['R.exe'] }, ...parts });
const detected = (parts: Record<string, unknown> = {}) => ({
  id: 'x',
  installed: true,
  running: false,
  exe: null,
  source: 'steam',
  launchUrl: 'steam://run/1',
  ...parts,
});

describe('launcher notices', () => {
  const base = (parts: Partial<NoticeInputs> = {}): NoticeInputs => ({
    overview: sampleOverview(),
    ended: null,
    dnsOn: true,
    register: null,
    trialBusy: false,
    trialError: null,
    registering: false,
    clearEnded: () => undefined,
    startTrial: () => undefined,
    registerNow: () => undefined,
    go: () => undefined,
    ...parts,
  });
  const keys = (parts: Partial<NoticeInputs>) => launcherNotices(base(parts)).map((r) => r.key);
  const reg = (result: string, reason: string | null = null) => ({ result, at: 1, reason }) as RegisterResult;

  it.each([
    ['nothing to say', {}, []],
    ['a registration ok', { register: reg('ok') }, []],
    ['a registration idle', { register: reg('idle') }, []],
    ['vpn with DNS on', { register: reg('vpn') }, ['vpn']],
    ['vpn with DNS off', { register: reg('vpn'), dnsOn: false }, []],
    ['a foreign address with DNS on', { overview: sampleOverview({ currentIpForeign: true }) }, ['vpn']],
    ['login', { register: reg('login') }, ['login']],
    ['no_plan while the plan is active', { register: reg('no_plan') }, ['noPlanDns']],
    ['failed', { register: reg('failed', 'network') }, ['failed']],
    ['an ended session', { ended: endedTexts.game_exited! }, ['ended']],
    ['a trial to take', { overview: sampleOverview({ sub: { active: false }, trial: { available: true, days: 3 } }) }, ['trial']],
    ['no plan and no trial', { overview: sampleOverview({ sub: { active: false } }), register: reg('no_plan') }, ['noplan']],
    ['a mobile plan counts', { overview: sampleOverview({ sub: { active: false }, mobileSub: { active: true } }) }, []],
    ['a failed trial start', { trialError: 'x' }, ['trialError']],
    ['an order', { overview: sampleOverview({ pendingOrder: { number: 1001, status: 'awaiting_payment' } }) }, ['order']],
  ] as const)('%s', (_label, parts, expected) => {
    expect(keys(parts as Partial<NoticeInputs>)).toEqual(expected);
  });

  it('texts: the trial days, the failed reasons and the order states', () => {
    const rows = (parts: Partial<NoticeInputs>) => launcherNotices(base(parts));
    expect(rows({ overview: sampleOverview({ sub: { active: false }, trial: { available: true, days: 3 } }) })[0]).toMatchObject({
      text: noticeTexts.trial.replace('{days}', '3'),
      tone: 'info',
      action: { label: noticeTexts.trialButton, kind: 'primary' },
    });
    expect(rows({ register: reg('failed', 'network') })[0].text).toBe(noticeTexts.failedNetwork);
    expect(rows({ register: reg('failed', 'server') })[0].text).toBe(noticeTexts.failed);
    expect(rows({ overview: sampleOverview({ pendingOrder: { number: 1001, status: 'awaiting_payment' } }) })[0].text).toBe(
      noticeTexts.awaiting.replace('{number}', '1001'),
    );
    expect(rows({ overview: sampleOverview({ pendingOrder: { number: 1002, status: 'pending' } }) })[0].text).toBe(
      noticeTexts.pendingOrder.replace('{number}', '1002'),
    );
  });

  it('the VPN button registers again', () => {
    const registerNow = vi.fn();
    const [row] = launcherNotices(base({ register: reg('vpn'), registerNow }));
    row.action!.run();
    expect(registerNow).toHaveBeenCalled();
  });
});

describe('detectionLine', () => {
  it.each([
    ['running', game({ detect: detected({ running: true }) }), sheetTexts.running],
    ['installed from steam', game({ detect: detected() }), sheetTexts.found + sheetTexts.steam + '.'],
    ['installed from epic', game({ detect: detected({ source: 'epic' }) }), sheetTexts.found + sheetTexts.epic + '.'],
    ['installed from elsewhere', game({ detect: detected({ source: 'registry' }) }), sheetTexts.found + '.'],
    ['a tunnel game not found', tunnelGame(), sheetTexts.notFoundTunnel],
    ['a DNS game not found', game(), sheetTexts.notFoundDns],
    ['disabled with a note', game({ enabled: false, note: 'Season 2' }), 'Season 2'],
    ['disabled with the soon note', game({ enabled: false, note: 'به‌زودی' }), sheetTexts.notReady],
    ['disabled without a note', game({ enabled: false }), sheetTexts.notReady],
  ])('%s', (_label, g, line) => {
    expect(detectionLine(g as LauncherGame)).toBe(line);
  });
});

describe('GameSheet', () => {
  const buttons = () =>
    [...document.querySelectorAll('.sheet-actions button')].map((b) => [b.textContent, (b as HTMLButtonElement).disabled]);

  it.each([
    ['a disabled game', game({ enabled: false }), {}, [[sheetTexts.soon, true]]],
    ['a DNS game without a subscription', game(), { overview: sampleOverview({ sub: { active: false } }) }, [[sheetTexts.needSub, false]]],
    ['a game that cannot be launched', game(), {}, [[sheetTexts.turnOn, false]]],
    ['a game that can be launched', tunnelGame({ detect: detected() }), {}, [[sheetTexts.startGame, false], [sheetTexts.onlyOn, false]]],
    ['the active DNS game', game({ detect: detected() }), { dnsOn: true }, [[sheetTexts.open, false], [sheetTexts.stop, false]]],
    ['the active game without launch', game(), { dnsOn: true }, [[sheetTexts.stop, false]]],
  ] as const)('actions for %s', async (_label, g, opts, expected) => {
    localStorage.setItem('talvo.dnsGame', JSON.stringify({ id: 'cod', name: 'Call of Duty' }));
    try {
      await renderWithPlay(<GameSheet game={g} close={() => undefined} />, opts);
      expect(buttons()).toEqual(expected);
    } finally {
      localStorage.clear();
    }
  });

  it('the plan button closes the sheet and goes to plans', async () => {
    const close = vi.fn();
    const r = await renderWithPlay(<GameSheet game={game()} close={close} />, { overview: sampleOverview({ sub: { active: false } }) });
    fireEvent.click(screen.getByRole('button', { name: sheetTexts.needSub }));
    expect(close).toHaveBeenCalled();
    expect(r.nav().screen).toBe('plans');
  });

  it('while pending Escape, the backdrop and the close button do nothing; afterwards they close; a card goes with the sheet', async () => {
    const close = vi.fn();
    let release!: () => void;
    const r = await renderWithPlay(<GameSheet game={tunnelGame()} close={close} />, {
      commands: {
        tunnel_available: () => new Promise((ok) => (release = () => ok(false))),
        other_vpns: () => ['Other VPN'],
      },
    });
    expect(screen.getByText(sheetTexts.vpn.replace('{names}', '\u2066Other VPN\u2069'))).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: sheetTexts.turnOn }));
    await r.settle();
    expect(r.play().pending).toBe('rivals');
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(document.querySelector('.sheet-backdrop')!);
    expect(screen.getByRole('button', { name: sheetTexts.close })).toBeDisabled();
    expect(close).not.toHaveBeenCalled();

    await act(async () => release());
    await r.settle();
    expect(screen.getByText(cardTexts.engine[0])).toBeInTheDocument();
    fireEvent.click(document.querySelector('.sheet')!);
    expect(close).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
    fireEvent.click(document.querySelector('.sheet-backdrop')!);
    expect(close).toHaveBeenCalledTimes(2);
  });

  it('a retry card plays again with launch as the game allows; plays that answer true close the sheet', async () => {
    const close = vi.fn();
    let fail = true;
    const r = await renderWithPlay(<GameSheet game={tunnelGame({ detect: detected() })} close={close} />, {
      routes: {
        'GET /panel/tunnel': { status: 200, data: { allowed: true, reason: null } },
        'POST /panel/tunnel/devices': { status: 200, data: { deviceId: 'd' } },
      },
      commands: {
        tunnel_available: () => true,
        tunnel_key: () => 'K',
        tunnel_start: () => {
          if (fail) throw 'uac_denied';
          return null;
        },
      },
    });
    fireEvent.click(screen.getByRole('button', { name: sheetTexts.startGame }));
    await r.settle();
    expect(screen.getByText(cardTexts.uac_denied[0])).toBeInTheDocument();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: ctaTexts.retry }));
    await r.settle();
    expect(r.service.fake.calls.filter((c) => c.name === 'game_launch')).toHaveLength(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('shows the phase with a spinner while pending, and the other session line', async () => {
    const r = await renderWithPlay(<GameSheet game={tunnelGame()} close={() => undefined} />, {
      dnsOn: true,
      commands: { tunnel_available: () => new Promise(() => undefined) },
    });
    expect(screen.getByText(sheetTexts.other.replace('{gameName}', '\u2068DNS بازی\u200cها\u2069'))).toBeInTheDocument();
    r.service.fake.on('tunnel_available', () => true);
    r.service.fake.on('api_request', () => new Promise(() => undefined));
    fireEvent.click(screen.getByRole('button', { name: sheetTexts.turnOn }));
    await r.settle();
    expect(screen.getByText(phaseTexts.checking)).toBeInTheDocument();
  });
});

describe('GameLauncher', () => {
  const catalogue = [
    { id: 'cod', name: 'Call of Duty', cover: '', platforms: ['windows'], method: 'dns' },
    { id: 'soon', name: 'Soon Game', cover: '', platforms: ['windows'], method: 'tunnel', enabled: false },
    { id: 'rivals', name: 'Marvel Rivals', cover: '', platforms: ['windows'], method: 'tunnel', windows: { processes: ['R.exe'] } },
  ];

  it('shows the grid with chips and badges, opens the sheet, and follows the active session', async () => {
    const r = await renderWithPlay(<GameLauncher />, {
      routes: { 'GET /games': { status: 200, data: catalogue } },
      commands: { games_detect: () => [{ ...detected(), id: 'rivals' }] },
    });
    await r.settle();
    const cells = [...document.querySelectorAll('.game-cell')];
    expect(cells.map((c) => c.getAttribute('data-game'))).toEqual(['rivals', 'cod', 'soon']);
    expect(cells.map((c) => c.querySelector('.game-chip')?.textContent ?? null)).toEqual([chipTexts.ready, null, chipTexts.soon]);
    expect(cells.map((c) => c.querySelector('.game-badge')!.textContent)).toEqual(['تونل بازی', 'DNS', 'تونل بازی']);
    expect(screen.getByText(launcherTexts.legal)).toBeInTheDocument();

    fireEvent.click(cells[1]);
    expect(screen.getByRole('dialog')).toHaveAttribute('data-game', 'cod');
    fireEvent.click(screen.getByRole('button', { name: sheetTexts.close }));
    expect(screen.queryByRole('dialog')).toBeNull();

    r.service.fake.emit('talvo://tunnel', { state: 'connected', gameId: 'rivals', gameName: 'Marvel Rivals' });
    await r.settle();
    expect(document.querySelector('.game-cell[data-game="rivals"]')!.classList.contains('is-active')).toBe(true);
    expect(document.querySelector('.game-cell[data-game="rivals"] .game-chip')!.textContent).toBe(chipTexts.on);
  });

  it('a failed first load shows the retry notice, whose button loads again', async () => {
    const r = await renderWithPlay(<GameLauncher />, { routes: { 'GET /games': { status: 0, data: { error: 'network' } } } });
    await r.settle();
    expect(screen.getByText(launcherTexts.loading)).toBeInTheDocument();
    expect(document.querySelector('.notice')!.textContent).toContain(launcherTexts.loadFailed);
    r.service.route('GET /games', { status: 200, data: catalogue });
    fireEvent.click(screen.getByRole('button', { name: launcherTexts.again }));
    await r.settle();
    expect(document.querySelectorAll('.game-cell')).toHaveLength(3);
  });

  it('renders nothing while signed out', async () => {
    await renderWithPlay(<GameLauncher />, { overview: null });
    expect(document.querySelector('.launcher')).toBeNull();
  });
});
