import type { Tone } from '../components';
import { isRecord, lookup } from '../lib/hasOwn';
import { statusTexts } from './texts';

export const PLAN_KEYS = ['monthly', 'quarterly', 'yearly'] as const;
export type PlanKey = (typeof PLAN_KEYS)[number];
export const HIGHLIGHTED: PlanKey = 'quarterly';

export interface Plan {
  months: number;
  days: number;
  price: number;
}
export type Plans = Partial<Record<PlanKey, Plan>>;

export interface Order {
  id: string;
  number: number;
  plan: string;
  days: number;
  amount: number;
  rial: number;
  auto: boolean;
  status: string;
  card: { number: string; name: string; bank: string };
  discountCode: string | null;
  discountAmount: number;
  note: string | null;
  expiresAt: string | null;
}

export interface PaymentInfo {
  ready: boolean;
  auto: boolean;
}

const OPEN = new Set(['awaiting_payment', 'pending', 'processing']);

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The plan table as the service sent it; a plan without a readable price and length is left out. */
export function readPlans(value: unknown): Plans {
  const plans: Plans = {};
  if (!isRecord(value)) return plans;
  for (const key of PLAN_KEYS) {
    const p = value[key];
    if (isRecord(p) && typeof p.price === 'number' && typeof p.months === 'number' && p.months > 0) {
      plans[key] = { months: p.months, days: num(p.days), price: p.price };
    }
  }
  return plans;
}

/** An order as the page reads it, or null for anything without an id and a status. */
export function readOrder(value: unknown): Order | null {
  if (!isRecord(value) || typeof value.id !== 'string' || value.id === '' || typeof value.status !== 'string') return null;
  const card = isRecord(value.card) ? value.card : {};
  return {
    id: value.id,
    number: num(value.number),
    plan: text(value.plan),
    days: num(value.days),
    amount: num(value.amount),
    rial: num(value.rial),
    auto: value.auto === true,
    status: value.status,
    card: { number: text(card.number), name: text(card.name), bank: text(card.bank) },
    discountCode: textOrNull(value.discountCode),
    discountAmount: num(value.discountAmount),
    note: textOrNull(value.note),
    expiresAt: textOrNull(value.expiresAt),
  };
}

export function isOpen(order: Order | null | undefined): boolean {
  return !!order && OPEN.has(order.status);
}

/** Whole percent saved against paying month by month; 0 for the monthly plan or without its price. */
export function saving(plans: Plans, key: PlanKey): number {
  const plan = plans[key];
  const monthly = plans.monthly?.price;
  if (!plan || plan.months <= 1 || !monthly || monthly <= 0) return 0;
  return Math.round((1 - plan.price / (monthly * plan.months)) * 100);
}

/** The price of one month of a longer plan, to the nearest 1,000 toman. */
export function monthlyEquivalent(plan: Plan): number {
  return Math.round(plan.price / plan.months / 1000) * 1000;
}

/** A card number in groups of four digits, and the digits alone for copying. */
export function cardGroups(number: string): { shown: string; raw: string } {
  const raw = number.replace(/\s+/g, '');
  return { shown: raw.replace(/(.{4})(?=.)/g, '$1 '), raw };
}

/** The current payment step, 0 to 3. */
export function currentStep(status: string): number {
  if (status === 'approved') return 3;
  if (status === 'awaiting_payment') return 1;
  return 2;
}

export function statusView(status: string): { text: string; tone: Tone; live: boolean } {
  const tones: Record<string, Tone> = {
    awaiting_payment: 'warn',
    pending: 'info',
    processing: 'info',
    approved: 'ok',
    rejected: 'bad',
    cancelled: 'muted',
    expired: 'muted',
  };
  return {
    text: lookup(statusTexts, status) ?? status,
    tone: lookup(tones, status) ?? 'muted',
    live: status !== 'awaiting_payment',
  };
}

/** The last part of a path after its last slash or backslash. */
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(cut + 1);
}
