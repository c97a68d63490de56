import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorTexts } from '../../src/bridge/errors';
import { PlansScreen } from '../../src/plans/PlansScreen';
import {
  cardGroups,
  currentStep,
  fileName,
  isOpen,
  monthlyEquivalent,
  readOrder,
  saving,
  statusView,
  type Plans,
} from '../../src/plans/plansMath';
import { ORDER_POLL_MS, PlansStore } from '../../src/plans/plansStore';
import { invoiceTexts, outcomeTexts, planTexts, plansScreenTexts } from '../../src/plans/texts';
import { sampleOverview } from '../support/fixtures';
import { renderWithPlay } from '../support/playProviders';
import { fakeService, type Reply } from '../support/service';

const PLANS: Plans = {
  monthly: { months: 1, days: 30, price: 125_000 },
  quarterly: { months: 3, days: 90, price: 293_000 },
  yearly: { months: 12, days: 365, price: 1_124_000 },
};

const order = (parts: Record<string, unknown> = {}) => ({
  id: 'o/1',
  number: 1001,
  plan: 'quarterly',
  days: 90,
  amount: 293_037,
  rial: 2_930_370,
  auto: true,
  status: 'awaiting_payment',
  card: { number: '6037990000001234', name: 'Holder', bank: 'ملی' },
  discountCode: null,
  discountAmount: 0,
  note: null,
  expiresAt: '2030-01-01T00:00:00Z',
  ...parts,
});
const ok = (data: unknown): Reply => ({ status: 200, data });
const fail = (status: number, error: string): Reply => ({ status, data: { error } });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('plan arithmetic', () => {
  it.each([
    ['monthly', 0, 125_000],
    ['quarterly', 22, 98_000],
    ['yearly', 25, 94_000],
  ] as const)('%s saves %i%% and costs about %i a month', (key, percent, perMonth) => {
    expect(saving(PLANS, key)).toBe(percent);
    expect(monthlyEquivalent(PLANS[key]!)).toBe(perMonth);
  });

  it('saves nothing when the monthly price is unknown', () => {
    expect(saving({ yearly: PLANS.yearly }, 'yearly')).toBe(0);
    expect(saving({ ...PLANS, monthly: { months: 1, days: 30, price: 0 } }, 'quarterly')).toBe(0);
  });

  it.each([
    ['6037990000001234', '6037 9900 0000 1234', '6037990000001234'],
    ['6037 9900 0000 1234', '6037 9900 0000 1234', '6037990000001234'],
    ['603799000000123', '6037 9900 0000 123', '603799000000123'],
    ['', '', ''],
  ])('card number %j shows as %j', (number, shown, raw) => {
    expect(cardGroups(number)).toEqual({ shown, raw });
  });

  it.each([
    ['awaiting_payment', 1, 'warn', false, true],
    ['pending', 2, 'info', true, true],
    ['processing', 2, 'info', true, true],
    ['approved', 3, 'ok', true, false],
    ['rejected', 2, 'bad', true, false],
    ['cancelled', 2, 'muted', true, false],
    ['expired', 2, 'muted', true, false],
  ] as const)('status %s: step %i, tone %s, live %s, open %s', (status, step, tone, live, open) => {
    expect(currentStep(status)).toBe(step);
    expect(statusView(status)).toMatchObject({ tone, live });
    expect(isOpen(readOrder(order({ status })))).toBe(open);
  });

  it('shows an unknown status word as it is, and reads the file name of either kind of path', () => {
    expect(statusView('constructor').text).toBe('constructor');
    expect(fileName('C:\\Users\\me\\Pictures\\receipt.jpg')).toBe('receipt.jpg');
    expect(fileName('/home/me/r.png')).toBe('r.png');
    expect(fileName('plain.webp')).toBe('plain.webp');
  });

  it('reads no order from a reply without an id or a status', () => {
    expect(readOrder(null)).toBeNull();
    expect(readOrder({ status: 'pending' })).toBeNull();
    expect(readOrder({ id: 'x' })).toBeNull();
    expect(readOrder({ id: 'x', status: 'pending' })).toMatchObject({ amount: 0, card: { number: '' }, discountCode: null });
  });
});

function setup(routes: Record<string, Reply | ((body: unknown) => Reply)> = {}) {
  const service = fakeService({
    'GET /plans': ok(PLANS),
    'GET /orders/payment-info': ok({ ready: true, auto: true }),
    'GET /orders/current': ok({ order: null }),
    ...routes,
  });
  const refresh = vi.fn(async () => null);
  const store = new PlansStore({ refresh });
  const stop = store.start();
  return { service, store, refresh, stop, settle: () => vi.advanceTimersByTimeAsync(0) };
}

describe('the plans store', () => {
  it('opens with the plans, the payment info and the current order', async () => {
    const { store, settle } = setup({ 'GET /orders/current': ok({ order: order() }) });
    await settle();
    expect(store.getSnapshot()).toMatchObject({ plans: PLANS, payment: { ready: true, auto: true }, error: null });
    expect(store.getSnapshot().order?.id).toBe('o/1');
  });

  it('closes sales when the payment info fails, shows no order when the current one fails, and the error of the plans', async () => {
    const { store, settle } = setup({
      'GET /plans': fail(500, 'busy_try_again'),
      'GET /orders/payment-info': fail(500, 'default'),
      'GET /orders/current': fail(500, 'default'),
    });
    await settle();
    const s = store.getSnapshot();
    expect(s.plans).toBeNull();
    expect(s.payment.ready).toBe(false);
    expect(s.order).toBeNull();
    expect(s.error).toBe(errorTexts.busy_try_again);
  });

  it('buys a plan: clears the choices, keeps the new order and refreshes the session', async () => {
    const { service, store, refresh, settle } = setup({ 'POST /orders': () => ok(order()) });
    await settle();
    store.setTrackingCode('123');
    store.setDiscountCode('x');
    const buying = store.buy('quarterly');
    expect(store.getSnapshot().action).toBe('quarterly');
    await buying;
    expect(service.sent('POST /orders')[0].args?.body).toEqual({ plan: 'quarterly' });
    expect(store.getSnapshot()).toMatchObject({ action: null, trackingCode: '', discountCode: '', receipt: null });
    expect(store.getSnapshot().order?.status).toBe('awaiting_payment');
    expect(refresh).toHaveBeenCalled();
  });

  it('runs one action at a time', async () => {
    const { service, store, settle } = setup({ 'POST /orders': () => ok(order()) });
    await settle();
    await Promise.all([store.buy('monthly'), store.buy('yearly')]);
    expect(service.sent('POST /orders')).toHaveLength(1);
  });

  it('shows a failed action and keeps the order and the choices', async () => {
    const { store, settle } = setup({
      'GET /orders/current': ok({ order: order() }),
      'POST /orders/o%2F1/discount': fail(400, 'discount_expired'),
    });
    await settle();
    store.setDiscountCode('  OLD  ');
    await store.applyDiscount();
    expect(store.getSnapshot()).toMatchObject({ error: errorTexts.discount_expired, discountCode: '  OLD  ', action: null });
    expect(store.getSnapshot().order?.id).toBe('o/1');
  });

  it('sends a tracking code alone as JSON, trimmed, to the encoded order path', async () => {
    const { service, store, settle } = setup({
      'GET /orders/current': ok({ order: order() }),
      'POST /orders/o%2F1/proof': () => ok(order({ status: 'pending' })),
    });
    await settle();
    store.setTrackingCode('  98765 ');
    await store.sendProof();
    expect(service.sent('POST /orders/o%2F1/proof')[0].args?.body).toEqual({ trackingCode: '98765' });
    expect(service.fake.calls.some((c) => c.name === 'api_upload')).toBe(false);
    expect(store.getSnapshot()).toMatchObject({ trackingCode: '  98765 ' });
    expect(store.getSnapshot().order?.status).toBe('pending');
  });

  it('uploads a chosen receipt without a trackingCode field when none is typed, then drops the receipt', async () => {
    const { service, store, settle } = setup({ 'GET /orders/current': ok({ order: order() }) });
    service.fake.on('pick_image', () => '/home/me/receipt.png');
    service.fake.on('api_upload', () => ({ status: 200, data: order({ status: 'pending' }) }));
    await settle();
    await store.pickReceipt();
    expect(store.getSnapshot().receipt).toBe('/home/me/receipt.png');
    await store.sendProof();
    const upload = service.fake.calls.find((c) => c.name === 'api_upload');
    expect(upload?.args).toEqual({ path: '/orders/o%2F1/proof', field: 'receipt', filePath: '/home/me/receipt.png', fields: {} });
    expect(store.getSnapshot().receipt).toBeNull();
  });

  it('lets the tracking code ride along with a receipt', async () => {
    const { service, store, settle } = setup({ 'GET /orders/current': ok({ order: order() }) });
    service.fake.on('pick_image', () => 'C:\\r.jpg');
    service.fake.on('api_upload', () => ({ status: 0, data: { error: 'invalid_receipt' } }));
    await settle();
    await store.pickReceipt();
    store.setTrackingCode(' 55 ');
    await store.sendProof();
    expect(service.fake.calls.find((c) => c.name === 'api_upload')?.args?.fields).toEqual({ trackingCode: '55' });
    expect(store.getSnapshot()).toMatchObject({ receipt: 'C:\\r.jpg', error: errorTexts.invalid_receipt });
  });

  it('keeps the chosen receipt when a pick is cancelled or fails', async () => {
    const { service, store, settle } = setup();
    await settle();
    service.fake.on('pick_image', () => '/a.jpg');
    await store.pickReceipt();
    service.fake.on('pick_image', () => null);
    await store.pickReceipt();
    service.fake.on('pick_image', () => {
      throw 'dialog_failed';
    });
    await store.pickReceipt();
    expect(store.getSnapshot()).toMatchObject({ receipt: '/a.jpg', error: null });
  });

  it('cancels the open order and refreshes the session', async () => {
    const { service, store, refresh, settle } = setup({
      'GET /orders/current': ok({ order: order() }),
      'POST /orders/o%2F1/cancel': ok({ ok: true }),
    });
    await settle();
    await store.cancel();
    expect(service.sent('POST /orders/o%2F1/cancel')).toHaveLength(1);
    expect(store.getSnapshot().order).toBeNull();
    expect(refresh).toHaveBeenCalled();
  });

  it('polls an open order every 6 s and follows its status; a failing poll keeps it', async () => {
    const { service, store, settle } = setup({ 'GET /orders/current': ok({ order: order() }) });
    await settle();
    service.route('GET /orders/current', fail(500, 'default'));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS);
    expect(store.getSnapshot().order?.status).toBe('awaiting_payment');
    service.route('GET /orders/current', ok({ order: order({ status: 'processing' }) }));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS - 1);
    expect(store.getSnapshot().order?.status).toBe('awaiting_payment');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getSnapshot().order?.status).toBe('processing');
  });

  it.each([
    ['the listed entry', ok([order({ id: 'other', status: 'approved' }), order({ status: 'rejected', note: 'wrong amount' })]), 'rejected'],
    ['approved when the list lacks it', ok([order({ id: 'other', status: 'expired' })]), 'approved'],
    ['approved when the list fails', fail(500, 'default'), 'approved'],
  ])('an order that leaves the open states is taken from the list: %s', async (_label, list, status) => {
    const { service, store, refresh, settle } = setup({ 'GET /orders/current': ok({ order: order({ status: 'pending' }) }), 'GET /orders': list });
    await settle();
    service.route('GET /orders/current', ok({ order: null }));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS);
    expect(store.getSnapshot().order).toMatchObject({ id: 'o/1', status });
    expect(refresh).toHaveBeenCalledTimes(1);
    // no longer open: the poll asks nothing more
    const asked = service.sent('GET /orders/current').length;
    await vi.advanceTimersByTimeAsync(3 * ORDER_POLL_MS);
    expect(service.sent('GET /orders/current')).toHaveLength(asked);
  });

  // A poll asked before the user acted and answered after: its reply speaks of
  // an order that is no longer shown.
  it.each([
    ['the still-open order', ok({ order: order({ status: 'pending' }) }), null],
    ['no order (taken as approved)', ok({ order: null }), null],
  ])('a poll that ends after a cancel does not bring back %s', async (_label, late) => {
    const { service, store, settle } = setup({
      'GET /orders/current': ok({ order: order() }),
      'POST /orders/o%2F1/cancel': ok({ ok: true }),
      'GET /orders': ok([order({ status: 'approved' })]),
    });
    await settle();
    let answer: (r: Reply) => void = () => undefined;
    service.route('GET /orders/current', () => new Promise<Reply>((r) => (answer = r)));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS);
    expect(service.sent('GET /orders/current')).toHaveLength(2);
    await store.cancel();
    expect(store.getSnapshot().order).toBeNull();
    answer(late);
    await settle();
    await settle();
    expect(store.getSnapshot().order).toBeNull();
  });

  it('a poll that ends after a proof was sent leaves the order the proof answered', async () => {
    const { service, store, settle } = setup({
      'GET /orders/current': ok({ order: order() }),
      'POST /orders/o%2F1/proof': () => ok(order({ status: 'pending' })),
    });
    await settle();
    let answer: (r: Reply) => void = () => undefined;
    service.route('GET /orders/current', () => new Promise<Reply>((r) => (answer = r)));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS);
    store.setTrackingCode('4242');
    await store.sendProof();
    answer(ok({ order: order({ status: 'awaiting_payment' }) }));
    await settle();
    expect(store.getSnapshot().order?.status).toBe('pending');
    // the next tick asks again and follows the service
    service.route('GET /orders/current', ok({ order: order({ status: 'processing' }) }));
    await vi.advanceTimersByTimeAsync(ORDER_POLL_MS);
    expect(store.getSnapshot().order?.status).toBe('processing');
  });

  it('stops polling when the screen goes away', async () => {
    const { service, stop, settle } = setup({ 'GET /orders/current': ok({ order: order() }) });
    await settle();
    stop();
    await vi.advanceTimersByTimeAsync(3 * ORDER_POLL_MS);
    expect(service.sent('GET /orders/current')).toHaveLength(1);
  });
});

describe('the plans screen', () => {
  const routes = (parts: Record<string, Reply> = {}) => ({
    'GET /plans': ok(PLANS),
    'GET /orders/payment-info': ok({ ready: true, auto: true }),
    'GET /orders/current': ok({ order: null }),
    ...parts,
  });

  it('shows the grid with the highlighted quarterly card and the yearly saving', async () => {
    const r = await renderWithPlay(<PlansScreen />, { routes: routes() });
    await r.settle();
    const quarterly = screen.getByText('3 ماهه').closest('.plan-card') as HTMLElement;
    expect(quarterly).toHaveClass('is-best');
    within(quarterly).getByText(planTexts.best);
    within(quarterly).getByText('ماهی حدود 98,000 تومان · 22' + planTexts.saving);
    const yearly = screen.getByText('یک‌ساله').closest('.plan-card') as HTMLElement;
    within(yearly).getByText('25' + planTexts.saving);
    within(yearly).getByText('ماهی حدود 94,000 تومان');
    within(yearly).getByText('365' + planTexts.days);
    screen.getByText(plansScreenTexts.active);
  });

  it('with sales closed disables the buy buttons and says so', async () => {
    const r = await renderWithPlay(<PlansScreen />, { routes: routes({ 'GET /orders/payment-info': ok({ ready: false, auto: false }) }) });
    await r.settle();
    screen.getByText(plansScreenTexts.closed);
    screen.getByText(plansScreenTexts.subManual);
    for (const b of screen.getAllByRole('button', { name: new RegExp(planTexts.buy) })) expect(b).toBeDisabled();
  });

  it('shows an open invoice with its discount line and without the discount field or the closed notice', async () => {
    const r = await renderWithPlay(<PlansScreen />, {
      overview: sampleOverview({ sub: { active: false } }),
      routes: routes({
        'GET /orders/payment-info': ok({ ready: false, auto: true }),
        'GET /orders/current': ok({ order: order({ discountCode: 'RROVW03', discountAmount: 29_300, amount: 263_737, rial: 2_637_370 }) }),
      }),
    });
    await r.settle();
    screen.getByText('6037 9900 0000 1234');
    screen.getByText('263,737');
    screen.getByText('2,637,370');
    screen.getByText(invoiceTexts.discount + 'RROVW03)');
    screen.getByText('\u221229,300');
    expect(screen.queryByLabelText(invoiceTexts.discountField)).toBeNull();
    expect(screen.queryByText(plansScreenTexts.closed)).toBeNull();
    expect(screen.queryByText('3 ماهه رو می‌خوام')).toBeNull();
    const send = screen.getByRole('button', { name: invoiceTexts.send });
    expect(send).toBeDisabled();
    fireEvent.change(screen.getByLabelText(invoiceTexts.tracking), { target: { value: '  ' } });
    expect(send).toBeDisabled();
    fireEvent.change(screen.getByLabelText(invoiceTexts.tracking), { target: { value: '12' } });
    expect(send).toBeEnabled();
  });

  // While one action runs, a press of any other would be refused: those
  // buttons are disabled and only the pressed one is busy; all come back after.
  it.each([
    ['فرستادن رسید', 'POST /orders/o%2F1/proof', () => ok(order({ status: 'awaiting_payment' }))],
    ['اعمال', 'POST /orders/o%2F1/discount', () => ok(order())],
    ['لغو فاکتور', 'POST /orders/o%2F1/cancel', () => fail(409, 'order_locked')],
  ])('while "%s" runs the other invoice buttons are disabled', async (pressed, route, reply) => {
    const r = await renderWithPlay(<PlansScreen />, { routes: routes({ 'GET /orders/current': ok({ order: order() }) }) });
    await r.settle();
    let answer: () => void = () => undefined;
    r.service.route(route, () => new Promise<Reply>((res) => (answer = () => res(reply()))));
    fireEvent.change(screen.getByLabelText(invoiceTexts.tracking), { target: { value: '4242' } });
    fireEvent.change(screen.getByLabelText(invoiceTexts.discountField), { target: { value: 'OFF10' } });
    const names = [invoiceTexts.send, invoiceTexts.apply, invoiceTexts.cancel];
    expect(names).toContain(pressed);
    const button = (name: string) => screen.getByRole('button', { name });
    for (const name of names) expect(button(name)).toBeEnabled();
    await act(async () => {
      fireEvent.click(button(pressed));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(button(pressed)).toHaveAttribute('aria-busy', 'true');
    for (const name of names.filter((n) => n !== pressed)) {
      expect(button(name), name).toBeDisabled();
      expect(button(name), name).not.toHaveAttribute('aria-busy');
    }
    await act(async () => {
      answer();
      await vi.advanceTimersByTimeAsync(0);
    });
    for (const name of names) expect(button(name), name).toBeEnabled();
  });

  it('while a plan is being bought the trial button is disabled, and while the trial starts the plan buttons are', async () => {
    const r = await renderWithPlay(<PlansScreen />, {
      overview: sampleOverview({ sub: { active: false }, trial: { available: true, days: 3 } }),
      routes: routes(),
    });
    await r.settle();
    let answer: () => void = () => undefined;
    r.service.route('POST /orders', () => new Promise<Reply>((res) => (answer = () => res(fail(409, 'order_pending')))));
    r.service.route('POST /panel/trial', () => new Promise<Reply>((res) => (answer = () => res(fail(409, 'trial_used')))));
    const trial = () => screen.getByRole('button', { name: plansScreenTexts.trialButton });
    const buy = () => screen.getAllByRole('button', { name: new RegExp(planTexts.buy) });
    await act(async () => {
      fireEvent.click(buy()[0]);
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(buy()[0]).toHaveAttribute('aria-busy', 'true');
    expect(trial()).toBeDisabled();
    expect(trial()).not.toHaveAttribute('aria-busy');
    await act(async () => {
      answer();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(trial()).toBeEnabled();
    await act(async () => {
      fireEvent.click(trial());
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(trial()).toHaveAttribute('aria-busy', 'true');
    for (const b of buy()) expect(b).toBeDisabled();
    await act(async () => {
      answer();
      await vi.advanceTimersByTimeAsync(0);
    });
    for (const b of buy()) expect(b).toBeEnabled();
    screen.getByText(errorTexts.trial_used);
  });

  it('shows the trial card when the trial is available and starts it', async () => {
    const r = await renderWithPlay(<PlansScreen />, {
      overview: sampleOverview({ sub: { active: false }, trial: { available: true, days: 3 } }),
      routes: routes({ 'POST /panel/trial': ok({ ok: true }) }),
    });
    await r.settle();
    screen.getByText('3' + plansScreenTexts.trialTitle);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: plansScreenTexts.trialButton }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(r.service.sent('POST /panel/trial')).toHaveLength(1);
  });

  it.each([
    ['rejected with a note', order({ status: 'rejected', note: 'مبلغ کم بود' }), 'پرداخت تأیید نشد: مبلغ کم بود' + outcomeTexts.rejectedEnd],
    ['rejected without a note', order({ status: 'rejected' }), 'پرداخت تأیید نشد' + outcomeTexts.rejectedEnd],
    ['expired', order({ status: 'expired', number: 1007 }), outcomeTexts.expired.replace('{number}', '1007')],
  ])('an order that ended %s shows its notice over the grid', async (_label, ended, text) => {
    const r = await renderWithPlay(<PlansScreen />, {
      routes: routes({ 'GET /orders/current': ok({ order: order({ status: 'pending' }) }), 'GET /orders': ok([ended]) }),
    });
    await r.settle();
    screen.getByText(invoiceTexts.checkingTitle);
    r.service.route('GET /orders/current', ok({ order: null }));
    await act(() => vi.advanceTimersByTimeAsync(ORDER_POLL_MS));
    screen.getByText(text);
    expect(screen.queryByText(outcomeTexts.approvedTitle)).toBeNull();
    expect(screen.getAllByRole('button', { name: new RegExp(planTexts.buy) })).toHaveLength(3);
  });
});
