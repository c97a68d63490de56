import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorTexts } from '../../src/bridge/errors';
import { SupportScreen } from '../../src/support/SupportScreen';
import { SUPPORT_POLL_MS, SupportStore } from '../../src/support/supportStore';
import { readMessages, systemNotice } from '../../src/support/systemNotice';
import { noticeTexts, quickQuestions, supportTexts } from '../../src/support/texts';
import { fakeService, type Reply } from '../support/service';

const msg = (id: string, from: string, text: string) => ({ id, from, text, createdAt: '2026-06-03T06:30:00Z' });
const ok = (data: unknown): Reply => ({ status: 200, data });

let visibility: DocumentVisibilityState = 'visible';
beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});
afterEach(() => vi.useRealTimers());

describe('system notices', () => {
  it.each([
    ['payment_approved', noticeTexts.payment_approved],
    ['order_cancelled', noticeTexts.order_cancelled],
    ['payment_rejected', noticeTexts.payment_rejected],
    ['payment_rejected:', noticeTexts.payment_rejected],
    ['payment_rejected:   ', noticeTexts.payment_rejected],
    ['payment_rejected: wrong amount ', noticeTexts.payment_rejected + noticeTexts.reason + 'wrong amount'],
    ['payment_rejected: ref: 12:30 ', noticeTexts.payment_rejected + noticeTexts.reason + 'ref: 12:30'],
    ['سلام', 'سلام'],
    ['payment_approved ', 'payment_approved '],
    ['constructor', 'constructor'],
  ])('%j is shown as %j', (text, shown) => {
    expect(systemNotice(text)).toBe(shown);
  });

  it('reads only well-formed rows of a reply', () => {
    expect(readMessages(null)).toEqual([]);
    expect(readMessages({ messages: 'x' })).toEqual([]);
    expect(readMessages({ messages: [msg('1', 'user', 'a'), msg('2', 'bot', 'b'), { id: 3, from: 'user', text: 'c' }, null] })).toEqual([
      msg('1', 'user', 'a'),
    ]);
  });
});

function setup(messages: unknown[] = []) {
  const list = [...messages];
  const service = fakeService({
    'GET /support/messages': () => ok({ unread: 0, messages: list }),
    'POST /support/read': ok({ ok: true }),
    'POST /support/messages': (body) => {
      list.push(msg(String(list.length + 1), 'user', (body as { text: string }).text));
      return ok({});
    },
  });
  return { service, list };
}

describe('the support store', () => {
  it('loads, marks read, and polls every 5 s only while the page is visible', async () => {
    const { service } = setup([msg('1', 'admin', 'hi')]);
    const store = new SupportStore();
    const stop = store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot().messages).toHaveLength(1);
    expect(service.sent('POST /support/read')).toHaveLength(1);
    visibility = 'hidden';
    await vi.advanceTimersByTimeAsync(3 * SUPPORT_POLL_MS);
    expect(service.sent('GET /support/messages')).toHaveLength(1);
    visibility = 'visible';
    await vi.advanceTimersByTimeAsync(SUPPORT_POLL_MS);
    expect(service.sent('GET /support/messages')).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(3 * SUPPORT_POLL_MS);
    expect(service.sent('GET /support/messages')).toHaveLength(2);
  });

  it('shows a failed first load and no greeting until a timed load succeeds; timed failures are silent', async () => {
    const { service } = setup();
    service.route('GET /support/messages', { status: 0, data: { error: 'network' } });
    const store = new SupportStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getSnapshot()).toMatchObject({ messages: null, error: errorTexts.network });
    service.route('GET /support/messages', { status: 500, data: { error: 'busy_try_again' } });
    await vi.advanceTimersByTimeAsync(SUPPORT_POLL_MS);
    expect(store.getSnapshot()).toMatchObject({ messages: null, error: errorTexts.network });
    service.route('GET /support/messages', ok({ unread: 0, messages: [] }));
    await vi.advanceTimersByTimeAsync(SUPPORT_POLL_MS);
    expect(store.getSnapshot().messages).toEqual([]);
  });

  it('sends the trimmed text, clears it and reloads; blank text and a second send are refused', async () => {
    const { service } = setup();
    const store = new SupportStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    store.setText('   ');
    await store.send();
    expect(service.sent('POST /support/messages')).toHaveLength(0);
    store.setText('  hello \n');
    await Promise.all([store.send(), store.send()]);
    expect(service.sent('POST /support/messages').map((c) => c.args?.body)).toEqual([{ text: 'hello' }]);
    expect(store.getSnapshot()).toMatchObject({ text: '', sending: false });
    expect(store.getSnapshot().messages).toHaveLength(1);
  });

  it('sends a quick question even with text typed, and clears the typed text', async () => {
    const { service } = setup();
    const store = new SupportStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    store.setText('draft');
    await store.send(quickQuestions[1]);
    expect(service.sent('POST /support/messages')[0].args?.body).toEqual({ text: quickQuestions[1] });
    expect(store.getSnapshot().text).toBe('');
  });

  it('keeps the typed text when the send fails and shows why', async () => {
    const { service } = setup();
    service.route('POST /support/messages', { status: 429, data: { error: 'too_many_requests' } });
    const store = new SupportStore();
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    store.setText('again');
    await store.send();
    expect(store.getSnapshot()).toMatchObject({ text: 'again', error: errorTexts.too_many_requests, sending: false });
  });
});

describe('the support screen', () => {
  it('offers the quick questions in an empty conversation and sends on Enter, not while composing', async () => {
    const { service } = setup();
    render(<SupportScreen />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    screen.getByText(supportTexts.greeting);
    for (const q of quickQuestions) screen.getByRole('button', { name: q });
    const box = screen.getByRole('textbox', { name: supportTexts.input });
    fireEvent.change(box, { target: { value: 'salam' } });
    fireEvent.keyDown(box, { key: 'Enter', isComposing: true });
    fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(service.sent('POST /support/messages')).toHaveLength(0);
    fireEvent.keyDown(box, { key: 'Enter' });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(service.sent('POST /support/messages')).toHaveLength(1);
    expect(screen.getByText('salam').closest('.chat-row')).toHaveClass('from-user');
    expect(box).toHaveValue('');
  });

  it('shows a system notice as its sentence and refuses more than 2,000 characters', async () => {
    setup([msg('1', 'system', 'payment_rejected:bad:receipt')]);
    render(<SupportScreen />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    screen.getByText(noticeTexts.payment_rejected + noticeTexts.reason + 'bad:receipt');
    const box = screen.getByRole('textbox', { name: supportTexts.input });
    expect(box).toHaveAttribute('maxLength', '2000');
    fireEvent.change(box, { target: { value: 'x'.repeat(2500) } });
    expect((box as HTMLTextAreaElement).value).toHaveLength(2000);
  });
});
