import type { TunnelStatus } from '../bridge/types';
import { isRecord } from '../lib/hasOwn';

// A published tunnel status may be null, or a record without a state: both
// read as "no state" everywhere in the page.

const IN_USE = new Set(['starting', 'stopping', 'waiting', 'connecting', 'connected']);
const LIVE = new Set(['waiting', 'connecting', 'connected']);

/** The status's state word, or null when there is none. */
export function tunnelState(s: unknown): string | null {
  return isRecord(s) && typeof s.state === 'string' ? s.state : null;
}

/** A tunnel is being started, is up, or is being stopped. */
export function tunnelInUse(s: unknown): boolean {
  const state = tunnelState(s);
  return state !== null && IN_USE.has(state);
}

/** The service holds a session. */
export function tunnelLive(s: unknown): boolean {
  const state = tunnelState(s);
  return state !== null && LIVE.has(state);
}

/** A text field of a status, or undefined when absent or of another type. */
export function tunnelText(s: TunnelStatus | null | undefined, key: 'gameId' | 'gameName' | 'stopReason' | 'error'): string | undefined {
  if (!isRecord(s)) return undefined;
  const v = s[key];
  return typeof v === 'string' ? v : undefined;
}

/** A numeric field of a status, or undefined when absent or not a finite number. */
export function tunnelNumber(s: TunnelStatus | null | undefined, key: string): number | undefined {
  if (!isRecord(s)) return undefined;
  const v = s[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

export function tunnelFlag(s: TunnelStatus | null | undefined, key: string): boolean {
  return isRecord(s) && s[key] === true;
}
