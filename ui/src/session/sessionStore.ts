import { ApiError, apiFetch, type ApiOptions } from '../bridge/api';
import { Store } from '../lib/store';
import { pageVisible } from '../lib/visible';

export interface Overview {
  user: { name?: string; phone?: string; role?: string };
  sub: { active?: boolean; kind?: string | null; plan?: string | null; endsAt?: string | null };
  dns: string | null;
  ips: { ip: string; addedAt: string }[];
  maxIps: number;
  currentIp: string;
  registered: boolean;
  currentIpForeign?: boolean;
  trial: { available?: boolean; days?: number };
  pendingOrder: { number: number; status: string } | null;
  mobileSub?: { active?: boolean };
}

/** undefined: not known yet; null: signed out; otherwise the account summary. */
export type SessionData = Overview | null | undefined;

export interface SessionSnapshot {
  data: SessionData;
  offline: boolean;
}

export interface CodeReply {
  ttl?: number;
  resendIn?: number;
  test?: boolean;
  [key: string]: unknown;
}

export type Fetcher = <T>(path: string, options?: ApiOptions) => Promise<T>;

export const REFRESH_MS = 60_000;

/**
 * The account session as the page sees it, fed by the service's summary.
 * A headless store: the provider reads it through getSnapshot/subscribe.
 */
export class SessionStore extends Store<SessionSnapshot> {
  private loadedOnce = false;
  // Bumped by sign-out and by a successful sign-in, so that a summary asked
  // for before either cannot bring the old state back when it arrives late.
  private generation = 0;
  private stopTimer: (() => void) | null = null;
  private readonly fetch: Fetcher;

  constructor(fetch: Fetcher = apiFetch) {
    super({ data: undefined, offline: false });
    this.fetch = fetch;
  }

  /** Mount: the first summary now, then the 60 s schedule. */
  start(): void {
    if (this.mounted) return;
    this.beginRun();
    void this.refresh();
    this.restartTimer();
  }

  stop(): void {
    this.endRun();
    this.clearTimer();
  }

  /** Only a change is told; a new account summary starts the schedule again. */
  protected override set(next: Partial<SessionSnapshot>): void {
    const prev = this.snapshot;
    const merged = { ...prev, ...next };
    if (merged.data === prev.data && merged.offline === prev.offline) return;
    this.replace(merged);
    if (merged.data !== prev.data) this.restartTimer();
  }

  private clearTimer(): void {
    this.stopTimer?.();
    this.stopTimer = null;
  }

  private restartTimer(): void {
    this.clearTimer();
    const data = this.snapshot.data;
    if (!this.mounted || data === undefined || data === null) return;
    this.stopTimer = this.every(REFRESH_MS, () => {
      if (pageVisible()) void this.refresh();
    });
  }

  refresh = async (): Promise<Overview | null> => {
    const generation = this.generation;
    try {
      const overview = await this.fetch<Overview>('/panel/overview');
      if (generation !== this.generation) return null;
      this.loadedOnce = true;
      this.set({ data: overview ?? null, offline: false });
      return overview ?? null;
    } catch (e) {
      if (generation !== this.generation) return null;
      if (e instanceof ApiError && e.status === 401) {
        this.loadedOnce = true;
        this.set({ data: null, offline: false });
      } else if (!this.loadedOnce) {
        this.set({ offline: true });
      }
      return null;
    }
  };

  sendCode = (phone: string): Promise<CodeReply> =>
    this.fetch<CodeReply>('/auth/phone/start', { method: 'POST', json: { phone } });

  /** Signs in or up, then refreshes; yields the new summary, or null when it could not be fetched. */
  verifyCode = async (
    phone: string,
    code: string,
    options: { name?: string; signUp?: boolean } = {},
  ): Promise<Overview | null> => {
    const body: Record<string, string> = { phone, code };
    const name = (options.name ?? '').trim();
    if (name.length >= 2) body.name = name;
    const reply = await this.fetch<{ isNew?: boolean } | null>('/auth/phone/verify', { method: 'POST', json: body });
    this.generation++;
    if (reply?.isNew === true || options.signUp) {
      try {
        await this.fetch('/panel/trial', { method: 'POST' });
      } catch {
        // the trial can be started later from the plans screen or the launcher
      }
    }
    return this.refresh();
  };

  signOut = async (): Promise<void> => {
    try {
      await this.fetch('/auth/logout', { method: 'POST' });
    } catch {
      // the page signs out even when the service could not be told
    }
    this.generation++;
    this.set({ data: null });
  };
}
