import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  coverUrl,
  detectGames,
  loadGames,
  loadSiteUrl,
  monogram,
  orderGames,
  resetCatalogue,
  sanitizeGames,
  siteUrl,
} from '../../src/games/catalogue';
import { LauncherStore } from '../../src/games/launcherStore';
import { ApiError } from '../../src/bridge/api';
import { errorText } from '../../src/bridge/errors';
import { fakeService } from '../support/service';

const entry = (parts: Record<string, unknown> = {}) => ({
  id: 'g',
  name: 'Game',
  cover: '/c.webp',
  platforms: ['windows'],
  method: 'dns',
  ...parts,
});

beforeEach(() => resetCatalogue());

describe('sanitizeGames', () => {
  it.each([
    ['not a list', { games: [] }],
    ['null', null],
    ['a text', 'games'],
  ])('%s gives an empty list', (_label, value) => {
    expect(sanitizeGames(value)).toEqual([]);
  });

  it.each([
    ['no windows among its platforms', entry({ platforms: ['android', 'ios'] })],
    ['platforms that are not a list', entry({ platforms: 'windows' })],
    ['another method', entry({ method: 'vpn' })],
    ['a numeric id', entry({ id: 7 })],
    ['no name', entry({ name: undefined })],
    ['null', null],
    ['a list', ['cod']],
  ])('drops an entry with %s', (_label, e) => {
    expect(sanitizeGames([e, entry({ id: 'kept' })]).map((g) => g.id)).toEqual(['kept']);
  });

  it('builds the entry by its rules and keeps the order', () => {
    const games = sanitizeGames([
      entry({ id: 'a', cover: 5, note: 9 }),
      entry({ id: 'b', enabled: 0, note: 'soon' }),
      entry({ id: 'c', enabled: false, method: 'tunnel', windows: { processes: ['C.exe'] } }),
    ]);
    expect(games).toEqual([
      { id: 'a', name: 'Game', cover: '', platforms: ['windows'], method: 'dns', windows: null, note: '', enabled: true },
      { id: 'b', name: 'Game', cover: '/c.webp', platforms: ['windows'], method: 'dns', windows: null, note: 'soon', enabled: true },
      { id: 'c', name: 'Game', cover: '/c.webp', platforms: ['windows'], method: 'tunnel', windows: { processes: ['C.exe'] }, note: '', enabled: false },
    ]);
  });

  it('keeps only process names of the allowed shape', () => {
    const long = 'a'.repeat(65) + '.exe';
    const [g] = sanitizeGames([
      entry({
        method: 'tunnel',
        windows: { processes: ['Game.EXE', 'a (b)-c_d.exe', 'bin\\game.exe', 'game.bat', long, 'a'.repeat(64) + '.exe', 7, '.exe'] },
      }),
    ]);
    expect(g.windows).toEqual({ processes: ['Game.EXE', 'a (b)-c_d.exe', 'a'.repeat(64) + '.exe'] });
  });

  it('a tunnel entry whose names are all dropped has no windows part and cannot be played', () => {
    const games = sanitizeGames([entry({ method: 'tunnel', windows: { processes: ['x.bat'] } }), entry({ id: 'd' })]);
    expect(games[0].windows).toBeNull();
    const ordered = orderGames(games, {});
    expect(ordered.map((g) => [g.id, g.playable, g.processes])).toEqual([
      ['d', true, []],
      ['g', false, []],
    ]);
  });
});

describe('orderGames', () => {
  const det = (id: string, installed: boolean, running: boolean) => ({
    id,
    installed,
    running,
    exe: null,
    source: 'steam',
    launchUrl: null,
  });
  const games = sanitizeGames([
    entry({ id: 'plain1' }),
    entry({ id: 'inst1' }),
    entry({ id: 'off', enabled: false }),
    entry({ id: 'inst2' }),
    entry({ id: 'run', method: 'tunnel', windows: { processes: ['R.exe'] } }),
    entry({ id: 'offrun', enabled: false }),
    entry({ id: 'plain2' }),
  ]);

  it('running, then installed, then the rest, then what cannot be played; ties keep the catalogue order', () => {
    const ordered = orderGames(games, {
      inst1: det('inst1', true, false),
      inst2: det('inst2', true, false),
      run: det('run', false, true),
      offrun: det('offrun', true, true),
    });
    expect(ordered.map((g) => g.id)).toEqual(['run', 'inst1', 'inst2', 'plain1', 'plain2', 'off', 'offrun']);
    expect(ordered[0].detect).toMatchObject({ running: true });
    expect(ordered.find((g) => g.id === 'plain1')!.detect).toBeNull();
  });

  it('without detection ranks by playability alone', () => {
    expect(orderGames(games, {}).map((g) => g.id)).toEqual(['plain1', 'inst1', 'inst2', 'run', 'plain2', 'off', 'offrun']);
  });
});

describe('covers and monograms', () => {
  it.each([
    [{ id: 'apex', cover: 'https://cdn.example/apex.webp' }, 400, 'https://talvo.example', '/games/apex-400.webp'],
    [{ id: 'apex', cover: '' }, 240, '', '/games/apex-240.webp'],
    [{ id: 'x', cover: 'https://cdn.example/x.webp' }, 400, '', 'https://cdn.example/x.webp'],
    [{ id: 'x', cover: '/img/x.webp' }, 400, 'https://talvo.example', 'https://talvo.example/img/x.webp'],
    [{ id: 'x', cover: 'img/x.webp' }, 400, 'https://talvo.example', 'https://talvo.example/img/x.webp'],
    [{ id: 'x', cover: '/img/x.webp' }, 400, '', undefined],
    [{ id: 'x', cover: 'img/x.webp' }, 400, '', undefined],
    [{ id: 'x', cover: '' }, 400, 'https://talvo.example', undefined],
    [{ id: 'constructor', cover: '' }, 400, '', undefined],
  ] as const)('coverUrl(%o, %i, %s)', (game, size, site, url) => {
    expect(coverUrl(game, size, site)).toBe(url);
  });

  it('the site address is asked once and used for cover paths', async () => {
    const s = fakeService();
    s.fake.on('site_url', () => 'https://talvo.example');
    expect(coverUrl({ id: 'x', cover: 'img/x.webp' })).toBeUndefined();
    loadSiteUrl();
    loadSiteUrl();
    await Promise.resolve();
    await Promise.resolve();
    expect(siteUrl()).toBe('https://talvo.example');
    expect(coverUrl({ id: 'x', cover: 'img/x.webp' })).toBe('https://talvo.example/img/x.webp');
    expect(s.fake.calls.filter((c) => c.name === 'site_url')).toHaveLength(1);
  });

  it.each([
    ['Call of Duty: Mobile', 'CD'],
    ['VALORANT', 'V'],
    ['league of legends', 'T'],
    ['EA SPORTS FC 26', 'ES'],
    ['', 'T'],
    ['بازی', 'T'],
    ['2XKO arena', '2'],
  ])('monogram(%s) = %s', (name, letters) => {
    expect(monogram(name)).toBe(letters);
  });
});

describe('loading and detection', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('the catalogue comes from the cache for 5 minutes after its request began; a failure keeps the cache', async () => {
    const s = fakeService({ 'GET /games': { status: 200, data: [entry({ id: 'a' })] } });
    expect((await loadGames()).map((g) => g.id)).toEqual(['a']);
    s.route('GET /games', { status: 200, data: [entry({ id: 'b' })] });
    vi.advanceTimersByTime(300_000);
    expect((await loadGames()).map((g) => g.id)).toEqual(['a']);
    expect((await loadGames(true)).map((g) => g.id)).toEqual(['b']);
    vi.advanceTimersByTime(300_001);
    s.route('GET /games', { status: 503, data: null });
    await expect(loadGames()).rejects.toBeInstanceOf(ApiError);
    s.route('GET /games', { status: 200, data: [entry({ id: 'c' })] });
    expect((await loadGames()).map((g) => g.id)).toEqual(['c']);
    expect(s.sent('GET /games')).toHaveLength(4);
  });

  it('detection sends only games with process names, and never fails', async () => {
    const s = fakeService();
    const games = sanitizeGames([
      entry({ id: 'dns' }),
      entry({ id: 't', name: 'T', method: 'tunnel', windows: { processes: ['T.exe'] } }),
    ]);
    s.fake.on('games_detect', () => [
      { id: 't', installed: true, running: false, exe: null, source: 'epic', launchUrl: null },
      { installed: true },
      'junk',
    ]);
    const map = await detectGames(games);
    expect(s.fake.calls.find((c) => c.name === 'games_detect')!.args).toEqual({ games: [{ id: 't', name: 'T', processes: ['T.exe'] }] });
    expect(Object.keys(map)).toEqual(['t']);

    s.fake.on('games_detect', () => {
      throw 'bad_request';
    });
    expect(await detectGames(games)).toEqual({});
    s.fake.on('games_detect', () => ({ not: 'a list' }));
    expect(await detectGames(games)).toEqual({});
    s.fake.calls.length = 0;
    expect(await detectGames(games.slice(0, 1))).toEqual({});
    expect(s.fake.calls).toEqual([]);
  });
});

describe('the launcher list', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
  });

  const tunnelEntry = entry({ id: 't', method: 'tunnel', windows: { processes: ['T.exe'] } });

  it('shows the list before detection answers, then orders it; polls every 30 s while visible', async () => {
    const s = fakeService({ 'GET /games': { status: 200, data: [entry({ id: 'a' }), tunnelEntry] } });
    let answer!: (v: unknown) => void;
    s.fake.on('games_detect', () => new Promise((r) => (answer = r)));
    const store = new LauncherStore();
    const stop = store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot().games!.map((g) => g.id)).toEqual(['a', 't']);
    answer([{ id: 't', installed: true, running: false, exe: null, source: 'steam', launchUrl: 'steam://x' }]);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot().games!.map((g) => g.id)).toEqual(['t', 'a']);

    s.fake.on('games_detect', () => []);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.sent('GET /games')).toHaveLength(1);
    expect(s.fake.calls.filter((c) => c.name === 'games_detect')).toHaveLength(2);

    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(s.fake.calls.filter((c) => c.name === 'games_detect')).toHaveLength(2);
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    await vi.advanceTimersByTimeAsync(300_000);
    expect(s.sent('GET /games').length).toBeGreaterThanOrEqual(2);
    stop();
    const calls = s.fake.calls.length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(s.fake.calls.length).toBe(calls);
  });

  it('a failure with no list sets the error; the forced retry loads; a later failure keeps the list', async () => {
    const s = fakeService({ 'GET /games': { status: 0, data: { error: 'network' } } });
    const store = new LauncherStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot()).toMatchObject({ games: null, loadError: errorText(new ApiError(0, 'network')) });
    s.route('GET /games', { status: 200, data: [entry({ id: 'a' })] });
    await store.load(true);
    expect(store.getSnapshot()).toMatchObject({ loadError: null });
    expect(store.getSnapshot().games!.map((g) => g.id)).toEqual(['a']);
    s.route('GET /games', { status: 503, data: null });
    await store.load(true);
    expect(store.getSnapshot().games!.map((g) => g.id)).toEqual(['a']);
  });

  it('starting the trial posts it and refreshes; a refusal shows its text', async () => {
    const s = fakeService({ 'POST /panel/trial': { status: 200, data: { ok: true } } });
    const store = new LauncherStore();
    store.start();
    const refresh = vi.fn(async () => null);
    const started = store.startTrial(refresh);
    expect(store.getSnapshot().trialBusy).toBe(true);
    await started;
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot()).toMatchObject({ trialBusy: false, trialError: null });
    s.route('POST /panel/trial', { status: 409, data: { error: 'trial_used' } });
    await store.startTrial(refresh);
    expect(store.getSnapshot().trialError).toBe(errorText(new ApiError(409, 'trial_used')));
  });
});

