import { apiFetch } from '../bridge/api';
import { bridge } from '../bridge/bridge';
import type { DetectResult } from '../bridge/types';
import { clock } from '../lib/clock';
import { isRecord } from '../lib/hasOwn';

/** A catalogue entry after cleaning. */
export interface GameEntry {
  id: string;
  name: string;
  cover: string;
  platforms: unknown[];
  method: 'dns' | 'tunnel';
  windows: { processes: string[] } | null;
  note: string;
  enabled: boolean;
}

/** What the launcher shows and the play controller receives. */
export interface LauncherGame extends GameEntry {
  processes: string[];
  detect: DetectResult | null;
  playable: boolean;
}

export type Detections = Record<string, DetectResult>;

export const PROCESS_NAME = /^[A-Za-z0-9_ .()-]{1,64}\.exe$/i;
export const CACHE_MS = 300_000;

export const BUILT_IN_COVERS: ReadonlySet<string> = new Set([
  'apex',
  'bf6',
  'cod',
  'dbd',
  'fc26',
  'finals',
  'fortnite',
  'helldivers2',
  'naraka',
  'ow2',
  'r6',
  'rivals',
  'rocketleague',
]);

function processNames(windows: unknown): string[] {
  if (!isRecord(windows) || !Array.isArray(windows.processes)) return [];
  return windows.processes.filter((p): p is string => typeof p === 'string' && PROCESS_NAME.test(p));
}

/** Keeps the entries the page can use, in the catalogue's order; anything but a list is empty. */
export function sanitizeGames(value: unknown): GameEntry[] {
  if (!Array.isArray(value)) return [];
  const games: GameEntry[] = [];
  for (const e of value) {
    if (!isRecord(e)) continue;
    if (typeof e.id !== 'string' || typeof e.name !== 'string') continue;
    if (e.method !== 'dns' && e.method !== 'tunnel') continue;
    if (!Array.isArray(e.platforms) || !e.platforms.includes('windows')) continue;
    const processes = processNames(e.windows);
    games.push({
      id: e.id,
      name: e.name,
      cover: typeof e.cover === 'string' ? e.cover : '',
      platforms: e.platforms,
      method: e.method,
      windows: processes.length ? { processes } : null,
      note: typeof e.note === 'string' ? e.note : '',
      enabled: e.enabled !== false,
    });
  }
  return games;
}

let cache: { time: number; list: GameEntry[] } | null = null;

/** The cleaned catalogue: from the cache for 5 minutes after the request that filled it began. */
export async function loadGames(force = false): Promise<GameEntry[]> {
  if (force || !cache || clock.now() - cache.time > CACHE_MS) {
    const began = clock.now();
    const reply = await apiFetch<unknown>('/games');
    cache = { time: began, list: sanitizeGames(reply) };
  }
  return cache.list;
}

/** Which games are installed or running; never fails. */
export async function detectGames(games: GameEntry[]): Promise<Detections> {
  const specs = games
    .filter((g) => (g.windows?.processes.length ?? 0) > 0)
    .map((g) => ({ id: g.id, name: g.name, processes: g.windows!.processes }));
  if (!specs.length) return {};
  let answer: unknown;
  try {
    answer = await bridge.gamesDetect(specs);
  } catch {
    return {};
  }
  const map: Detections = Object.create(null);
  if (!Array.isArray(answer)) return map;
  for (const d of answer) {
    if (isRecord(d) && typeof d.id === 'string') map[d.id] = d as unknown as DetectResult;
  }
  return map;
}

function detectionOf(detections: Detections, id: string): DetectResult | null {
  return Object.prototype.hasOwnProperty.call(detections, id) ? detections[id] : null;
}

function rank(g: LauncherGame): number {
  if (!g.playable) return 3;
  if (g.detect?.running === true) return 0;
  if (g.detect?.installed === true) return 1;
  return 2;
}

/** The launcher's games: running first, then installed, then the rest, then what cannot be played. */
export function orderGames(games: GameEntry[], detections: Detections): LauncherGame[] {
  const built = games.map((g) => {
    const processes = g.windows?.processes ?? [];
    return {
      ...g,
      processes,
      detect: detectionOf(detections, g.id),
      playable: g.enabled && (g.method === 'dns' || processes.length > 0),
    };
  });
  return built
    .map((g, i) => ({ g, i, r: rank(g) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.g);
}

// The service's site address, asked once per page for covers given as paths.
let site = '';
let siteAsked = false;
const siteListeners = new Set<() => void>();

export function loadSiteUrl(): void {
  if (siteAsked) return;
  siteAsked = true;
  bridge.siteUrl().then(
    (url) => {
      if (typeof url !== 'string') return;
      site = url.replace(/\/+$/, '');
      for (const l of [...siteListeners]) l();
    },
    () => undefined,
  );
}

export function siteUrl(): string {
  return site;
}

export function subscribeSiteUrl(listener: () => void): () => void {
  siteListeners.add(listener);
  return () => siteListeners.delete(listener);
}

/** The address of a game's cover, or undefined when the monogram is shown instead. */
export function coverUrl(game: { id: string; cover?: string }, size: 240 | 400 = 400, siteAddress = site): string | undefined {
  if (BUILT_IN_COVERS.has(game.id)) return `/games/${game.id}-${size}.webp`;
  const cover = game.cover ?? '';
  if (cover.startsWith('https://')) return cover;
  if (cover && siteAddress) return siteAddress + (cover.startsWith('/') ? '' : '/') + cover;
  return undefined;
}

/** One or two letters for a game without a cover. */
export function monogram(name: string): string {
  const words = name
    .replace(/[^A-Za-z0-9 ]/g, ' ')
    .split(/\s+/)
    .filter((w) => /^[A-Z0-9]/.test(w));
  const letters = words
    .slice(0, 2)
    .map((w) => w[0])
    .join('');
  return letters || 'T';
}

/** Tests: forget the cache and the site address. */
export function resetCatalogue(): void {
  cache = null;
  site = '';
  siteAsked = false;
  siteListeners.clear();
}
