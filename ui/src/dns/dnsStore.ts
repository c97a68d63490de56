import { bridge } from '../bridge/bridge';
import { failureWord } from '../bridge/errors';
import type { DnsStatus, RegisterResult, Unlisten } from '../bridge/types';
import { isRecord } from '../lib/hasOwn';
import { Store } from '../lib/store';
import type { Overview } from '../session/sessionStore';

export type DnsOperation = 'connect' | 'disconnect';
export type DnsView = 'connecting' | 'disconnecting' | 'error' | 'warn' | 'checking' | 'on' | 'off';

export interface DnsFailure {
  code: string;
  action: DnsOperation;
}

export interface DnsSnapshot {
  status: DnsStatus;
  register: RegisterResult | null;
  running: DnsOperation | null;
  failure: DnsFailure | null;
}

export interface DnsDeps {
  /** The current account summary (undefined or null when there is none). */
  getOverview: () => Overview | null | undefined;
  /** Refreshes the account summary; always the session's current operation. */
  refresh: () => unknown;
}

export const initialDnsStatus = (): DnsStatus => ({ active: false, server: null, zones: 0, verified: null, lastError: null });

/** The one display state of game DNS mode, first match wins. */
export function dnsView(s: Pick<DnsSnapshot, 'status' | 'running' | 'failure'>): DnsView {
  if (s.running === 'connect') return 'connecting';
  if (s.running === 'disconnect') return 'disconnecting';
  if (s.failure || s.status.lastError) return 'error';
  if (s.status.active === true) {
    if (s.status.verified === false) return 'warn';
    if (s.status.verified === null || s.status.verified === undefined) return 'checking';
    return 'on';
  }
  return 'off';
}

/**
 * The page's mirror of game DNS mode: the last status and registration the
 * desktop program reported, and the operations that switch the mode. A
 * headless store; DnsProvider reads it through getSnapshot/subscribe.
 */
export class DnsStore extends Store<DnsSnapshot> {
  private lastFailureWord: string | null = null;
  private readonly deps: DnsDeps;

  constructor(deps: DnsDeps) {
    super({ status: initialDnsStatus(), register: null, running: null, failure: null });
    this.deps = deps;
  }

  /** Mount: the status once, and both events for as long as the returned stop is not called. */
  start(): () => void {
    const run = this.beginRun();
    bridge.dnsStatus().then(
      (status) => {
        if (run.alive && isRecord(status)) this.set({ status });
      },
      () => undefined,
    );
    const subscriptions: Promise<Unlisten>[] = [
      bridge.onDns((status) => {
        if (run.alive && isRecord(status)) this.set({ status });
      }),
      bridge.onRegister((register) => {
        if (!run.alive || !isRecord(register)) return;
        this.set({ register });
        if (register.result === 'ok') this.refresh();
      }),
    ];
    for (const s of subscriptions) s.catch(() => undefined);
    return () => {
      run.end();
      for (const s of subscriptions) s.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }

  private refresh(): void {
    try {
      Promise.resolve(this.deps.refresh()).catch(() => undefined);
    } catch {
      // a failed refresh leaves the summary as it was
    }
  }

  isOn = (): boolean => this.snapshot.status.active === true;

  lastFailure = (): string | null => this.lastFailureWord;

  connect = async (): Promise<boolean> => {
    this.lastFailureWord = null;
    this.set({ running: 'connect', failure: null });
    const dns = this.deps.getOverview()?.dns;
    try {
      const status = await bridge.dnsConnect(typeof dns === 'string' ? dns : '');
      const next = isRecord(status) ? status : this.snapshot.status;
      this.set({ status: next, running: null });
      this.refresh();
      return next.active === true;
    } catch (e) {
      const code = failureWord(e, 'failed');
      this.lastFailureWord = code;
      this.set({ running: null, failure: { code, action: 'connect' } });
      return false;
    }
  };

  disconnect = async (): Promise<void> => {
    this.set({ running: 'disconnect', failure: null });
    try {
      const status = await bridge.dnsDisconnect();
      this.set({ running: null, ...(isRecord(status) ? { status } : {}) });
    } catch (e) {
      const code = failureWord(e, 'failed');
      this.lastFailureWord = code;
      this.set({ running: null, failure: { code, action: 'disconnect' } });
    }
  };

  registerNow = async (): Promise<RegisterResult | null> => {
    let register: RegisterResult;
    try {
      register = await bridge.registerIp();
    } catch {
      return null;
    }
    if (!isRecord(register)) return null;
    this.set({ register });
    if (register.result === 'ok') this.refresh();
    return register;
  };
}
