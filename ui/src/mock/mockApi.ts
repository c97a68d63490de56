import type { ApiResponse, RegisterResult } from '../bridge/types';
import { hasOwn, isRecord } from '../lib/hasOwn';
import { ADMIN_REPLY, NEW_USER_NAME, PLANS, type PlanKey } from './sample';
import { emit, mockState, newOrder, openOrder, subActive, OPEN_STATUSES, type MockState } from './state';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const iso = (ms: number) => new Date(ms).toISOString();

const ok = (data: unknown, status = 200): ApiResponse => ({ status, data });
const fail = (status: number, error: string, extra: Record<string, unknown> = {}): ApiResponse => ({
  status,
  data: { error, ...extra },
});

const text = (body: Record<string, unknown>, key: string): string =>
  typeof body[key] === 'string' ? (body[key] as string) : '';

/** The mock's address registration: the answer register_ip would give, also emitted. */
export function mockRegister(state: MockState = mockState()): RegisterResult {
  const now = Date.now();
  const active = subActive(state, now);
  const result: RegisterResult = {
    result: !state.signedIn ? 'login' : active ? 'ok' : 'no_plan',
    at: now,
    reason: null,
  };
  const current = state.facts.currentIp;
  if (result.result === 'ok' && !state.ips.some((a) => a.ip === current)) {
    state.ips.push({ ip: current, addedAt: iso(now) });
    state.ips = state.ips.slice(-3);
  }
  emit('talvo://register', result);
  return result;
}

function overview(state: MockState, now: number) {
  const active = subActive(state, now);
  const pending = openOrder(state);
  return {
    user: { ...state.user },
    sub: state.sub ? { ...state.sub, active } : { active: false, kind: null, plan: null, endsAt: null },
    dns: active ? state.facts.dnsServer : null,
    ips: state.ips.map((a) => ({ ...a })),
    maxIps: 3,
    currentIp: state.facts.currentIp,
    registered: state.ips.some((a) => a.ip === state.facts.currentIp),
    trial: { enabled: true, days: 3, available: !state.trialUsed && !state.sub?.kind },
    pendingOrder: pending
      ? {
          _id: pending.id,
          number: pending.number,
          plan: pending.plan,
          amount: pending.amount,
          status: pending.status,
          createdAt: pending.createdAt,
        }
      : null,
  };
}

function approveLater(state: MockState, id: string): void {
  setTimeout(() => {
    const order = state.orders.find((o) => o.id === id);
    if (!order || (order.status !== 'pending' && order.status !== 'awaiting_payment')) return;
    const now = Date.now();
    order.status = 'approved';
    order.decidedAt = iso(now);
    const from = subActive(state, now) && state.sub ? Date.parse(state.sub.endsAt) : now;
    state.sub = { active: true, kind: 'paid', plan: order.plan, startsAt: iso(now), endsAt: iso(from + order.days * DAY) };
    state.messages.push({ id: 'm' + now.toString(16), from: 'system', text: 'payment_approved', createdAt: iso(now) });
  }, 9000);
}

function orderAction(state: MockState, id: string, action: string, body: Record<string, unknown>): ApiResponse {
  const order = state.orders.find((o) => o.id === id);
  if (!order) return fail(404, 'not_found');
  if (action === 'cancel') {
    order.status = 'cancelled';
    return ok({ ...order });
  }
  if (action === 'discount') {
    if (text(body, 'code').trim().toUpperCase() !== 'RROVW03') return fail(400, 'discount_invalid');
    order.discountCode = 'RROVW03';
    order.discountAmount = Math.round(order.basePrice / 10);
    order.amount = order.basePrice - order.discountAmount + 37;
    order.rial = order.amount * 10;
    return ok({ ...order });
  }
  const tracking = text(body, 'trackingCode').trim();
  const receipt = text(body, 'receipt');
  if (!receipt && !tracking) return fail(400, 'proof_required');
  order.status = 'pending';
  order.hasProof = true;
  order.trackingCode = tracking || null;
  approveLater(state, order.id);
  return ok({ ...order });
}

interface Request {
  state: MockState;
  now: number;
  body: Record<string, unknown>;
  /** The path's captured parts, for a route with a pattern. */
  parts: string[];
}

interface Route {
  /** Any method when left out. */
  method?: 'GET' | 'POST' | 'DELETE';
  path: string | RegExp;
  /** Answers a signed-out page too; every other route, and any unknown path, answers 401 then. */
  open?: true;
  answer: (r: Request) => ApiResponse;
}

/** A path part as sent; null when its escapes do not decode. */
function decoded(part: string): string | null {
  try {
    return decodeURIComponent(part);
  } catch {
    return null;
  }
}

const routes: readonly Route[] = [
  {
    path: '/auth/phone/start',
    open: true,
    answer: ({ body }) =>
      /^09\d{9}$/.test(text(body, 'phone').trim()) ? ok({ ok: true, ttl: 120, resendIn: 60, test: true }) : fail(400, 'invalid_phone'),
  },
  {
    path: '/auth/phone/verify',
    open: true,
    answer: ({ state, body }) => {
      if (text(body, 'code') !== state.facts.code) return fail(400, 'otp_wrong', { left: 4 });
      const phone = text(body, 'phone').trim();
      const isNew = !phone.startsWith('0912');
      state.signedIn = true;
      if (isNew) {
        state.user = { name: text(body, 'name') || NEW_USER_NAME, email: '', role: 'user', phone };
        state.sub = null;
        state.trialUsed = false;
        state.ips = [];
      }
      return ok({ ...state.user, isNew });
    },
  },
  {
    path: '/auth/logout',
    open: true,
    answer: ({ state }) => {
      state.signedIn = false;
      return ok({ ok: true });
    },
  },
  { path: '/plans', open: true, answer: () => ok(structuredClone(PLANS)) },
  { path: '/games', open: true, answer: ({ state }) => ok(state.facts.games()) },
  {
    path: '/zones',
    open: true,
    answer: ({ state }) => (state.facts.zones ? ok(structuredClone(state.facts.zones)) : fail(404, 'not_found')),
  },

  { path: '/panel/overview', answer: ({ state, now }) => ok(overview(state, now)) },
  {
    path: '/panel/trial',
    answer: ({ state, now }) => {
      if (state.trialUsed || state.sub?.kind) return fail(409, 'trial_used');
      state.trialUsed = true;
      state.sub = { active: true, kind: 'trial', plan: null, startsAt: iso(now), endsAt: iso(now + 3 * DAY) };
      return ok({ ok: true });
    },
  },
  {
    method: 'GET',
    path: '/panel/tunnel',
    answer: ({ state, now }) => {
      const active = subActive(state, now);
      return ok({
        allowed: active,
        reason: active ? null : 'no_subscription',
        devices: [],
        usedTodayBytes: 412_000_000,
        capTodayBytes: 3_221_225_472,
        resetsAt: iso(now + 6 * HOUR),
      });
    },
  },
  {
    method: 'POST',
    path: '/panel/tunnel/devices',
    answer: ({ state, now, body }) => {
      if (!subActive(state, now)) return fail(402, 'no_subscription');
      const device = state.facts.device(body);
      return 'record' in device ? ok(device.record) : fail(device.status, device.error);
    },
  },
  { path: '/panel/tunnel/session', answer: () => ok(null, 204) },
  {
    method: 'POST',
    path: '/panel/ips',
    answer: ({ state, now }) => {
      if (!subActive(state, now)) return fail(402, 'no_subscription');
      mockRegister(state);
      return ok({ ok: true });
    },
  },
  {
    method: 'DELETE',
    path: /^\/panel\/ips\/(.+)$/,
    answer: ({ state, parts }) => {
      const ip = decoded(parts[0]);
      if (ip === null) return fail(404, 'not_found');
      state.ips = state.ips.filter((a) => a.ip !== ip);
      return ok({ ok: true });
    },
  },
  { path: '/orders/payment-info', answer: () => ok({ ready: true, salesOpen: true, auto: true }) },
  {
    path: '/orders/current',
    answer: ({ state }) => {
      const order = openOrder(state);
      return ok({ order: order ? { ...order } : null });
    },
  },
  {
    method: 'GET',
    path: '/orders',
    answer: ({ state }) =>
      ok(
        state.orders
          .filter((o) => o.status !== 'cancelled')
          .map((o) => ({ ...o }))
          .reverse(),
      ),
  },
  {
    method: 'POST',
    path: '/orders',
    answer: ({ state, now, body }) => {
      const plan = body.plan;
      if (typeof plan !== 'string' || !hasOwn(PLANS, plan)) return fail(400, 'invalid_plan');
      if (state.orders.some((o) => OPEN_STATUSES.has(o.status))) return fail(409, 'order_pending');
      const order = newOrder(state, plan as PlanKey, now);
      state.orders.push(order);
      return ok({ ...order });
    },
  },
  {
    path: /^\/orders\/([^/]+)\/(cancel|proof|discount)$/,
    answer: ({ state, body, parts }) => {
      const id = decoded(parts[0]);
      return id === null ? fail(404, 'not_found') : orderAction(state, id, parts[1], body);
    },
  },
  {
    method: 'GET',
    path: '/support/messages',
    answer: ({ state }) => ok({ unread: 0, messages: state.messages.map((m) => ({ ...m })) }),
  },
  {
    method: 'POST',
    path: '/support/messages',
    answer: ({ state, now, body }) => {
      const message = text(body, 'text').trim();
      if (!message) return fail(400, 'invalid_text');
      const stored = { id: 'm' + now.toString(16), from: 'user' as const, text: text(body, 'text'), createdAt: iso(now) };
      state.messages.push(stored);
      setTimeout(() => {
        const at = Date.now();
        state.messages.push({ id: 'm' + at.toString(16) + 'a', from: 'admin', text: ADMIN_REPLY, createdAt: iso(at) });
      }, 3500);
      return ok({ ...stored });
    },
  },
  { path: '/support/read', answer: () => ok({ ok: true }) },
];

/** The first route for the method and path, with the path's captured parts. */
function findRoute(verb: string, path: string): { route: Route; parts: string[] } | null {
  for (const route of routes) {
    if (route.method !== undefined && route.method !== verb) continue;
    if (typeof route.path === 'string') {
      if (route.path === path) return { route, parts: [] };
      continue;
    }
    const match = route.path.exec(path);
    if (match) return { route, parts: match.slice(1) };
  }
  return null;
}

/**
 * The one table of the service's answers: what the service would answer to
 * a request, from the given account. The page's browser mode and the local
 * service of a run on this machine both answer through it.
 */
export function answerApi(state: MockState, method: string, fullPath: string, rawBody: unknown, now = Date.now()): ApiResponse {
  const found = findRoute(method.toUpperCase(), fullPath.split('?')[0]);
  // Signed out, only the open routes answer; the rest, an unknown path too, is 401.
  if (!state.signedIn && found?.route.open !== true) return fail(401, 'unauthorized');
  if (!found) return fail(404, 'not_found');
  return found.route.answer({ state, now, body: isRecord(rawBody) ? rawBody : {}, parts: found.parts });
}

/** Answers what the service would answer, from the page's in-memory account. */
export function mockApi(method: string, fullPath: string, rawBody: unknown): ApiResponse {
  return answerApi(mockState(), method, fullPath, rawBody);
}
