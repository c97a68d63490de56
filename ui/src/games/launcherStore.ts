import { apiFetch } from '../bridge/api';
import { errorText } from '../bridge/errors';
import { Store } from '../lib/store';
import { pageVisible } from '../lib/visible';
import { detectGames, loadGames, orderGames, type LauncherGame } from './catalogue';

export const LAUNCHER_POLL_MS = 30_000;

export interface LauncherSnapshot {
  /** The ordered list; null until the first load. */
  games: LauncherGame[] | null;
  loadError: string | null;
  trialBusy: boolean;
  trialError: string | null;
  registering: boolean;
}

/**
 * The launcher screen's own state: the list (shown before detection ends,
 * then ordered by it), the load error, and the trial and registration
 * buttons. One per mounted launcher; nothing is set once it has stopped.
 */
export class LauncherStore extends Store<LauncherSnapshot> {
  private loads = 0;

  constructor() {
    super({ games: null, loadError: null, trialBusy: false, trialError: null, registering: false });
  }

  start(): () => void {
    const run = this.beginRun();
    void this.load();
    run.every(LAUNCHER_POLL_MS, () => {
      if (pageVisible()) void this.load();
    });
    return () => run.end();
  }

  load = async (force = false): Promise<void> => {
    // Only the latest load may change the list, so that a slow older one
    // cannot replace a newer list.
    const mine = ++this.loads;
    let games;
    try {
      games = await loadGames(force);
    } catch (e) {
      if (mine === this.loads) this.set({ loadError: errorText(e) });
      return;
    }
    if (!this.mounted || mine !== this.loads) return;
    if (!this.snapshot.games) this.set({ games: orderGames(games, {}) });
    this.set({ loadError: null });
    const detections = await detectGames(games);
    if (mine === this.loads) this.set({ games: orderGames(games, detections) });
  };

  startTrial = async (refresh: () => unknown): Promise<void> => {
    if (this.snapshot.trialBusy) return;
    this.set({ trialBusy: true, trialError: null });
    try {
      await apiFetch('/panel/trial', { method: 'POST' });
      await refresh();
      this.set({ trialBusy: false });
    } catch (e) {
      this.set({ trialBusy: false, trialError: errorText(e) });
    }
  };

  register = async (registerNow: () => Promise<unknown>): Promise<void> => {
    if (this.snapshot.registering) return;
    this.set({ registering: true });
    try {
      await registerNow();
    } finally {
      this.set({ registering: false });
    }
  };
}
