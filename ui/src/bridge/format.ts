import { clock } from '../lib/clock';
import { lookup } from '../lib/hasOwn';

export type TimeInput = Date | string | number;

const LOCALE = 'fa-IR-u-nu-latn';
const GIB = 1_073_741_824;
const MIB = 1_048_576;
const DAY_MS = 86_400_000;

function toMs(t: TimeInput): number {
  if (t instanceof Date) return t.getTime();
  if (typeof t === 'number') return t;
  return Date.parse(t);
}

/** Gigabytes with one decimal or whole megabytes, inside a left-to-right isolate. */
export function formatBytes(n: number): string {
  let text: string;
  if (n >= GIB) text = `${(n / GIB).toFixed(1)} GB`;
  else {
    let mb = Math.round(n / MIB);
    if (n > 0 && mb < 1) mb = 1;
    text = `${mb} MB`;
  }
  return `\u2066${text}\u2069`;
}

const amountFormat = new Intl.NumberFormat('en-US');
export function formatAmount(n: number): string {
  return amountFormat.format(n);
}

const dateTimeFormat = new Intl.DateTimeFormat(LOCALE, {
  day: 'numeric',
  month: 'long',
  hour: '2-digit',
  minute: '2-digit',
});
const timeFormat = new Intl.DateTimeFormat(LOCALE, { hour: '2-digit', minute: '2-digit' });

export function formatDateTime(t: TimeInput): string {
  const ms = toMs(t);
  return Number.isFinite(ms) ? dateTimeFormat.format(ms) : '';
}

export function formatTime(t: TimeInput): string {
  const ms = toMs(t);
  return Number.isFinite(ms) ? timeFormat.format(ms) : '';
}

/** Persian relative time; an unreadable or future time counts as now. */
export function timeAgo(t: TimeInput): string {
  const elapsed = clock.now() - toMs(t);
  const minutes = Math.floor(elapsed / 60_000 + 0.5);
  if (!Number.isFinite(minutes) || minutes < 1) return 'همین الان';
  if (minutes < 60) return `${minutes} دقیقه پیش`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} ساعت پیش`;
  return `${Math.round(hours / 24)} روز پیش`;
}

/** Whole days from now to t, rounded up; 0 for nothing, the past or an unreadable time. */
export function daysLeft(t?: TimeInput | null): number {
  if (t === undefined || t === null || t === '') return 0;
  const days = Math.ceil((toMs(t) - clock.now()) / DAY_MS);
  return Number.isFinite(days) && days > 0 ? days : 0;
}

export const planNames: Readonly<Record<string, string>> = Object.freeze({
  monthly: "ماهانه",
  quarterly: "3 ماهه",
  yearly: "یک‌ساله",
  trial: "تست رایگان",
  manual: "اشتراک",
  paid: "اشتراک",
});

/** The Persian name of a subscription: the free trial, a known plan, or the generic word. */
export function planLabel(kind?: string | null, plan?: string | null): string {
  if (kind === 'trial') return planNames.trial;
  return lookup(planNames, plan) ?? 'اشتراک';
}
