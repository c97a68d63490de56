import { noticeTexts } from './texts';

export const MAX_MESSAGE = 2000;

export interface SupportMessage {
  id: string;
  from: 'user' | 'admin' | 'system';
  text: string;
  createdAt: string;
}

/** The Persian sentence for one of the service's notice words; any other text as it is. */
export function systemNotice(text: string): string {
  if (text === 'payment_approved') return noticeTexts.payment_approved;
  if (text === 'order_cancelled') return noticeTexts.order_cancelled;
  if (text.startsWith('payment_rejected')) {
    const colon = text.indexOf(':');
    const reason = colon >= 0 ? text.slice(colon + 1).trim() : '';
    return noticeTexts.payment_rejected + (reason ? noticeTexts.reason + reason : '');
  }
  return text;
}

/** The conversation as the service sent it; rows without an id, a sender or a text are left out. */
export function readMessages(value: unknown): SupportMessage[] {
  const list = (value as { messages?: unknown } | null)?.messages;
  if (!Array.isArray(list)) return [];
  const out: SupportMessage[] = [];
  for (const m of list) {
    if (typeof m !== 'object' || m === null) continue;
    const r = m as Record<string, unknown>;
    if (typeof r.id !== 'string' || typeof r.text !== 'string') continue;
    if (r.from !== 'user' && r.from !== 'admin' && r.from !== 'system') continue;
    out.push({ id: r.id, from: r.from, text: r.text, createdAt: typeof r.createdAt === 'string' ? r.createdAt : '' });
  }
  return out;
}
