import { apiFetch, type ApiOptions } from '../bridge/api';
import { bridge } from '../bridge/bridge';
import { errorText } from '../bridge/errors';
import type { TunnelStatus, Unlisten } from '../bridge/types';
import { Store } from '../lib/store';
import { WAIT_FOR_GAME_SEC } from '../play/playController';
import { problemCard } from '../play/problemCards';
import { graceSeconds, looksLikeConf, programNames, testGame } from './testerInput';

export type TesterAction = 'account' | 'conf' | 'stop';

export interface TesterSnapshot {
  status: TunnelStatus | null;
  /** The running action: the stop while one runs, else the start that runs. */
  action: TesterAction | null;
  /** The start that runs, also while a stop cuts it short: its button stays busy. */
  starting: 'account' | 'conf' | null;
  error: string | null;
}

/** What one start asks for. The configuration text is passed in and never kept here. */
export interface TesterStart {
  names: string;
  grace: string;
  conf?: string;
}

/** The line for a failed start: a word from the desktop program with its card's title, else the service's text. */
export function failureLine(reason: unknown): string {
  if (typeof reason === 'string') return `${problemCard(reason).title} (${reason})`;
  return errorText(reason);
}

/**
 * The tester's status and running action. It drives the same commands as the
 * play controller without anything around them.
 */
export class TesterStore extends Store<TesterSnapshot> {
  private running: 'account' | 'conf' | null = null;
  private stopping = false;
  private readonly fetch: <T>(path: string, options?: ApiOptions) => Promise<T>;

  constructor(fetch: <T>(path: string, options?: ApiOptions) => Promise<T> = apiFetch) {
    super({ status: { state: 'off' }, action: null, starting: null, error: null });
    this.fetch = fetch;
  }

  start(): () => void {
    const run = this.beginRun();
    bridge.tunnelStatus().then(
      (status) => this.set({ status: status ?? null }),
      () => undefined,
    );
    const subscription: Promise<Unlisten> = bridge.onTunnel((status) => this.set({ status: status ?? null }));
    subscription.catch(() => undefined);
    return () => {
      run.end();
      subscription.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }

  begin = async (kind: 'account' | 'conf', input: TesterStart): Promise<void> => {
    if (this.running) return;
    this.running = kind;
    this.set({ action: this.stopping ? 'stop' : kind, starting: kind, error: null });
    try {
      const names = programNames(input.names);
      if (!names.length) throw 'bad_request';
      const game = testGame(names);
      const exitGraceSec = graceSeconds(input.grace);
      if (kind === 'conf') {
        const conf = input.conf ?? '';
        if (!looksLikeConf(conf)) throw 'config';
        await bridge.tunnelStart({ conf, game, exitGraceSec, waitForGameSec: WAIT_FOR_GAME_SEC });
      } else {
        const publicKey = await bridge.tunnelKey();
        const name = await bridge.deviceName();
        const device = await this.fetch<unknown>('/panel/tunnel/devices', {
          method: 'POST',
          json: { publicKey, name, platform: 'windows' },
        });
        await bridge.tunnelStart({ device, game, exitGraceSec, waitForGameSec: WAIT_FOR_GAME_SEC });
      }
    } catch (e) {
      this.set({ error: failureLine(e) });
    } finally {
      this.running = null;
      this.set({ action: this.stopping ? 'stop' : null, starting: null });
    }
  };

  /** Stop may cut a start short, so it does not wait for one. */
  stop = async (): Promise<void> => {
    if (this.stopping) return;
    this.stopping = true;
    this.set({ action: 'stop' });
    try {
      await bridge.tunnelStop();
    } catch {
      // the status says what happened
    } finally {
      this.stopping = false;
      this.set({ action: this.running });
    }
  };
}
