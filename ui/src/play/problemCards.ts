import { ApiError } from '../bridge/api';
import { formatBytes } from '../bridge/format';
import { fill } from '../lib/fill';
import { hasOwn, isRecord } from '../lib/hasOwn';
import { cardTexts, ctaTexts, DEFAULT_GAME_NAME } from './texts';
import type { Tone } from '../components';

export type CardAction = 'plans' | 'support' | 'retry' | 'close';

export interface ProblemCard {
  code: string;
  tone: Tone;
  title: string;
  text: string;
  cta?: { label: string; action: CardAction };
}

/** GET /panel/tunnel: whether the account may start a game tunnel now, and today's use. */
export interface TunnelUsage {
  allowed: boolean;
  reason: string | null;
  devices?: unknown;
  usedTodayBytes?: number;
  capTodayBytes?: number;
  resetsAt?: unknown;
}

type TextKey = keyof typeof cardTexts;
interface Row {
  tone: Tone;
  texts: TextKey;
  cta?: { label: string; action: CardAction };
}

const retry = { label: ctaTexts.retry, action: 'retry' } as const;
const support = { label: ctaTexts.support, action: 'support' } as const;
const ok = { label: ctaTexts.ok, action: 'close' } as const;

const rows: Readonly<Record<string, Row>> = Object.freeze({
  no_subscription: { tone: 'warn', texts: 'no_subscription', cta: { label: ctaTexts.plans, action: 'plans' } },
  cap_reached: { tone: 'warn', texts: 'cap_reached', cta: ok },
  disabled: { tone: 'bad', texts: 'disabled', cta: support },
  coming_soon: { tone: 'info', texts: 'coming_soon' },
  not_ready: { tone: 'info', texts: 'not_ready' },
  uac_denied: { tone: 'warn', texts: 'uac_denied', cta: retry },
  engine: { tone: 'bad', texts: 'engine', cta: support },
  wintun_missing: { tone: 'bad', texts: 'engine', cta: support },
  adapter: { tone: 'bad', texts: 'adapter', cta: retry },
  busy: { tone: 'warn', texts: 'busy', cta: ok },
  key: { tone: 'bad', texts: 'settings', cta: retry },
  config: { tone: 'bad', texts: 'settings', cta: retry },
  bad_request: { tone: 'bad', texts: 'settings', cta: retry },
  dns_block: { tone: 'bad', texts: 'settings', cta: retry },
  timeout: { tone: 'warn', texts: 'timeout', cta: retry },
  tunnel_unavailable: { tone: 'warn', texts: 'tunnel_unavailable', cta: retry },
  network: { tone: 'warn', texts: 'network', cta: retry },
  unauthorized: { tone: 'bad', texts: 'unauthorized' },
  dns_failed: { tone: 'bad', texts: 'dns_failed', cta: retry },
  launch_failed: { tone: 'info', texts: 'launch_failed' },
});
const defaultRow: Row = { tone: 'bad', texts: 'default', cta: retry };

function capText(usage: TunnelUsage | null | undefined): string {
  const cap = isRecord(usage) ? usage.capTodayBytes : undefined;
  return typeof cap === 'number' && Number.isFinite(cap) && cap !== 0 ? ` (${formatBytes(cap)})` : '';
}

/** The card for a failure's code; a code the table does not know gets the default card. */
export function problemCard(code: unknown, gameName?: string | null, usage?: TunnelUsage | null): ProblemCard {
  const known = typeof code === 'string' && hasOwn(rows, code);
  const row = known ? rows[code] : defaultRow;
  const game = typeof gameName === 'string' && gameName !== '' ? gameName : DEFAULT_GAME_NAME;
  const [title, template] = cardTexts[row.texts];
  const text = fill(template, { game, cap: row.texts === 'cap_reached' ? capText(usage) : '' });
  const card: ProblemCard = { code: known ? code : 'default', tone: row.tone, title, text };
  if (row.cta) card.cta = { ...row.cta };
  return card;
}

/** The card for a failed service call. */
export function problemFromApiError(error: unknown, gameName?: string | null): ProblemCard {
  if (!(error instanceof ApiError)) return problemCard('default', gameName);
  switch (error.status) {
    case 404:
      return problemCard('not_ready', gameName);
    case 503:
      return problemCard('tunnel_unavailable', gameName);
    case 401:
      return problemCard('unauthorized', gameName);
    case 0:
      return problemCard('network', gameName);
    default:
      return problemCard(error.code, gameName);
  }
}
