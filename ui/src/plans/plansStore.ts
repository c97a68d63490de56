import { apiFetch, apiUploadFile, type ApiOptions } from '../bridge/api';
import { bridge } from '../bridge/bridge';
import { errorText } from '../bridge/errors';
import { Store } from '../lib/store';
import { isOpen, readOrder, readPlans, type Order, type PaymentInfo, type PlanKey, type Plans } from './plansMath';

export const ORDER_POLL_MS = 6_000;

export type PlansAction = 'trial' | 'cancel' | 'proof' | 'discount' | PlanKey;

export interface PlansSnapshot {
  /** null until loaded (and when the load failed). */
  plans: Plans | null;
  payment: PaymentInfo;
  order: Order | null;
  action: PlansAction | null;
  error: string | null;
  trackingCode: string;
  receipt: string | null;
  discountCode: string;
}

export interface PlansDeps {
  refresh: () => Promise<unknown>;
  fetch?: <T>(path: string, options?: ApiOptions) => Promise<T>;
  upload?: typeof apiUploadFile;
  pickImage?: () => Promise<string | null>;
}

const orderPath = (order: Order, action: string) => `/orders/${encodeURIComponent(order.id)}/${action}`;

/**
 * The plans screen's state: the plan table, the open invoice and the user's
 * choices for it. One per shown screen; leaving the screen stops the poll and
 * nothing is set after that.
 */
export class PlansStore extends Store<PlansSnapshot> {
  private polling = false;
  // Tested and set in the same tick, so that a double press runs one action.
  private running = false;
  private readonly deps: PlansDeps;
  private readonly fetch: <T>(path: string, options?: ApiOptions) => Promise<T>;

  constructor(deps: PlansDeps) {
    super({
      plans: null,
      payment: { ready: true, auto: false },
      order: null,
      action: null,
      error: null,
      trackingCode: '',
      receipt: null,
      discountCode: '',
    });
    this.deps = deps;
    this.fetch = deps.fetch ?? apiFetch;
  }

  start(): () => void {
    const run = this.beginRun();
    void this.open();
    // The poll looks at the order when it fires: it asks only while one is open.
    run.every(ORDER_POLL_MS, () => void this.poll());
    return () => run.end();
  }

  private async open(): Promise<void> {
    const [plans, payment, current] = await Promise.allSettled([
      this.fetch<unknown>('/plans'),
      this.fetch<unknown>('/orders/payment-info'),
      this.fetch<unknown>('/orders/current'),
    ]);
    const next: Partial<PlansSnapshot> = {};
    if (plans.status === 'fulfilled') next.plans = readPlans(plans.value);
    else next.error = errorText(plans.reason);
    if (payment.status === 'fulfilled') {
      const p = payment.value as { ready?: unknown; auto?: unknown } | null;
      next.payment = { ready: p?.ready === true, auto: p?.auto === true };
    } else next.payment = { ready: false, auto: false };
    if (current.status === 'fulfilled') {
      next.order = readOrder((current.value as { order?: unknown } | null)?.order);
    }
    this.set(next);
  }

  poll = async (): Promise<void> => {
    const old = this.snapshot.order;
    if (!this.mounted || this.polling || !old || !isOpen(old)) return;
    this.polling = true;
    try {
      let reply: unknown;
      try {
        reply = await this.fetch<unknown>('/orders/current');
      } catch {
        return;
      }
      // The user may have acted while the poll was out (a cancel, a proof, a
      // new order): what the service said before that must not replace it.
      if (this.snapshot.order !== old) return;
      const order = readOrder((reply as { order?: unknown } | null)?.order);
      if (order) {
        this.set({ order });
        return;
      }
      let list: unknown = [];
      try {
        list = await this.fetch<unknown>('/orders');
      } catch {
        list = [];
      }
      if (this.snapshot.order !== old) return;
      const found = Array.isArray(list) ? list.map(readOrder).find((o) => o?.id === old.id) : null;
      this.set({ order: found ?? { ...old, status: 'approved' } });
      void this.deps.refresh().catch(() => undefined);
    } finally {
      this.polling = false;
    }
  };

  private async run(action: PlansAction, work: () => Promise<void>): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.set({ action, error: null });
    try {
      await work();
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.running = false;
      this.set({ action: null });
    }
  }

  startTrial = () =>
    this.run('trial', async () => {
      await this.fetch('/panel/trial', { method: 'POST' });
      await this.deps.refresh();
    });

  buy = (plan: PlanKey) =>
    this.run(plan, async () => {
      this.set({ receipt: null, trackingCode: '', discountCode: '' });
      const order = readOrder(await this.fetch<unknown>('/orders', { method: 'POST', json: { plan } }));
      this.set({ order });
      void this.deps.refresh().catch(() => undefined);
    });

  cancel = () => {
    const order = this.snapshot.order;
    if (!order) return Promise.resolve();
    return this.run('cancel', async () => {
      await this.fetch(orderPath(order, 'cancel'), { method: 'POST' });
      this.set({ order: null });
      await this.deps.refresh();
    });
  };

  sendProof = () => {
    const order = this.snapshot.order;
    const receipt = this.snapshot.receipt;
    const code = this.snapshot.trackingCode.trim();
    if (!order || (!receipt && !code)) return Promise.resolve();
    return this.run('proof', async () => {
      const upload = this.deps.upload ?? apiUploadFile;
      const reply = receipt
        ? await upload<unknown>(orderPath(order, 'proof'), 'receipt', receipt, code ? { trackingCode: code } : {})
        : await this.fetch<unknown>(orderPath(order, 'proof'), { method: 'POST', json: { trackingCode: code } });
      this.set({ order: readOrder(reply) ?? order, receipt: null });
    });
  };

  applyDiscount = () => {
    const order = this.snapshot.order;
    const code = this.snapshot.discountCode.trim();
    if (!order || !code) return Promise.resolve();
    return this.run('discount', async () => {
      const reply = await this.fetch<unknown>(orderPath(order, 'discount'), { method: 'POST', json: { code } });
      this.set({ order: readOrder(reply) ?? order });
    });
  };

  /** The native picker; a cancelled or failed pick changes nothing. */
  pickReceipt = async (): Promise<void> => {
    let path: string | null;
    try {
      path = await (this.deps.pickImage ?? bridge.pickImage)();
    } catch {
      return;
    }
    if (typeof path === 'string' && path !== '') this.set({ receipt: path });
  };

  setTrackingCode = (trackingCode: string) => this.set({ trackingCode });
  setDiscountCode = (discountCode: string) => this.set({ discountCode });
}
