import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../src/bridge/api';
import { formatBytes } from '../../src/bridge/format';
import { DNS_GAME_KEY } from '../../src/play/dnsGameStorage';
import { activeSession, PlayController, type DnsControl, type PlayGame } from '../../src/play/playController';
import { problemCard, problemFromApiError } from '../../src/play/problemCards';
import { cardTexts, ctaTexts, DNS_SESSION_NAME, endedTexts } from '../../src/play/texts';
import type { Overview } from '../../src/session/sessionStore';
import { sampleOverview } from '../support/fixtures';
import { fakeService } from '../support/service';

const GIB = 1_073_741_824;
const usageOk = { allowed: true, reason: null, devices: [], usedTodayBytes: 412_000_000, capTodayBytes: 3 * GIB };
const device = { deviceId: 'dev1', address: '10.0.0.2/32', server: { endpoint: 'x' } };

const rivals: PlayGame = {
  id: 'rivals',
  name: 'Marvel Rivals',
  method: 'tunnel',
  enabled: true,
  processes: ['Rivals.exe'],
  detect: { id: 'rivals', installed: true, running: false, exe: 'C:\\g\\Rivals.exe', source: 'steam', launchUrl: 'steam://run/1' },
};
const finals: PlayGame = { ...rivals, id: 'finals', name: 'THE FINALS', processes: ['Discovery.exe'], detect: null };
const cod: PlayGame = { id: 'cod', name: 'Call of Duty', method: 'dns', enabled: true, processes: [], detect: null };
const apex: PlayGame = { ...cod, id: 'apex', name: 'Apex Legends' };

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.has(k) ? this.items.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.items.set(k, v);
  }
}

function fakeDns(on = false) {
  const dns = {
    on,
    failure: null as string | null,
    connectAnswer: true as boolean | string,
    connect: vi.fn(async () => {
      if (typeof dns.connectAnswer === 'string') {
        dns.failure = dns.connectAnswer;
        return false;
      }
      dns.on = dns.connectAnswer;
      return dns.connectAnswer;
    }),
    disconnect: vi.fn(async () => {
      dns.on = false;
    }),
  };
  const control: DnsControl = {
    isOn: () => dns.on,
    connect: dns.connect,
    disconnect: dns.disconnect,
    lastFailure: () => dns.failure,
  };
  return { dns, control };
}

function setup(opts: { overview?: Overview | null; dnsOn?: boolean; storage?: MemoryStorage } = {}) {
  const service = fakeService({
    'GET /panel/tunnel': { status: 200, data: usageOk },
    'POST /panel/tunnel/devices': { status: 200, data: device },
    'POST /panel/tunnel/session': { status: 204, data: null },
  });
  const fake = service.fake;
  fake.on('tunnel_available', () => true);
  fake.on('tunnel_key', () => 'PUBKEY=');
  fake.on('device_name', () => 'DESKTOP-1');
  fake.on('tunnel_status', () => ({ state: 'off' }));
  fake.on('tunnel_start', () => ({ state: 'connecting' }));
  fake.on('tunnel_stop', () => ({ state: 'stopped', stopReason: 'user' }));
  fake.on('game_launch', () => null);
  const { dns, control } = fakeDns(opts.dnsOn);
  const storage = opts.storage ?? new MemoryStorage();
  const overview = opts.overview === undefined ? sampleOverview() : opts.overview;
  const controller = new PlayController({ getOverview: () => overview, dns: control, storage });
  const stop = controller.start();
  const commands = () => fake.calls.filter((c) => c.name !== 'api_request').map((c) => c.name);
  const api = () =>
    fake.calls.filter((c) => c.name === 'api_request').map((c) => `${c.args?.method} ${c.args?.path}`);
  const tunnel = (status: unknown) => fake.emit('talvo://tunnel', status);
  return { ...service, fake, dns, storage, controller, stop, commands, api, tunnel, snap: () => controller.getSnapshot() };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

/** The phases a controller walks through, each once in the order they came. */
function trackPhases(controller: PlayController): unknown[] {
  const phases: unknown[] = [];
  controller.subscribe(() => {
    const p = controller.getSnapshot().phase;
    if (p && phases[phases.length - 1] !== p) phases.push(p);
  });
  return phases;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('problemCard', () => {
  it.each([
    ['no_subscription', 'warn', 'no_subscription', { label: ctaTexts.plans, action: 'plans' }],
    ['cap_reached', 'warn', 'cap_reached', { label: ctaTexts.ok, action: 'close' }],
    ['disabled', 'bad', 'disabled', { label: ctaTexts.support, action: 'support' }],
    ['coming_soon', 'info', 'coming_soon', undefined],
    ['not_ready', 'info', 'not_ready', undefined],
    ['uac_denied', 'warn', 'uac_denied', { label: ctaTexts.retry, action: 'retry' }],
    ['engine', 'bad', 'engine', { label: ctaTexts.support, action: 'support' }],
    ['wintun_missing', 'bad', 'engine', { label: ctaTexts.support, action: 'support' }],
    ['adapter', 'bad', 'adapter', { label: ctaTexts.retry, action: 'retry' }],
    ['busy', 'warn', 'busy', { label: ctaTexts.ok, action: 'close' }],
    ['key', 'bad', 'settings', { label: ctaTexts.retry, action: 'retry' }],
    ['config', 'bad', 'settings', { label: ctaTexts.retry, action: 'retry' }],
    ['bad_request', 'bad', 'settings', { label: ctaTexts.retry, action: 'retry' }],
    ['dns_block', 'bad', 'settings', { label: ctaTexts.retry, action: 'retry' }],
    ['timeout', 'warn', 'timeout', { label: ctaTexts.retry, action: 'retry' }],
    ['tunnel_unavailable', 'warn', 'tunnel_unavailable', { label: ctaTexts.retry, action: 'retry' }],
    ['network', 'warn', 'network', { label: ctaTexts.retry, action: 'retry' }],
    ['unauthorized', 'bad', 'unauthorized', undefined],
    ['dns_failed', 'bad', 'dns_failed', { label: ctaTexts.retry, action: 'retry' }],
    ['launch_failed', 'info', 'launch_failed', undefined],
  ] as const)('%s', (code, tone, texts, cta) => {
    const card = problemCard(code, 'Game X');
    expect(card.code).toBe(code);
    expect(card.tone).toBe(tone);
    expect(card.title).toBe(cardTexts[texts][0]);
    expect(card.cta).toEqual(cta);
  });

  it.each(['no_processes', 'failed:3', 'routes', 'constructor', '__proto__', 'some text: with cause'])(
    'an unknown word %s gets the default card',
    (code) => {
      expect(problemCard(code)).toEqual({
        code: 'default',
        tone: 'bad',
        title: cardTexts.default[0],
        text: cardTexts.default[1],
        cta: { label: ctaTexts.retry, action: 'retry' },
      });
    },
  );

  it('names the game, "بازی" by default', () => {
    expect(problemCard('coming_soon', 'Marvel Rivals').text).toBe(cardTexts.coming_soon[1].replace('{game}', 'Marvel Rivals'));
    expect(problemCard('launch_failed').text).toBe(cardTexts.launch_failed[1].replace('{game}', 'بازی'));
  });

  it('the cap text carries the daily cap in brackets only when there is one', () => {
    const withCap = problemCard('cap_reached', 'x', { allowed: false, reason: 'cap_reached', capTodayBytes: 3 * GIB });
    expect(withCap.text).toBe(cardTexts.cap_reached[1].replace('{cap}', ' (\u20663.0 GB\u2069)'));
    expect(withCap.text).toContain(' (' + formatBytes(3 * GIB) + ') پر شده');
    for (const usage of [{ allowed: false, reason: 'cap_reached', capTodayBytes: 0 }, null, undefined]) {
      expect(problemCard('cap_reached', 'x', usage).text).toBe(cardTexts.cap_reached[1].replace('{cap}', ''));
    }
  });

  it('problemFromApiError by status, then by the code', () => {
    expect(problemFromApiError(new ApiError(404, 'not_found')).code).toBe('not_ready');
    expect(problemFromApiError(new ApiError(503, 'x')).code).toBe('tunnel_unavailable');
    expect(problemFromApiError(new ApiError(401, 'unauthorized')).code).toBe('unauthorized');
    expect(problemFromApiError(new ApiError(0, 'network')).code).toBe('network');
    expect(problemFromApiError(new ApiError(402, 'no_subscription')).code).toBe('no_subscription');
    expect(problemFromApiError(new ApiError(500, 'weird')).code).toBe('default');
    expect(problemFromApiError(new Error('boom')).code).toBe('default');
    expect(problemFromApiError('uac_denied').code).toBe('default');
  });
});

describe('the tunnel road', () => {
  it('walks checking, device, uac and launching, sends the session, reports the start and launches by link', async () => {
    const t = setup();
    const phases = trackPhases(t.controller);
    const result = t.controller.play(rivals);
    expect(t.snap().pending).toBe('rivals');
    expect(await result).toBe(true);
    expect(phases).toEqual(['checking', 'device', 'uac', 'launching']);
    expect(t.snap()).toMatchObject({ pending: null, phase: null, problem: null, usage: usageOk });

    const start = t.fake.calls.find((c) => c.name === 'tunnel_start')!;
    expect(start.args).toEqual({
      session: {
        device,
        game: { id: 'rivals', name: 'Marvel Rivals', processes: ['Rivals.exe'] },
        exitGraceSec: 45,
        waitForGameSec: 900,
      },
    });
    expect(t.sent('POST /panel/tunnel/devices')[0].args?.body).toEqual({
      publicKey: 'PUBKEY=',
      name: 'DESKTOP-1',
      platform: 'windows',
    });
    expect(t.sent('POST /panel/tunnel/session')[0].args?.body).toEqual({ gameId: 'rivals', action: 'start' });
    expect(t.fake.calls.find((c) => c.name === 'game_launch')!.args).toEqual({ url: 'steam://run/1', exe: null });
  });

  it('launches the executable when there is no link, and nothing when there is neither', async () => {
    const t = setup();
    const byExe = { ...rivals, detect: { ...rivals.detect!, launchUrl: null } };
    expect(await t.controller.play(byExe)).toBe(true);
    expect(t.fake.calls.find((c) => c.name === 'game_launch')!.args).toEqual({ url: null, exe: 'C:\\g\\Rivals.exe' });

    const t2 = setup();
    expect(await t2.controller.play(finals)).toBe(true);
    expect(t2.commands()).not.toContain('game_launch');
  });

  it('launch false turns the route on without opening the game', async () => {
    const t = setup();
    expect(await t.controller.play(rivals, { launch: false })).toBe(true);
    expect(t.commands()).toContain('tunnel_start');
    expect(t.commands()).not.toContain('game_launch');
  });

  it('a failed launch keeps the route, shows launch_failed and answers false', async () => {
    const t = setup();
    t.fake.on('game_launch', () => {
      throw 'launch_failed';
    });
    expect(await t.controller.play(rivals)).toBe(false);
    expect(t.snap().problem).toMatchObject({ code: 'launch_failed', text: cardTexts.launch_failed[1].replace('{game}', 'Marvel Rivals') });
    expect(t.commands()).not.toContain('tunnel_stop');
  });

  it('tunnel_available false (or failing) gives the engine card before any service call', async () => {
    for (const answer of [() => false, () => Promise.reject('failed')]) {
      const t = setup();
      t.fake.on('tunnel_available', answer);
      expect(await t.controller.play(rivals)).toBe(false);
      expect(t.snap().problem?.code).toBe('engine');
      expect(t.api()).toEqual([]);
      t.stop();
    }
  });

  it('a game without process names is coming soon, with no command', async () => {
    const t = setup();
    await flush();
    t.fake.calls.length = 0;
    expect(await t.controller.play({ ...rivals, processes: [] })).toBe(false);
    expect(t.snap().problem?.code).toBe('coming_soon');
    expect(t.fake.calls).toEqual([]);
  });

  it.each([
    ['cap_reached', { allowed: false, reason: 'cap_reached', capTodayBytes: 3 * GIB }, 'cap_reached'],
    ['disabled', { allowed: false, reason: 'disabled', capTodayBytes: 0 }, 'disabled'],
    ['no_subscription', { allowed: false, reason: 'no_subscription' }, 'no_subscription'],
    ['an unknown reason', { allowed: false, reason: 'later' }, 'default'],
    ['no reason', { allowed: false, reason: null }, 'default'],
  ])('usage refused for %s gives its card and sends nothing more', async (_label, usage, code) => {
    const t = setup();
    t.route('GET /panel/tunnel', { status: 200, data: usage });
    expect(await t.controller.play(rivals)).toBe(false);
    expect(t.snap().problem?.code).toBe(code);
    expect(t.snap().usage).toEqual(usage);
    expect(t.api()).toEqual(['GET /panel/tunnel']);
    expect(t.commands()).not.toContain('tunnel_key');
  });

  it('the cap card carries the figure from the refusal', async () => {
    const t = setup();
    t.route('GET /panel/tunnel', { status: 200, data: { allowed: false, reason: 'cap_reached', capTodayBytes: 3 * GIB } });
    await t.controller.play(rivals);
    expect(t.snap().problem?.text).toContain('(\u20663.0 GB\u2069)');
  });

  it.each([
    ['the usage check fails with 503', 'GET /panel/tunnel', { status: 503, data: null }, 'tunnel_unavailable'],
    ['the usage check gets no answer', 'GET /panel/tunnel', { status: 0, data: { error: 'network' } }, 'network'],
    ['the usage route is missing', 'GET /panel/tunnel', { status: 404, data: { error: 'not_found' } }, 'not_ready'],
    ['the device is refused for want of a plan', 'POST /panel/tunnel/devices', { status: 402, data: { error: 'no_subscription' } }, 'no_subscription'],
    ['the session has ended', 'POST /panel/tunnel/devices', { status: 401, data: { error: 'unauthorized' } }, 'unauthorized'],
  ])('%s', async (_label, route, reply, code) => {
    const t = setup();
    t.route(route, reply);
    expect(await t.controller.play(rivals)).toBe(false);
    expect(t.snap().problem?.code).toBe(code);
    expect(t.commands()).not.toContain('tunnel_start');
  });

  it.each([
    ['key', 'tunnel_key', 'key'],
    ['a text from the key verb', 'tunnel_key', 'default'],
    ['uac_denied', 'tunnel_start', 'uac_denied'],
    ['timeout', 'tunnel_start', 'timeout'],
    ['busy', 'tunnel_start', 'busy'],
    ['wintun_missing', 'tunnel_start', 'wintun_missing'],
    ['adapter', 'tunnel_start', 'adapter'],
    ['bad_request', 'tunnel_start', 'bad_request'],
    ['failed:1', 'tunnel_start', 'default'],
  ])('the command failing with %s shows its card', async (word, command, code) => {
    const t = setup();
    t.fake.on(command, () => {
      throw word;
    });
    expect(await t.controller.play(rivals)).toBe(false);
    expect(t.snap().problem?.code).toBe(code);
    expect(t.sent('POST /panel/tunnel/session')).toEqual([]);
    expect(t.snap()).toMatchObject({ pending: null, phase: null });
  });

  it('a device name that cannot be read becomes "Windows PC"', async () => {
    const t = setup();
    t.fake.on('device_name', () => {
      throw new Error('no name');
    });
    expect(await t.controller.play(rivals)).toBe(true);
    expect(t.sent('POST /panel/tunnel/devices')[0].args?.body).toMatchObject({ name: 'Windows PC' });
  });

  it('the same game with its tunnel up is only launched', async () => {
    const t = setup();
    t.tunnel({ state: 'connected', gameId: 'rivals', gameName: 'Marvel Rivals' });
    await flush();
    t.fake.calls.length = 0;
    expect(await t.controller.play(rivals)).toBe(true);
    expect(t.fake.calls.map((c) => c.name)).toEqual(['game_launch']);
  });

  it('another tunnel game stops the running tunnel first, and that stop is reported with the old id', async () => {
    const t = setup();
    t.tunnel({ state: 'connected', gameId: 'finals', gameName: 'THE FINALS' });
    await flush();
    t.fake.on('tunnel_stop', () => {
      t.tunnel({ state: 'stopped', stopReason: 'user', gameId: 'finals' });
      return { state: 'stopped' };
    });
    const phases = trackPhases(t.controller);
    expect(await t.controller.play(rivals, { launch: false })).toBe(true);
    expect(phases).toEqual(['stopping', 'checking', 'device', 'uac']);
    expect(t.commands().indexOf('tunnel_stop')).toBeLessThan(t.commands().indexOf('tunnel_start'));
    expect(t.sent('POST /panel/tunnel/session').map((c) => c.args?.body)).toEqual([
      { gameId: 'finals', action: 'stop' },
      { gameId: 'rivals', action: 'start' },
    ]);
    expect(t.snap().ended).toBeNull();
  });
});

describe('the DNS road', () => {
  it('needs an active subscription: without one its card, and nothing is sent', async () => {
    for (const overview of [sampleOverview({ sub: { active: false } }), null]) {
      const t = setup({ overview });
      await flush();
      t.fake.calls.length = 0;
      expect(await t.controller.play(cod)).toBe(false);
      expect(t.snap().problem?.code).toBe('no_subscription');
      expect(t.fake.calls).toEqual([]);
      expect(t.dns.connect).not.toHaveBeenCalled();
    }
  });

  it('turns DNS mode on, remembers the game and names the session after it', async () => {
    const storage = new MemoryStorage();
    const t = setup({ storage });
    const phases = trackPhases(t.controller);
    expect(await t.controller.play(cod)).toBe(true);
    expect(phases).toEqual(['uac']);
    expect(t.dns.connect).toHaveBeenCalledTimes(1);
    expect(JSON.parse(storage.getItem(DNS_GAME_KEY)!)).toEqual({ id: 'cod', name: 'Call of Duty' });
    expect(activeSession(t.snap().tunnel, true, t.snap().dnsGame)).toEqual({ mode: 'dns', gameId: 'cod', gameName: 'Call of Duty' });
  });

  it('a second DNS game while the mode is on is only remembered and launched', async () => {
    const t = setup({ dnsOn: true });
    const launchable = { ...apex, detect: { id: 'apex', installed: true, running: false, exe: null, source: 'epic', launchUrl: 'com.epic://apex' } };
    expect(await t.controller.play(launchable)).toBe(true);
    expect(t.dns.connect).not.toHaveBeenCalled();
    expect(t.commands()).toEqual(['tunnel_status', 'game_launch']);
    expect(t.snap().dnsGame).toEqual({ id: 'apex', name: 'Apex Legends' });
  });

  it('stops a tunnel in use first', async () => {
    const t = setup();
    t.tunnel({ state: 'waiting', gameId: 'rivals' });
    await flush();
    expect(await t.controller.play(cod)).toBe(true);
    expect(t.commands()).toContain('tunnel_stop');
    expect(t.dns.connect).toHaveBeenCalled();
  });

  it.each([
    ['uac_denied', 'uac_denied'],
    ['invalid_server', 'default'],
    ['failed:1', 'default'],
  ])('connect failing with %s shows the %s card', async (word, code) => {
    const t = setup();
    t.dns.connectAnswer = word;
    expect(await t.controller.play(cod)).toBe(false);
    expect(t.snap().problem?.code).toBe(code);
    expect(t.snap().dnsGame).toBeNull();
  });

  it('a connect that leaves the mode off shows dns_failed', async () => {
    const t = setup();
    t.dns.connectAnswer = false;
    expect(await t.controller.play(cod)).toBe(false);
    expect(t.snap().problem?.code).toBe('dns_failed');
  });

  it('a storage that refuses the write still plays', async () => {
    const storage = new MemoryStorage();
    storage.failWrites = true;
    const t = setup({ storage });
    expect(await t.controller.play(cod)).toBe(true);
    expect(t.snap().dnsGame).toEqual({ id: 'cod', name: 'Call of Duty' });
  });

  it.each([
    ['nothing stored', null, null],
    ['not JSON', '{oops', null],
    ['another shape', '{"name":{}}', null],
    ['a list', '[1,2]', null],
    ['a good record', '{"id":"cod","name":"Call of Duty","x":1}', { id: 'cod', name: 'Call of Duty' }],
  ])('the remembered game with %s', (_label, text, game) => {
    const storage = new MemoryStorage();
    if (text !== null) storage.items.set(DNS_GAME_KEY, text);
    const t = setup({ storage });
    expect(t.snap().dnsGame).toEqual(game);
    expect(activeSession(null, true, t.snap().dnsGame)?.gameName).toBe(game?.name ?? DNS_SESSION_NAME);
  });
});

describe('busy and refusals', () => {
  it('a second play in the same tick answers false and keeps the first one going', async () => {
    const t = setup();
    const first = t.controller.play(rivals);
    const second = t.controller.play(finals);
    expect(await second).toBe(false);
    expect(t.snap().pending).toBe('rivals');
    expect(await first).toBe(true);
    expect(t.fake.calls.filter((c) => c.name === 'tunnel_start')).toHaveLength(1);
  });

  it("a play refused while busy does not clear the running play's card", async () => {
    const t = setup();
    t.fake.on('tunnel_start', () => {
      throw 'timeout';
    });
    let release!: () => void;
    t.fake.on('game_launch', () => new Promise<void>((r) => (release = r)));
    await t.controller.play(rivals);
    expect(t.snap().problem?.code).toBe('timeout');
    // a stop while a play runs is refused too
    t.fake.on('tunnel_start', () => null);
    const running = t.controller.play(rivals);
    await flush();
    await t.controller.stop();
    expect(await t.controller.play(finals)).toBe(false);
    release();
    expect(await running).toBe(true);
    expect(t.commands().filter((c) => c === 'tunnel_stop')).toEqual([]);
  });

  it('a disabled game gives coming_soon without any command', async () => {
    const t = setup();
    await flush();
    t.fake.calls.length = 0;
    expect(await t.controller.play({ ...rivals, enabled: false })).toBe(false);
    expect(await t.controller.play({ ...cod, enabled: false })).toBe(false);
    expect(t.snap().problem?.code).toBe('coming_soon');
    expect(t.fake.calls).toEqual([]);
  });

  it('play clears the last card and notice; clearProblem and clearEnded clear them', async () => {
    const t = setup();
    await t.controller.play({ ...rivals, enabled: false });
    t.tunnel({ state: 'connected', gameId: 'x' });
    t.tunnel({ state: 'stopped', stopReason: 'game_exited', gameId: 'x' });
    expect(t.snap().ended).toBe(endedTexts.game_exited);
    t.controller.clearProblem();
    t.controller.clearEnded();
    expect(t.snap()).toMatchObject({ problem: null, ended: null });
    t.tunnel({ state: 'connected', gameId: 'x' });
    t.tunnel({ state: 'stopped', stopReason: 'parent_exited', gameId: 'x' });
    await t.controller.play({ ...cod, enabled: false });
    expect(t.snap().ended).toBeNull();
  });
});

describe('stop', () => {
  it('stops the tunnel when one is in use, else turns DNS mode off', async () => {
    const t = setup({ dnsOn: true });
    t.tunnel({ state: 'starting' });
    await t.controller.stop();
    expect(t.commands()).toContain('tunnel_stop');
    expect(t.dns.disconnect).not.toHaveBeenCalled();
    t.tunnel({ state: 'off' });
    const phases: unknown[] = [];
    t.controller.subscribe(() => phases.push(t.snap().phase));
    await t.controller.stop();
    expect(t.dns.disconnect).toHaveBeenCalledTimes(1);
    expect(phases).toEqual(['stopping', null]);
    expect(t.snap().pending).toBeNull();
  });

  it('a failing tunnel_stop is ignored', async () => {
    const t = setup();
    t.tunnel({ state: 'connected' });
    t.fake.on('tunnel_stop', () => {
      throw 'pipe';
    });
    await t.controller.stop();
    expect(t.snap()).toMatchObject({ phase: null, problem: null });
  });
});

describe('following the tunnel', () => {
  it.each([
    ['the game exited', { state: 'stopped', stopReason: 'game_exited', gameId: 'rivals' }, endedTexts.game_exited, ['rivals']],
    ['the game never started', { state: 'stopped', stopReason: 'game_not_started', gameId: 'rivals' }, endedTexts.game_not_started, ['rivals']],
    ['the user stopped it', { state: 'stopped', stopReason: 'user', gameId: 'rivals' }, null, ['rivals']],
    ['the service went away', { state: 'off', stopReason: 'gone' }, 'تونل قطع شد.', []],
    ['an unknown reason', { state: 'stopped', stopReason: 'constructor', gameId: 'test' }, 'تونل قطع شد.', ['test']],
    ['a failed start', { state: 'off', error: 'uac_denied' }, null, []],
    ['a null status', null, null, []],
    ['a status without state', { gameId: 'rivals', stopReason: 'game_exited' }, endedTexts.game_exited, ['rivals']],
  ])('%s', async (_label, final, notice, reported) => {
    const t = setup();
    t.tunnel({ state: 'starting', gameId: 'rivals' });
    t.tunnel(final);
    await flush();
    expect(t.snap().tunnel).toEqual(final);
    expect(t.snap().ended).toBe(notice);
    expect(t.sent('POST /panel/tunnel/session').map((c) => c.args?.body)).toEqual(
      reported.map((gameId) => ({ gameId, action: 'stop' })),
    );
  });

  it('reports and explains an end once, and nothing without a session in use before it', async () => {
    const t = setup();
    t.tunnel({ state: 'stopped', stopReason: 'game_exited', gameId: 'a' });
    expect(t.snap().ended).toBeNull();
    t.tunnel({ state: 'connected', gameId: 'a' });
    t.tunnel({ state: 'connected', gameId: 'a' });
    t.tunnel({ state: 'stopped', stopReason: 'game_exited', gameId: 'a' });
    t.controller.clearEnded();
    t.tunnel({ state: 'stopped', stopReason: 'game_exited', gameId: 'a' });
    t.tunnel({ state: 'off' });
    await flush();
    expect(t.snap().ended).toBeNull();
    expect(t.sent('POST /panel/tunnel/session')).toHaveLength(1);
  });

  it('the start answer and the usage series: live states only, keyed on the state word', async () => {
    const t = setup();
    const usageCalls = () => t.sent('GET /panel/tunnel').length;
    t.tunnel({ state: 'starting' });
    await flush();
    expect(usageCalls()).toBe(0);
    t.tunnel({ state: 'waiting' });
    await flush();
    expect(usageCalls()).toBe(1);
    expect(t.snap().usage).toEqual(usageOk);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(usageCalls()).toBe(2);
    t.tunnel({ state: 'connecting' });
    await flush();
    expect(usageCalls()).toBe(3);
    t.tunnel({ state: 'connected', rxBytes: 1 });
    t.tunnel({ state: 'connected', rxBytes: 2 });
    t.tunnel({ state: 'connected', rxBytes: 3 });
    await flush();
    expect(usageCalls()).toBe(4);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(usageCalls()).toBe(4);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(usageCalls()).toBe(5);
    t.tunnel({ state: 'stopping' });
    await vi.advanceTimersByTimeAsync(180_000);
    expect(usageCalls()).toBe(5);
  });

  it('usage polls keep going while the page is hidden, fail silently, and end with the provider', async () => {
    const t = setup();
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    try {
      t.tunnel({ state: 'connected' });
      await flush();
      t.route('GET /panel/tunnel', { status: 500, data: { error: 'default' } });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(t.sent('GET /panel/tunnel')).toHaveLength(2);
      expect(t.snap().usage).toEqual(usageOk);
      t.stop();
      await vi.advanceTimersByTimeAsync(120_000);
      expect(t.sent('GET /panel/tunnel')).toHaveLength(2);
      expect(t.fake.listenerCount('talvo://tunnel')).toBe(0);
    } finally {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
    }
  });

  it('the first tunnel_status is stored, unless an event came first', async () => {
    const t = setup();
    t.fake.on('tunnel_status', () => new Promise((r) => setTimeout(() => r({ state: 'connected', gameId: 'old' }), 100)));
    const c = new PlayController({ getOverview: () => null, dns: fakeDns().control, storage: new MemoryStorage() });
    c.start();
    t.tunnel({ state: 'off' });
    await vi.advanceTimersByTimeAsync(200);
    expect(c.getSnapshot().tunnel).toEqual({ state: 'off' });

    const c2 = new PlayController({ getOverview: () => null, dns: fakeDns().control, storage: new MemoryStorage() });
    c2.start();
    await vi.advanceTimersByTimeAsync(200);
    expect(c2.getSnapshot().tunnel).toEqual({ state: 'connected', gameId: 'old' });
  });
});

describe('activeSession', () => {
  it.each([
    ['a live tunnel', { state: 'connected', gameId: 'rivals', gameName: 'Marvel Rivals' }, false, { mode: 'tunnel', gameId: 'rivals', gameName: 'Marvel Rivals' }],
    ['waiting counts as live', { state: 'waiting' }, false, { mode: 'tunnel', gameId: null, gameName: 'بازی' }],
    ['names of another type', { state: 'connecting', gameId: 7, gameName: {} }, false, { mode: 'tunnel', gameId: null, gameName: 'بازی' }],
    ['starting is not active', { state: 'starting', gameId: 'rivals' }, false, null],
    ['starting with DNS on is DNS', { state: 'starting' }, true, { mode: 'dns', gameId: null, gameName: DNS_SESSION_NAME }],
    ['null', null, false, null],
    ['no state', { gameId: 'x' }, false, null],
  ] as const)('%s', (_label, tunnel, dnsOn, expected) => {
    const a = activeSession(tunnel as never, dnsOn, null);
    if (expected === null) expect(a).toBeNull();
    else expect(a).toMatchObject(expected);
  });
});
