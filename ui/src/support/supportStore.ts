import { apiFetch, type ApiOptions } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Store } from '../lib/store';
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
export class SupportStore extends Store<SupportSnapshot> {
  private sending = false;
  private readonly fetch: <T>(path: string, options?: ApiOptions) => Promise<T>;

  constructor(fetch: <T>(path: string, options?: ApiOptions) => Promise<T> = apiFetch) {
    super({ messages: null, text: '', error: null, sending: false });
    this.fetch = fetch;
  }

  start(): () => void {
    const run = this.beginRun();
    void this.load(true);
    run.every(SUPPORT_POLL_MS, () => {
      if (pageVisible()) void this.load(false);
    });
    return () => run.end();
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
    if (this.mounted) this.fetch('/support/read', { method: 'POST' }).catch(() => undefined);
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
