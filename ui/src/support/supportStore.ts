import { apiFetch, type ApiOptions } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { pageVisible } from '../lib/visible';
import { readMessages, type SupportMessage } from './systemNotice';

export const SUPPORT_POLL_MS = 5_000;

export interface SupportSnapshot {
  /** null before the first successful load. */
  messages: SupportMessage[] | null;
  text: string;
  error: string | null;
  sending: boolean;
}

/** The support chat of one shown screen: the conversation, the typed text and the send. */
export class SupportStore {
  private snapshot: SupportSnapshot = { messages: null, text: '', error: null, sending: false };
  private listeners = new Set<() => void>();
  private alive = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private sending = false;
  private readonly fetch: <T>(path: string, options?: ApiOptions) => Promise<T>;

  constructor(fetch: <T>(path: string, options?: ApiOptions) => Promise<T> = apiFetch) {
    this.fetch = fetch;
  }

  getSnapshot = (): SupportSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: Partial<SupportSnapshot>): void {
    if (!this.alive) return;
    this.snapshot = { ...this.snapshot, ...next };
    for (const l of [...this.listeners]) l();
  }

  start(): () => void {
    this.alive = true;
    void this.load(true);
    this.timer = setInterval(() => {
      if (pageVisible()) void this.load(false);
    }, SUPPORT_POLL_MS);
    return () => {
      this.alive = false;
      if (this.timer) clearInterval(this.timer);
      this.timer = null;
    };
  }

  /** Loads the conversation and marks it read; only the first load shows its failure. */
  load = async (showError: boolean): Promise<void> => {
    let reply: unknown;
    try {
      reply = await this.fetch<unknown>('/support/messages');
    } catch (e) {
      if (showError) this.set({ error: errorText(e) });
      return;
    }
    this.set({ messages: readMessages(reply) });
    if (this.alive) this.fetch('/support/read', { method: 'POST' }).catch(() => undefined);
  };

  setText = (text: string) => this.set({ text });

  /** Sends the given text (a quick question) or the typed one. */
  send = async (given?: string): Promise<void> => {
    const text = (given ?? this.snapshot.text).trim();
    if (!text || this.sending) return;
    this.sending = true;
    this.set({ sending: true, error: null });
    try {
      await this.fetch('/support/messages', { method: 'POST', json: { text } });
      this.set({ text: '' });
      await this.load(false);
    } catch (e) {
      this.set({ error: errorText(e) });
    } finally {
      this.sending = false;
      this.set({ sending: false });
    }
  };
}
