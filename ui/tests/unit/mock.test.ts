import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parseFlags } from '../../src/mock/flags';
import { mockApi } from '../../src/mock/mockApi';
import { mockInvoke } from '../../src/mock/mockInvoke';
import { resetMock } from '../../src/mock/state';
import type { MockFlag } from '../../src/mock/flags';
import { ADMIN_REPLY, CURRENT_IP, DNS_SERVER } from '../../src/mock/sample';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const start = (...flags: MockFlag[]) => resetMock(flags, Date.now());
const api = (method: string, path: string, body: unknown = null) => mockApi(method, path, body) as { status: number; data: any };

/** Runs a mock command through its delays. */
async function run(name: string, args?: Record<string, unknown>, ms = 250) {
  const p = mockInvoke(name, args);
  p.catch(() => undefined);
  await vi.advanceTimersByTimeAsync(ms);
  return p;
}

function events(name: string) {
  const seen: unknown[] = [];
  const l = (e: Event) => seen.push((e as CustomEvent).detail);
  window.addEventListener(name, l);
  return { seen, off: () => window.removeEventListener(name, l) };
}

describe('flags', () => {
  it('reads known flags from the mock parameter only', () => {
    expect([...parseFlags('?mock=guest,%20admin,bogus,constructor')]).toEqual(['guest', 'admin']);
    expect(parseFlags('?other=guest').size).toBe(0);
  });
});

describe('the account at start', () => {
  it.each([
    ['no flags', [] as MockFlag[], { role: 'user', dns: false, vpns: [], registration: 'ok' }],
    ['admin', ['admin'] as MockFlag[], { role: 'admin', dns: false, vpns: [], registration: 'ok' }],
    ['on', ['on'] as MockFlag[], { role: 'user', dns: true, vpns: [], registration: 'ok' }],
    ['vpn', ['vpn'] as MockFlag[], { role: 'user', dns: false, vpns: ['AmneziaVPN'], registration: 'ok' }],
    ['nosub', ['nosub'] as MockFlag[], { role: 'user', dns: false, vpns: [], registration: 'no_plan' }],
    ['guest', ['guest'] as MockFlag[], { role: null, dns: false, vpns: [], registration: 'login' }],
  ])('%s', async (_label, flags, want) => {
    start(...flags);
    const o = api('GET', '/panel/overview');
    expect(want.role === null ? o.status : o.data.user.role).toBe(want.role ?? 401);
    const dns = (await run('dns_status')) as { active: boolean; server: string | null; zones: number; verified: boolean | null };
    expect(dns.active).toBe(want.dns);
    if (want.dns) expect(dns).toMatchObject({ server: DNS_SERVER, zones: 26, verified: true });
    expect(await run('other_vpns')).toEqual(want.vpns);
    expect(await run('get_autostart')).toBe(true);
    expect(await run('tunnel_status')).toEqual({ state: 'off' });
    const e = events('talvo://register');
    const reg = (await run('register_ip')) as { result: string; at: number; reason: null };
    e.off();
    expect(reg).toEqual({ result: want.registration, at: expect.any(Number), reason: null });
    expect(e.seen).toEqual([reg]);
  });

  it('set_autostart takes its argument as a boolean', async () => {
    start();
    await run('set_autostart', { on: false });
    expect(await run('get_autostart')).toBe(false);
    await run('set_autostart', { on: 1 });
    expect(await run('get_autostart')).toBe(true);
  });

  it('a tunnel start without DNS mode leaves DNS alone and carries no dnsModeStopped', async () => {
    start('tunnelon');
    const d = events('talvo://dns');
    const reply = await run('tunnel_start', { session: { game: { id: 'finals', name: 'THE FINALS' } } }, 250 + 2600);
    d.off();
    expect(reply).not.toHaveProperty('dnsModeStopped');
    expect(d.seen).toEqual([]);
    await run('tunnel_stop');
  });
});

describe('sign-in routes', () => {
  it.each([
    [' 09351234567 ', 200],
    ['0935123456', 400],
    ['۰۹۳۵۱۲۳۴۵۶۷', 400],
  ])('start with %s answers %d', (phone, status) => {
    start('guest');
    const r = api('POST', '/auth/phone/start', { phone });
    expect(r.status).toBe(status);
    if (status === 200) expect(r.data).toEqual({ ok: true, ttl: 120, resendIn: 60, test: true });
    else expect(r.data).toEqual({ error: 'invalid_phone' });
  });

  it('a wrong code answers otp_wrong with 4 left and keeps the user signed out', () => {
    start('guest');
    expect(api('POST', '/auth/phone/verify', { phone: '09351234567', code: '1111' })).toEqual({
      status: 400,
      data: { error: 'otp_wrong', left: 4 },
    });
    expect(api('GET', '/panel/overview').status).toBe(401);
  });

  it('a new number signs up without a subscription, and the trial then starts for 3 days', () => {
    start('guest');
    const r = api('POST', '/auth/phone/verify', { phone: '09351234567', code: '7846', name: 'Sara' });
    expect(r.status).toBe(200);
    expect(r.data).toMatchObject({ isNew: true, name: 'Sara', role: 'user', phone: '09351234567' });
    let o = api('GET', '/panel/overview').data;
    expect(o.sub.active).toBe(false);
    expect(o.trial.available).toBe(true);
    expect(o.ips).toEqual([]);
    expect(api('POST', '/panel/trial').status).toBe(200);
    o = api('GET', '/panel/overview').data;
    expect(o.sub).toMatchObject({ active: true, kind: 'trial', endsAt: new Date(NOW + 3 * 86_400_000).toISOString() });
    expect(o.dns).not.toBeNull();
    expect(api('POST', '/panel/trial')).toEqual({ status: 409, data: { error: 'trial_used' } });
  });

  it('a 0912 number is the known user; logout signs out', () => {
    start('guest');
    const r = api('POST', '/auth/phone/verify', { phone: '09121234567', code: '7846' });
    expect(r.data.isNew).toBe(false);
    expect(api('GET', '/panel/overview').data.sub.active).toBe(true);
    expect(api('POST', '/auth/logout')).toEqual({ status: 200, data: { ok: true } });
    expect(api('GET', '/panel/overview')).toEqual({ status: 401, data: { error: 'unauthorized' } });
  });

  it('a trial ends with its end time', () => {
    start();
    expect(api('GET', '/panel/overview').data.sub.active).toBe(true);
    vi.setSystemTime(NOW + 5 * 86_400_000 + 1);
    const o = api('GET', '/panel/overview').data;
    expect(o.sub.active).toBe(false);
    expect(o.dns).toBeNull();
  });

  it.each(['/plans', '/games', '/zones'])('%s answers while signed out', (path) => {
    start('guest');
    expect(api('GET', path).status).not.toBe(401);
  });

  it('a signed-in account starts with the sample state', () => {
    start();
    const o = api('GET', '/panel/overview').data;
    expect(o).toMatchObject({ maxIps: 3, currentIp: CURRENT_IP, registered: true, pendingOrder: null });
    expect(o.ips).toEqual([{ ip: CURRENT_IP, addedAt: new Date(NOW - 3 * 3_600_000).toISOString() }]);
    expect(o.trial).toEqual({ enabled: true, days: 3, available: false });
  });
});

describe('orders', () => {
  it('a new order, a second buy, a discount, a proof and the approval', async () => {
    start('nosub');
    const order = api('POST', '/orders', { plan: 'quarterly' }).data;
    expect(order).toMatchObject({ number: 1001, amount: 293_037, rial: 2_930_370, status: 'awaiting_payment', auto: true });
    expect(api('POST', '/orders', { plan: 'monthly' })).toEqual({ status: 409, data: { error: 'order_pending' } });
    expect(api('POST', '/orders', { plan: 'constructor' }).data.error).toBe('invalid_plan');
    expect(api('POST', `/orders/${order.id}/discount`, { code: 'nope' }).data.error).toBe('discount_invalid');
    const discounted = api('POST', `/orders/${encodeURIComponent(order.id)}/discount`, { code: ' rrovw03 ' }).data;
    expect(discounted).toMatchObject({ discountAmount: 29_300, amount: 263_737, rial: 2_637_370, discountCode: 'RROVW03' });
    expect(api('POST', `/orders/${order.id}/proof`, { trackingCode: '  ' })).toEqual({ status: 400, data: { error: 'proof_required' } });
    expect(api('POST', `/orders/${order.id}/proof`, { trackingCode: ' 123 ' }).data).toMatchObject({ status: 'pending', trackingCode: '123' });
    expect(api('GET', '/panel/overview').data.pendingOrder).toMatchObject({ _id: order.id, number: 1001, status: 'pending' });
    await vi.advanceTimersByTimeAsync(9000);
    const o = api('GET', '/panel/overview').data;
    expect(o.sub).toMatchObject({ active: true, kind: 'paid', plan: 'quarterly', endsAt: new Date(NOW + 9000 + 90 * 86_400_000).toISOString() });
    expect(o.pendingOrder).toBeNull();
    expect(api('GET', '/support/messages').data.messages.map((m: { text: string }) => m.text)).toEqual(['payment_approved']);
    expect(api('POST', '/orders/nope/cancel')).toEqual({ status: 404, data: { error: 'not_found' } });
  });

  it('an invoice at start, cancelled, leaves the list', () => {
    start('invoice');
    const current = api('GET', '/orders/current').data.order;
    expect(current).toMatchObject({ plan: 'quarterly', status: 'awaiting_payment' });
    expect(api('POST', `/orders/${current.id}/cancel`).data.status).toBe('cancelled');
    expect(api('GET', '/orders/current').data).toEqual({ order: null });
    expect(api('GET', '/orders').data).toEqual([]);
  });
});

describe('addresses and support', () => {
  it('registration keeps the last 3 addresses; delete decodes the address', () => {
    const state = start();
    state.ips = ['192.0.2.1', '192.0.2.2', '192.0.2.3'].map((ip) => ({ ip, addedAt: new Date(NOW).toISOString() }));
    expect(api('POST', '/panel/ips').status).toBe(200);
    expect(state.ips.map((a) => a.ip)).toEqual(['192.0.2.2', '192.0.2.3', CURRENT_IP]);
    api('DELETE', `/panel/ips/${encodeURIComponent('192.0.2.2')}`);
    expect(state.ips.map((a) => a.ip)).toEqual(['192.0.2.3', CURRENT_IP]);
    expect(api('DELETE', '/panel/ips/%E0%A4%A').status).toBe(404);
  });

  it('a message gets the staff reply 3.5 s later; a blank one is refused', async () => {
    start();
    expect(api('POST', '/support/messages', { text: '  ' })).toEqual({ status: 400, data: { error: 'invalid_text' } });
    api('POST', '/support/messages', { text: 'hi' });
    await vi.advanceTimersByTimeAsync(3500);
    const messages = api('GET', '/support/messages').data.messages;
    expect(messages.map((m: { from: string; text: string }) => [m.from, m.text])).toEqual([
      ['user', 'hi'],
      ['admin', ADMIN_REPLY],
    ]);
  });
});

describe('tunnel and catalogue routes', () => {
  it.each([
    ['an active subscription', [] as MockFlag[], true, 200],
    ['none', ['nosub'] as MockFlag[], false, 402],
  ])('with %s', (_label, flags, allowed, devices) => {
    start(...flags);
    expect(api('GET', '/panel/tunnel').data).toMatchObject({
      allowed,
      reason: allowed ? null : 'no_subscription',
      usedTodayBytes: 412_000_000,
      capTodayBytes: 3_221_225_472,
    });
    const r = api('POST', '/panel/tunnel/devices', { publicKey: 'k', name: 'n', platform: 'windows' });
    expect(r.status).toBe(devices);
    if (devices === 200) expect(r.data).toMatchObject({ deviceId: 'dev1', server: { mtu: 1280 } });
    expect(api('POST', '/panel/tunnel/session', { gameId: 'rivals', action: 'start' })).toEqual({ status: 204, data: null });
  });

  it('the catalogue has its 13 entries and the tunnel games follow tunnelon', () => {
    start();
    const off = api('GET', '/games').data as { id: string; enabled?: boolean }[];
    expect(off.map((g) => g.id)).toEqual(['codm', 'cod', 'fc26', 'apex', 'fortnite', 'valorant', 'lol', 'r6', 'bf6', 'ow2', 'rocketleague', 'rivals', 'finals']);
    expect(off.filter((g) => g.enabled === false).map((g) => g.id)).toEqual(['rivals', 'finals']);
    start('tunnelon');
    expect((api('GET', '/games').data as { enabled?: boolean }[]).every((g) => g.enabled !== false)).toBe(true);
  });

  it('games_detect finds the two tunnel games installed from steam', async () => {
    start();
    const games = ['rivals', 'finals', 'cod'].map((id) => ({ id, name: id, processes: [`${id}.exe`] }));
    const found = (await run('games_detect', { games })) as { id: string; installed: boolean; source: string | null; exe: string | null }[];
    expect(found.map((g) => [g.id, g.installed, g.source, g.exe !== null])).toEqual([
      ['rivals', true, 'steam', true],
      ['finals', true, 'steam', false],
      ['cod', false, null, false],
    ]);
  });
});

describe('commands', () => {
  it('every command waits 250 ms first', async () => {
    start();
    let done = false;
    void mockInvoke('app_version').then(() => (done = true));
    await vi.advanceTimersByTimeAsync(249);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it('an unknown command fails with its name', async () => {
    start();
    await expect(run('close_window')).rejects.toThrow('mock: unknown command close_window');
  });

  it('set_mini emits talvo://mini with a boolean', async () => {
    start();
    const e = events('talvo://mini');
    await run('set_mini', { mini: true });
    await run('set_mini', { mini: 0 });
    e.off();
    expect(e.seen).toEqual([true, false]);
  });

  it('open_external opens only web addresses, without an opener, refusing what the host refuses', async () => {
    start();
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await run('open_external', { url: 'https://talvo.example/fa/faq' });
    await run('open_external', { url: 'http://' });
    for (const url of ['javascript:alert(1)', 'HTTPS://talvo.example/', 'Http://talvo.example/', 'mailto:a@talvo.example', '/fa/faq', '']) {
      await expect(run('open_external', { url })).rejects.toBe('bad_url');
    }
    expect(open.mock.calls).toEqual([
      ['https://talvo.example/fa/faq', '_blank', 'noopener,noreferrer'],
      ['http://', '_blank', 'noopener,noreferrer'],
    ]);
    open.mockRestore();
  });

  it.each([
    ['C:\\a\\r.JPG', 200],
    ['/home/u/r.webp', 200],
    ['/home/u/r.gif', 0],
  ])('api_upload of %s', async (filePath, status) => {
    const state = start();
    state.orders.length = 0;
    const order = api('POST', '/orders', { plan: 'monthly' }).data;
    const r = (await run('api_upload', { path: `/orders/${order.id}/proof`, field: 'receipt', filePath, fields: {} })) as { status: number; data: any };
    expect(r.status).toBe(status);
    if (status === 0) expect(r.data).toEqual({ error: 'invalid_receipt' });
    else expect(r.data.hasProof).toBe(true);
  });

  it('dns_connect refuses a bad server and otherwise registers and emits', async () => {
    start();
    await expect(run('dns_connect', { server: 'dns.example' }, 2450)).rejects.toBe('invalid_server');
    const e = events('talvo://dns');
    const status = await run('dns_connect', { server: '192.0.2.53' }, 2450);
    e.off();
    expect(status).toEqual({ active: true, server: '192.0.2.53', zones: 26, verified: true, lastError: null });
    expect(e.seen).toEqual([status]);
  });
});

describe('tunnel simulation', () => {
  const session = { game: { id: 'rivals', name: 'Rivals', processes: ['r.exe'] } };

  it('starting, connecting, then connected with the game running after 6 s; DNS mode is turned off', async () => {
    start('on', 'tunnelon');
    const e = events('talvo://tunnel');
    const d = events('talvo://dns');
    const reply = (await run('tunnel_start', { session }, 250 + 2600)) as Record<string, unknown>;
    expect(reply).toMatchObject({ state: 'connecting', gameId: 'rivals', dnsModeStopped: true, autoStopInSec: 900 });
    expect(d.seen).toEqual([{ active: false, server: null, zones: 0, verified: null, lastError: null }]);
    await vi.advanceTimersByTimeAsync(6000);
    const last = e.seen[e.seen.length - 1] as Record<string, unknown>;
    expect(last).toMatchObject({ state: 'connected', gameRunning: false, autoStopInSec: 900 });
    await vi.advanceTimersByTimeAsync(2000);
    const running = e.seen[e.seen.length - 1] as Record<string, unknown>;
    expect(running).toMatchObject({ state: 'connected', gameRunning: true, gameSeen: true });
    expect(running).not.toHaveProperty('autoStopInSec');
    expect(e.seen[0]).toEqual({ state: 'starting', gameId: 'rivals', gameName: 'Rivals' });
    const stopped = await run('tunnel_stop');
    expect(stopped).toMatchObject({ state: 'stopped', stopReason: 'user' });
    await vi.advanceTimersByTimeAsync(400);
    expect(e.seen[e.seen.length - 1]).toEqual({ state: 'off' });
    const count = e.seen.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(e.seen.length).toBe(count);
    e.off();
    d.off();
  });

  it('a start right after a stop is not turned off by the stop', async () => {
    start('tunnelon');
    await run('tunnel_start', { session }, 250 + 2600);
    const e = events('talvo://tunnel');
    const stop = mockInvoke('tunnel_stop');
    await vi.advanceTimersByTimeAsync(250);
    await stop;
    const again = mockInvoke('tunnel_start', { session });
    await vi.advanceTimersByTimeAsync(250 + 2600);
    await again;
    e.off();
    expect(e.seen.map((s) => (s as { state: string }).state)).toEqual(['stopped', 'starting', 'connecting']);
    expect(await run('tunnel_status')).toMatchObject({ state: 'connecting' });
    await run('tunnel_stop');
  });

  it('norun keeps the game from starting', async () => {
    start('norun');
    await run('tunnel_start', { session }, 250 + 2600);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(await run('tunnel_status')).toMatchObject({ state: 'connected', gameRunning: false, autoStopInSec: 900 });
    await run('tunnel_stop');
  });

  it('uacno fails with uac_denied and leaves the tunnel off', async () => {
    start('uacno');
    await expect(run('tunnel_start', { session }, 250 + 2600)).rejects.toBe('uac_denied');
    expect(await run('tunnel_status')).toEqual({ state: 'off', error: 'uac_denied' });
  });
});

describe('the sign-in gate', () => {
  it.each([
    ['GET', '/panel/overview', 401, 200],
    ['POST', '/panel/tunnel/devices', 401, 200],
    ['DELETE', `/panel/ips/${encodeURIComponent(CURRENT_IP)}`, 401, 200],
    ['DELETE', '/panel/ips/%E0%A4%A', 401, 404],
    ['POST', '/orders/o1/cancel', 401, 404],
    ['GET', '/support/read', 401, 200],
    ['GET', '/nowhere', 401, 404],
    ['PUT', '/panel/tunnel', 401, 404],
    ['GET', '/panel/ips/x', 401, 404],
    ['GET', '/plans?x=1', 200, 200],
    ['DELETE', '/zones', 404, 404],
    ['POST', '/auth/logout', 200, 200],
  ])('%s %s: %i signed out, %i signed in', (method, path, signedOut, signedIn) => {
    start('guest');
    expect(api(method, path).status).toBe(signedOut);
    start();
    expect(api(method, path).status).toBe(signedIn);
  });
});
