import { ApiError, apiFetch, type ApiOptions } from '../bridge/api';
import { bridge } from '../bridge/bridge';
import { failureWord } from '../bridge/errors';
import type { TunnelStatus, Unlisten } from '../bridge/types';
import type { LauncherGame } from '../games/catalogue';
import { isRecord, lookup } from '../lib/hasOwn';
import { Store } from '../lib/store';
import type { Overview } from '../session/sessionStore';
import { readDnsGame, writeDnsGame, type DnsGame, type GameStorage } from './dnsGameStorage';
import { problemCard, problemFromApiError, type ProblemCard, type TunnelUsage } from './problemCards';
import { DEFAULT_GAME_NAME, DNS_SESSION_NAME, ENDED_DEFAULT, endedTexts, type Phase } from './texts';
import { tunnelInUse, tunnelLive, tunnelState, tunnelText } from './tunnelStates';

export const USAGE_MS = 60_000;
export const EXIT_GRACE_SEC = 45;
export const WAIT_FOR_GAME_SEC = 900;
export const FALLBACK_DEVICE_NAME = 'Windows PC';

/** The game a play press carries: a launcher game, or the parts of one the controller reads. */
export type PlayGame = Pick<LauncherGame, 'id' | 'name' | 'method' | 'enabled' | 'processes' | 'detect'>;

export interface ActiveSession {
  mode: 'tunnel' | 'dns';
  gameId: string | null;
  gameName: string;
  tunnel?: TunnelStatus;
}

export interface PlaySnapshot {
  tunnel: TunnelStatus | null;
  phase: Phase | null;
  pending: string | null;
  problem: ProblemCard | null;
  ended: string | null;
  usage: TunnelUsage | null;
  dnsGame: DnsGame | null;
}

/** What the controller needs of game DNS mode; DnsProvider supplies it. */
export interface DnsControl {
  isOn(): boolean;
  connect(): Promise<boolean>;
  disconnect(): Promise<void>;
  lastFailure(): string | null;
}

export interface PlayDeps {
  getOverview: () => Overview | null | undefined;
  dns: DnsControl;
  storage?: GameStorage | null;
  fetch?: <T>(path: string, options?: ApiOptions) => Promise<T>;
}

/** The session the page shows as on: a live tunnel first, else DNS mode. */
export function activeSession(tunnel: TunnelStatus | null, dnsActive: boolean, dnsGame: DnsGame | null): ActiveSession | null {
  if (tunnelLive(tunnel)) {
    const t = tunnel as TunnelStatus;
    const name = tunnelText(t, 'gameName');
    return { mode: 'tunnel', gameId: tunnelText(t, 'gameId') ?? null, gameName: name || DEFAULT_GAME_NAME, tunnel: t };
  }
  if (dnsActive) return { mode: 'dns', gameId: dnsGame?.id ?? null, gameName: dnsGame?.name || DNS_SESSION_NAME };
  return null;
}

/** The notice for a session that ended by itself; null for a stop the user asked for. */
export function endedText(reason: string): string | null {
  const text = lookup(endedTexts, reason);
  return text === undefined ? ENDED_DEFAULT : text;
}

/**
 * The page's single owner of what is being played: turns a press on a game
 * into its route (game DNS mode or a tunnel of its own), launches the game,
 * follows the tunnel's state and reports tunnel sessions to the service.
 * Headless; PlayProvider reads it through getSnapshot/subscribe.
 */
export class PlayController extends Store<PlaySnapshot> {
  private busy = false;
  private live = false;
  private stopUsageTimer: (() => void) | null = null;
  private usageState: string | null = null;
  private sawEvent = false;
  private readonly deps: PlayDeps;
  private readonly fetch: <T>(path: string, options?: ApiOptions) => Promise<T>;

  constructor(deps: PlayDeps) {
    super({
      tunnel: { state: 'off' },
      phase: null,
      pending: null,
      problem: null,
      ended: null,
      usage: null,
      dnsGame: readDnsGame(deps.storage),
    });
    this.deps = deps;
    this.fetch = deps.fetch ?? apiFetch;
  }

  /** Mount: the status once, the tunnel event, and the usage series while a tunnel is live. */
  start(): () => void {
    const run = this.beginRun();
    bridge.tunnelStatus().then(
      (status) => {
        // An event that came first is newer than this answer.
        if (run.alive && !this.sawEvent) this.setTunnel(status ?? null);
      },
      () => undefined,
    );
    const subscription: Promise<Unlisten> = bridge.onTunnel((status) => {
      if (run.alive) this.onTunnel(status ?? null);
    });
    subscription.catch(() => undefined);
    this.setTunnel(this.snapshot.tunnel);
    return () => {
      run.end();
      this.stopUsage();
      subscription.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }

  private onTunnel(status: TunnelStatus | null): void {
    this.sawEvent = true;
    const inUse = tunnelInUse(status);
    if (this.live && !inUse) {
      const reason = tunnelText(status, 'stopReason');
      if (reason !== undefined && reason !== 'user') this.set({ ended: endedText(reason) });
      const gameId = tunnelText(status, 'gameId');
      if (gameId !== undefined) this.report(gameId, 'stop');
    }
    this.live = inUse;
    this.setTunnel(status);
  }

  private setTunnel(status: TunnelStatus | null): void {
    if (status !== this.snapshot.tunnel) this.set({ tunnel: status });
    // The usage series follows the state word, not the object: the host
    // republishes the same state every 2 s.
    const state = tunnelLive(status) ? tunnelState(status) : null;
    if (state === this.usageState && (state === null || this.stopUsageTimer)) return;
    this.stopUsage();
    this.usageState = state;
    if (state === null || !this.mounted) return;
    void this.pollUsage();
    this.stopUsageTimer = this.every(USAGE_MS, () => void this.pollUsage());
  }

  private stopUsage(): void {
    this.stopUsageTimer?.();
    this.stopUsageTimer = null;
    this.usageState = null;
  }

  private async pollUsage(): Promise<void> {
    try {
      const usage = await this.fetch<TunnelUsage>('/panel/tunnel');
      if (this.mounted && isRecord(usage)) this.set({ usage });
    } catch {
      // background polls fail silently
    }
  }

  private report(gameId: string, action: 'start' | 'stop'): void {
    this.fetch('/panel/tunnel/session', { method: 'POST', json: { gameId, action } }).catch(() => undefined);
  }

  clearProblem = (): void => {
    if (this.snapshot.problem) this.set({ problem: null });
  };

  clearEnded = (): void => {
    if (this.snapshot.ended) this.set({ ended: null });
  };

  /** Turns the game's route on and, unless told otherwise, opens the game. */
  play = async (game: PlayGame, options: { launch?: boolean } = {}): Promise<boolean> => {
    if (this.busy) return false;
    this.set({ problem: null, ended: null });
    if (game.enabled === false) return this.fail(problemCard('coming_soon', game.name));
    if (game.method === 'dns' && this.deps.getOverview()?.sub?.active !== true) {
      return this.fail(problemCard('no_subscription', game.name));
    }
    this.busy = true;
    this.set({ pending: game.id });
    const launch = options.launch !== false;
    const before = this.snapshot.tunnel;
    try {
      if (game.method === 'dns') return await this.playDns(game, before, launch);
      if (game.method === 'tunnel') return await this.playTunnel(game, before, launch);
      return this.fail(problemCard('default', game.name));
    } finally {
      this.busy = false;
      this.set({ pending: null, phase: null });
    }
  };

  private fail(card: ProblemCard): false {
    this.set({ problem: card });
    return false;
  }

  private phase(phase: Phase): void {
    this.set({ phase });
  }

  private async stopTunnel(): Promise<void> {
    this.phase('stopping');
    try {
      await bridge.tunnelStop();
    } catch {
      // a tunnel that cannot be stopped is reported by its own status
    }
  }

  private async playDns(game: PlayGame, before: TunnelStatus | null, launch: boolean): Promise<boolean> {
    if (tunnelInUse(before)) await this.stopTunnel();
    if (!this.deps.dns.isOn()) {
      this.phase('uac');
      const on = await this.deps.dns.connect();
      if (!on) return this.fail(problemCard(this.deps.dns.lastFailure() ?? 'dns_failed', game.name));
    }
    const remembered = { id: game.id, name: game.name };
    writeDnsGame(remembered, this.deps.storage);
    this.set({ dnsGame: remembered });
    return launch ? this.launch(game) : true;
  }

  private async playTunnel(game: PlayGame, before: TunnelStatus | null, launch: boolean): Promise<boolean> {
    if (tunnelInUse(before) && tunnelText(before, 'gameId') === game.id) return launch ? this.launch(game) : true;
    const processes = Array.isArray(game.processes) ? game.processes : [];
    if (!processes.length) return this.fail(problemCard('coming_soon', game.name));

    let available = false;
    try {
      available = (await bridge.tunnelAvailable()) === true;
    } catch {
      available = false;
    }
    if (!available) return this.fail(problemCard('engine', game.name));

    if (tunnelInUse(before)) await this.stopTunnel();

    this.phase('checking');
    let usage: TunnelUsage;
    try {
      usage = await this.fetch<TunnelUsage>('/panel/tunnel');
    } catch (e) {
      return this.fail(problemFromApiError(e, game.name));
    }
    if (isRecord(usage)) this.set({ usage });
    if (!isRecord(usage) || usage.allowed !== true) {
      const reason = isRecord(usage) && typeof usage.reason === 'string' ? usage.reason : 'default';
      return this.fail(problemCard(reason, game.name, isRecord(usage) ? usage : null));
    }

    this.phase('device');
    let device: unknown;
    try {
      const publicKey = await bridge.tunnelKey();
      let name = FALLBACK_DEVICE_NAME;
      try {
        const given = await bridge.deviceName();
        if (typeof given === 'string' && given) name = given;
      } catch {
        // keeps the generic name
      }
      device = await this.fetch('/panel/tunnel/devices', {
        method: 'POST',
        json: { publicKey, name, platform: 'windows' },
      });
    } catch (e) {
      return this.fail(e instanceof ApiError ? problemFromApiError(e, game.name) : problemCard(failureWord(e, 'default'), game.name));
    }

    this.phase('uac');
    try {
      await bridge.tunnelStart({
        device,
        game: { id: game.id, name: game.name, processes },
        exitGraceSec: EXIT_GRACE_SEC,
        waitForGameSec: WAIT_FOR_GAME_SEC,
      });
    } catch (e) {
      return this.fail(problemCard(failureWord(e, 'default'), game.name));
    }
    this.report(game.id, 'start');
    this.live = true;
    return launch ? this.launch(game) : true;
  }

  private async launch(game: PlayGame): Promise<boolean> {
    const d = isRecord(game.detect) ? game.detect : null;
    const url = d && typeof d.launchUrl === 'string' && d.launchUrl ? d.launchUrl : null;
    const exe = d && typeof d.exe === 'string' && d.exe ? d.exe : null;
    if (!url && !exe) return true;
    this.phase('launching');
    try {
      await bridge.gameLaunch(url, url ? null : exe);
      return true;
    } catch {
      return this.fail(problemCard('launch_failed', game.name));
    }
  }

  /** Turns off what is on: the tunnel, else game DNS mode. */
  stop = async (): Promise<void> => {
    if (this.busy) return;
    this.busy = true;
    this.set({ phase: 'stopping', problem: null });
    try {
      if (tunnelInUse(this.snapshot.tunnel)) {
        try {
          await bridge.tunnelStop();
        } catch {
          // its status says what happened
        }
      } else if (this.deps.dns.isOn()) {
        await this.deps.dns.disconnect();
      }
    } finally {
      this.busy = false;
      this.set({ phase: null });
    }
  };
}
