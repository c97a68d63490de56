import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../src/bridge/transport';
import { SessionStore } from '../../src/session/sessionStore';
import { sampleOverview } from '../support/fixtures';
import { FakeTransport } from '../support/fakeTransport';

type Reply = { status: number; data: unknown } | Promise<{ status: number; data: unknown }>;

const overview = (name = 'Ali') => sampleOverview({ user: { name, phone: '0912', role: 'user' } });

/** A fake service: each path answers from its queue (the last answer repeats). */
function service() {
  const queues = new Map<string, Reply[]>();
  const fake = new FakeTransport().on('api_request', (args) => {
    const key = `${args?.method} ${args?.path}`;
    const q = queues.get(key);
    if (!q || q.length === 0) return { status: 404, data: { error: 'not_found' } };
    const reply = q.length > 1 ? q.shift()! : q[0];
    // a fresh copy each time, as JSON from the host would be
    return reply instanceof Promise ? reply : structuredClone(reply);
  });
  setTransport(fake);
  const answer = (key: string, ...replies: Reply[]) => queues.set(key, replies);
  const sent = (key: string) => fake.calls.filter((c) => `${c.args?.method} ${c.args?.path}` === key);
  return { fake, answer, sent };
}

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
  setVisibility('visible');
});
afterEach(() => {
  vi.useRealTimers();
});

async function started(s: ReturnType<typeof service>) {
  const store = new SessionStore();
  store.start();
  await vi.advanceTimersByTimeAsync(0);
  return store;
}

describe('refresh', () => {
  it.each([
    ['a summary', { status: 200, data: overview() }, overview(), false],
    ['401', { status: 401, data: null }, null, false],
    ['network', { status: 0, data: { error: 'network' } }, undefined, true],
    ['500', { status: 500, data: null }, undefined, true],
  ])('first answer %s', async (_label, reply, data, offline) => {
    const s = service();
    s.answer('GET /panel/overview', reply);
    const store = await started(s);
    expect(store.getSnapshot()).toEqual({ data, offline });
    store.stop();
  });

  it('a retry after going offline signs in', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 0, data: { error: 'network' } }, { status: 200, data: overview() });
    const store = await started(s);
    expect(store.getSnapshot().offline).toBe(true);
    await expect(store.refresh()).resolves.toEqual(overview());
    expect(store.getSnapshot()).toEqual({ data: overview(), offline: false });
    store.stop();
  });

  it('a failure after a summary keeps the summary and does not go offline', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() }, { status: 0, data: { error: 'network' } });
    const store = await started(s);
    await expect(store.refresh()).resolves.toBeNull();
    expect(store.getSnapshot()).toEqual({ data: overview(), offline: false });
    store.stop();
  });

  it('a 401 after a summary signs out', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() }, { status: 401, data: null });
    const store = await started(s);
    await store.refresh();
    expect(store.getSnapshot().data).toBeNull();
    store.stop();
  });

  it('overlapping refreshes: the answer that arrives last wins', async () => {
    const s = service();
    let first!: (r: { status: number; data: unknown }) => void;
    let second!: (r: { status: number; data: unknown }) => void;
    s.answer(
      'GET /panel/overview',
      { status: 200, data: overview('start') },
      new Promise((r) => (first = r)),
      new Promise((r) => (second = r)),
    );
    const store = await started(s);
    const a = store.refresh();
    const b = store.refresh();
    second({ status: 200, data: overview('asked second') });
    await b;
    expect(store.getSnapshot().data?.user.name).toBe('asked second');
    first({ status: 200, data: overview('asked first') });
    await a;
    expect(store.getSnapshot().data?.user.name).toBe('asked first');
    store.stop();
  });

  it('a failure after a 401 does not go offline', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null }, { status: 0, data: null });
    const store = await started(s);
    await store.refresh();
    expect(store.getSnapshot()).toEqual({ data: null, offline: false });
    store.stop();
  });
});

describe('the 60 s schedule', () => {
  it('refreshes every 60 s while signed in and visible', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() });
    const store = await started(s);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.sent('GET /panel/overview')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(3);
    store.stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(3);
  });

  it('skips ticks while hidden and does not refresh on becoming visible', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() });
    const store = await started(s);
    setVisibility('hidden');
    await vi.advanceTimersByTimeAsync(180_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    setVisibility('visible');
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(2);
    store.stop();
  });

  it('does not poll while signed out or before the first summary', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null });
    const store = await started(s);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    store.stop();
  });

  it('restarts the timer whenever the summary changes', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() });
    const store = await started(s);
    await vi.advanceTimersByTimeAsync(40_000);
    await store.refresh(); // a manual refresh at 40 s: the next tick is due at 100 s
    expect(s.sent('GET /panel/overview')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(3);
    store.stop();
  });

  it('keeps ticking after a failed tick', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() }, { status: 0, data: null }, { status: 200, data: overview('B') });
    const store = await started(s);
    await vi.advanceTimersByTimeAsync(60_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(3);
    expect(store.getSnapshot().data?.user.name).toBe('B');
    store.stop();
  });
});

describe('sign-in calls', () => {
  it('sendCode posts the phone and yields the reply', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null });
    s.answer('POST /auth/phone/start', { status: 200, data: { ttl: 120, resendIn: 60, test: true } });
    const store = await started(s);
    await expect(store.sendCode(' 0912 ')).resolves.toEqual({ ttl: 120, resendIn: 60, test: true });
    expect(s.sent('POST /auth/phone/start')[0].args?.body).toEqual({ phone: ' 0912 ' });
    store.stop();
  });

  it.each([
    ['a trimmed name', ' Ali ', false, { phone: '0912', code: '1234', name: 'Ali' }],
    ['a one-letter name', 'A', false, { phone: '0912', code: '1234' }],
    ['a blank name', '   ', true, { phone: '0912', code: '1234' }],
  ])('verifyCode with %s', async (_label, name, signUp, body) => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null }, { status: 200, data: overview() });
    s.answer('POST /auth/phone/verify', { status: 200, data: { isNew: false } });
    s.answer('POST /panel/trial', { status: 200, data: { ok: true } });
    const store = await started(s);
    await store.verifyCode('0912', '1234', { name, signUp });
    expect(s.sent('POST /auth/phone/verify')[0].args?.body).toEqual(body);
    expect(s.sent('POST /panel/trial')).toHaveLength(signUp ? 1 : 0);
    expect(store.getSnapshot().data).toEqual(overview());
    store.stop();
  });

  it('a new account on the login form also starts the trial, whose failure is ignored', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null }, { status: 200, data: overview() });
    s.answer('POST /auth/phone/verify', { status: 200, data: { isNew: true } });
    s.answer('POST /panel/trial', { status: 409, data: { error: 'trial_used' } });
    const store = await started(s);
    await store.verifyCode('0935', '7846', { signUp: false });
    const trial = s.sent('POST /panel/trial');
    expect(trial).toHaveLength(1);
    expect(trial[0].args?.body).toBeNull();
    expect(store.getSnapshot().data).toEqual(overview());
    store.stop();
  });

  it('verifyCode fails with the verify call’s ApiError and sends nothing more', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 401, data: null });
    s.answer('POST /auth/phone/verify', { status: 400, data: { error: 'otp_wrong', left: 4 } });
    const store = await started(s);
    await expect(store.verifyCode('0935', '1111', { signUp: true })).rejects.toMatchObject({ code: 'otp_wrong', data: { left: 4 } });
    expect(s.sent('POST /panel/trial')).toHaveLength(0);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    store.stop();
  });

  it('signOut signs out even when the service call fails', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() });
    s.answer('POST /auth/logout', { status: 500, data: null });
    const store = await started(s);
    await store.signOut();
    expect(s.sent('POST /auth/logout')[0].args?.body).toBeNull();
    expect(store.getSnapshot().data).toBeNull();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(s.sent('GET /panel/overview')).toHaveLength(1);
    store.stop();
  });

  it('a summary that was asked for before sign-out and arrives after it is dropped', async () => {
    const s = service();
    let release!: (r: { status: number; data: unknown }) => void;
    const late = new Promise<{ status: number; data: unknown }>((r) => (release = r));
    s.answer('GET /panel/overview', { status: 200, data: overview() }, late);
    s.answer('POST /auth/logout', { status: 200, data: { ok: true } });
    const store = await started(s);
    const inFlight = store.refresh();
    await store.signOut();
    release({ status: 200, data: overview('stale') });
    await expect(inFlight).resolves.toBeNull();
    expect(store.getSnapshot().data).toBeNull();
    store.stop();
  });

  it('notifies subscribers on every change', async () => {
    const s = service();
    s.answer('GET /panel/overview', { status: 200, data: overview() });
    s.answer('POST /auth/logout', { status: 200, data: {} });
    const store = new SessionStore();
    const seen: unknown[] = [];
    const off = store.subscribe(() => seen.push(store.getSnapshot().data));
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    await store.signOut();
    off();
    expect(seen).toEqual([overview(), null]);
    store.stop();
  });
});
