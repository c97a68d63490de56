import { PROCESS_NAME } from '../games/catalogue';
import type { GameSpec } from '../bridge/types';

export const DEFAULT_GRACE = 30;
export const MIN_GRACE = 5;
export const MAX_GRACE = 600;

/** The program names of the names text: split at blanks, commas and Arabic commas; bad names dropped. */
export function programNames(text: string): string[] {
  return text
    .split(/[\s,،]+/u)
    .map((n) => n.trim())
    .filter((n) => PROCESS_NAME.test(n));
}

/** The exit grace in seconds: 30 for no number or 0, then held between 5 and 600. */
export function graceSeconds(text: string): number {
  const n = text.trim() === '' ? NaN : Number(text.trim());
  const value = Number.isFinite(n) && n !== 0 ? n : DEFAULT_GRACE;
  return Math.min(MAX_GRACE, Math.max(MIN_GRACE, value));
}

export function testGame(names: string[]): GameSpec {
  return { id: 'test', name: `Test (${names.join(', ')})`, processes: names };
}

/** A pasted configuration names an interface and a peer (a plain, case-sensitive search). */
export function looksLikeConf(text: string): boolean {
  return text.includes('[Interface]') && text.includes('[Peer]');
}
