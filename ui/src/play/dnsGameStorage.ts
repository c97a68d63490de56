import { isRecord } from '../lib/hasOwn';

export const DNS_GAME_KEY = 'talvo.dnsGame';

export interface DnsGame {
  id: string;
  name: string;
}

export type GameStorage = Pick<Storage, 'getItem' | 'setItem'>;

function pageStorage(): GameStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The last game played through DNS mode; anything unreadable or of another shape is none. */
export function readDnsGame(storage: GameStorage | null = pageStorage()): DnsGame | null {
  try {
    const text = storage?.getItem(DNS_GAME_KEY);
    if (typeof text !== 'string') return null;
    const value: unknown = JSON.parse(text);
    if (isRecord(value) && typeof value.id === 'string' && typeof value.name === 'string') {
      return { id: value.id, name: value.name };
    }
  } catch {
    // not JSON, or storage refused
  }
  return null;
}

export function writeDnsGame(game: DnsGame, storage: GameStorage | null = pageStorage()): void {
  try {
    storage?.setItem(DNS_GAME_KEY, JSON.stringify({ id: game.id, name: game.name }));
  } catch {
    // a full or refused storage only loses the name of the DNS session
  }
}
