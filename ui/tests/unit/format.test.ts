import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { daysLeft, formatAmount, formatBytes, formatDateTime, formatTime, planLabel, timeAgo } from '../../src/bridge/format';
import { formatCountdown, toLatinDigits } from '../../src/session/digits';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

const iso = (msAgo: number) => new Date(NOW - msAgo).toISOString();

describe('formatBytes', () => {
  it.each([
    [0, '0 MB'],
    [1, '1 MB'],
    [600_000, '1 MB'],
    [1_048_576, '1 MB'],
    [412_000_000, '393 MB'],
    [1_073_741_823, '1024 MB'],
    [1_073_741_824, '1.0 GB'],
    [3_221_225_472, '3.0 GB'],
  ])('%d bytes', (n, text) => {
    expect(formatBytes(n)).toBe(`\u2066${text}\u2069`);
  });
});

describe('formatAmount', () => {
  it.each([
    [1_000_000, '1,000,000'],
    [293_037, '293,037'],
    [37, '37'],
  ])('%d', (n, text) => expect(formatAmount(n)).toBe(text));
});

describe('timeAgo', () => {
  it.each([
    ['29 s', iso(29_000), 'همین الان'],
    ['30 s', iso(30_000), '1 دقیقه پیش'],
    ['59 min', iso(59 * 60_000), '59 دقیقه پیش'],
    ['59 min 30 s', iso(59 * 60_000 + 30_000), '1 ساعت پیش'],
    ['23.6 h', iso(23.6 * 3_600_000), '1 روز پیش'],
    ['5 h as a Date', new Date(NOW - 5 * 3_600_000), '5 ساعت پیش'],
    ['3 days as epoch ms', NOW - 3 * 86_400_000, '3 روز پیش'],
    ['the future', iso(-120_000), 'همین الان'],
    ['an unreadable time', 'not a time', 'همین الان'],
  ])('%s', (_label, t, text) => expect(timeAgo(t)).toBe(text));
});

describe('daysLeft', () => {
  it.each([
    ['now + 1 ms', NOW + 1, 1],
    ['now + 1 day', new Date(NOW + 86_400_000).toISOString(), 1],
    ['now + 1 day + 1 ms', NOW + 86_400_001, 2],
    ['a past time', iso(5000), 0],
    ['nothing', undefined, 0],
    ['null', null, 0],
    ['an unreadable time', 'soon', 0],
  ])('%s', (_label, t, days) => expect(daysLeft(t as never)).toBe(days));
});

describe('dates in the Persian locale with Latin digits', () => {
  it('formats a time of day with Latin digits', () => {
    const t = formatTime(NOW);
    expect(t).toMatch(/^\d{2}:\d{2}$/);
    // two digits even for an early hour and minute, whatever the zone's offset
    const early = new Date(NOW);
    early.setHours(7, 5, 0, 0);
    expect(formatTime(early)).toBe('07:05');
    expect(t).not.toMatch(/[۰-۹]/);
    expect(formatTime(new Date(NOW).toISOString())).toBe(t);
  });
  it('formats a date and time with the month name', () => {
    const text = formatDateTime(new Date(NOW).toISOString());
    // local noon on 1 June 2026 is 11 Khordad, in whatever zone the tests run
    const noon = formatDateTime(new Date(2026, 5, 1, 12, 0).toISOString());
    expect(noon).toMatch(/(^|\D)11\D/);
    expect(noon).toContain('خرداد');
    expect(noon).toContain('12:00');
    expect(text).not.toMatch(/[۰-۹]/);
    expect(text).toContain(formatTime(NOW));
  });
  it('gives nothing for an unreadable time', () => {
    expect(formatTime('x')).toBe('');
    expect(formatDateTime('x')).toBe('');
  });
});

describe('planLabel', () => {
  it.each([
    ['trial', 'monthly', 'تست رایگان'],
    ['paid', 'monthly', 'ماهانه'],
    ['paid', 'quarterly', '3 ماهه'],
    ['paid', 'yearly', 'یک‌ساله'],
    ['paid', 'weekly', 'اشتراک'],
    ['paid', 'constructor', 'اشتراک'],
    ['paid', undefined, 'اشتراک'],
    [undefined, null, 'اشتراک'],
  ])('%s %s', (kind, plan, text) => expect(planLabel(kind, plan)).toBe(text));
});

describe('digits', () => {
  it.each([
    ['۰۹۱۲ ۱۲۳ ۴۵۶۷', '09121234567'],
    ['٠٩١٢', '0912'],
    ['+98 (912) 12-34', '989121234'],
    ['abc', ''],
  ])('toLatinDigits(%s)', (input, out) => expect(toLatinDigits(input)).toBe(out));

  it.each([
    [75, '1:15'],
    [42, '0:42'],
    [0, '0:00'],
    [600, '10:00'],
  ])('formatCountdown(%d)', (s, text) => expect(formatCountdown(s)).toBe(text));
});
