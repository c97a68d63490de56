import { parseFlags, type MockFlag } from './flags';
import { CARD, CURRENT_IP, DEVICE_RECORD, DNS_SERVER, PLANS, SAMPLE_NAME, SAMPLE_PHONE, ZONES, sampleGames, type PlanKey } from './sample';
import type { DnsStatus, TunnelStatus } from '../bridge/types';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

export interface MockSub {
  active: boolean;
  kind: string;
  plan: string | null;
  startsAt: string;
  endsAt: string;
}

export interface MockOrder {
  id: string;
  number: number;
  plan: PlanKey;
  days: number;
  basePrice: number;
  discountCode: string | null;
  discountAmount: number;
  amount: number;
  rial: number;
  auto: boolean;
  status: string;
  card: { number: string; name: string; bank: string };
  hasProof: boolean;
  trackingCode: string | null;
  note: string | null;
  createdAt: string;
  decidedAt: string | null;
  expiresAt: string;
}

export interface MockMessage {
  id: string;
  from: 'user' | 'admin' | 'system';
  text: string;
  createdAt: string;
}

/**
 * What the answers take from the service they stand for: the browser mode's
 * sample service, or the service of a local run on this machine. Everything
 * else about an answer is the one table's (mockApi.ts).
 */
export interface ServiceFacts {
  /** The sign-in code that verifies any mobile number. */
  code: string;
  /** The catalogue, in the service's order. */
  games: () => unknown[];
  /** The data of the zones answer, or null where the service answers 404. */
  zones: { dnsIp: string; zones: string[] } | null;
  /** The game DNS server that the account summary names. */
  dnsServer: string;
  /** The address the service sees the user's requests come from. */
  currentIp: string;
  /** The device record for a registration's body, or the refusal. */
  device: (body: Record<string, unknown>) => { record: unknown } | { status: number; error: string };
}

/** The browser mode's sample service. */
export function sampleFacts(flags: Set<MockFlag>): ServiceFacts {
  return {
    code: '7846',
    games: () => sampleGames(flags.has('tunnelon')),
    zones: null,
    dnsServer: DNS_SERVER,
    currentIp: CURRENT_IP,
    device: () => ({ record: structuredClone(DEVICE_RECORD) }),
  };
}

export interface MockState {
  flags: Set<MockFlag>;
  facts: ServiceFacts;
  signedIn: boolean;
  user: { name: string; email: string; phone: string; role: 'user' | 'admin' };
  sub: MockSub | null;
  trialUsed: boolean;
  ips: { ip: string; addedAt: string }[];
  orders: MockOrder[];
  messages: MockMessage[];
  autostart: boolean;
  dns: DnsStatus;
  tunnel: TunnelStatus;
  tunnelTimer: ReturnType<typeof setInterval> | null;
}

export const OPEN_STATUSES = new Set(['awaiting_payment', 'pending', 'processing']);

export const inactiveDns = (): DnsStatus => ({ active: false, server: null, zones: 0, verified: null, lastError: null });

const iso = (ms: number) => new Date(ms).toISOString();

export function newOrder(state: MockState, plan: PlanKey, now: number): MockOrder {
  const price = PLANS[plan].price;
  const amount = price + 37;
  return {
    id: 'o' + now.toString(16),
    number: 1000 + state.orders.length + 1,
    plan,
    days: PLANS[plan].days,
    basePrice: price,
    discountCode: null,
    discountAmount: 0,
    amount,
    rial: amount * 10,
    auto: true,
    status: 'awaiting_payment',
    card: { ...CARD },
    hasProof: false,
    trackingCode: null,
    note: null,
    createdAt: iso(now),
    decidedAt: null,
    expiresAt: iso(now + 2 * HOUR),
  };
}

export function createState(flags: Set<MockFlag>, now: number, facts: ServiceFacts = sampleFacts(flags)): MockState {
  const nosub = flags.has('nosub');
  const state: MockState = {
    flags,
    facts,
    signedIn: !flags.has('guest'),
    user: { name: SAMPLE_NAME, email: '', phone: SAMPLE_PHONE, role: flags.has('admin') ? 'admin' : 'user' },
    sub: nosub
      ? null
      : { active: true, kind: 'trial', plan: null, startsAt: iso(now - 2 * DAY), endsAt: iso(now + 5 * DAY) },
    trialUsed: !nosub,
    ips: nosub ? [] : [{ ip: facts.currentIp, addedAt: iso(now - 3 * HOUR) }],
    orders: [],
    messages: [],
    autostart: true,
    dns: inactiveDns(),
    tunnel: { state: 'off' },
    tunnelTimer: null,
  };
  if (flags.has('on')) state.dns = { active: true, server: facts.dnsServer, zones: ZONES, verified: true, lastError: null };
  if (flags.has('invoice')) state.orders.push(newOrder(state, 'quarterly', now));
  return state;
}

let current: MockState | null = null;

/** The one in-memory account of this page's life. */
export function mockState(): MockState {
  if (!current) {
    const search = typeof location === 'undefined' ? '' : location.search;
    current = createState(parseFlags(search), Date.now());
  }
  return current;
}

/** Starts over with the given flags (tests). */
export function resetMock(flags: Iterable<MockFlag> = [], now = Date.now()): MockState {
  if (current?.tunnelTimer) clearInterval(current.tunnelTimer);
  current = createState(new Set(flags), now);
  return current;
}

export function subActive(state: MockState, now: number): boolean {
  return !!state.sub && state.sub.active && Date.parse(state.sub.endsAt) > now;
}

export function openOrder(state: MockState): MockOrder | null {
  return state.orders.find((o) => OPEN_STATUSES.has(o.status)) ?? null;
}

/** Tells the page of a change; a no-op where no page listens (the local service). */
export function emit(name: string, detail: unknown): void {
  if (typeof window === 'undefined') return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
