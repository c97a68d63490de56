type Interval = ReturnType<typeof setInterval>;

/** One mount of a store: alive from beginRun to its end, with the timers it started. */
export interface Run {
  /** False once this run has ended (a later run has its own). */
  readonly alive: boolean;
  /** Calls fn every ms until the run ends; the returned function stops it sooner. */
  every(ms: number, fn: () => void): () => void;
  /** Ends the run: its timers are cleared and the store takes no update until the next run. */
  end(): void;
}

class MountRun implements Run {
  alive = true;
  private readonly timers = new Set<Interval>();

  constructor(private readonly ended: (run: MountRun) => void) {}

  every(ms: number, fn: () => void): () => void {
    if (!this.alive) return () => undefined;
    const timer = setInterval(fn, ms);
    this.timers.add(timer);
    return () => {
      clearInterval(timer);
      this.timers.delete(timer);
    };
  }

  end(): void {
    if (!this.alive) return;
    this.alive = false;
    for (const timer of this.timers) clearInterval(timer);
    this.timers.clear();
    this.ended(this);
  }
}

/**
 * What every headless store of the page shares: the snapshot that
 * useSyncExternalStore reads (a new object on every change, the same one
 * otherwise), its listeners, and the mount's lifetime. A store that was
 * never started takes updates (it is driven headless); once its run has
 * ended it takes none until it is started again, so that answers arriving
 * after the screen has gone change nothing.
 */
export class Store<S extends object> {
  private current: S;
  private readonly listeners = new Set<() => void>();
  private mount: MountRun | null = null;
  private stopped = false;

  constructor(initial: S) {
    this.current = initial;
  }

  getSnapshot = (): S => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  protected get snapshot(): S {
    return this.current;
  }

  /** A run is going: between beginRun and its end. */
  protected get mounted(): boolean {
    return this.mount !== null;
  }

  /** Replaces the snapshot and tells the listeners; nothing once the run has ended. */
  protected replace(next: S): void {
    if (this.stopped) return;
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }

  protected set(next: Partial<S>): void {
    this.replace({ ...this.current, ...next });
  }

  /** Starts a run (ending one still going). */
  protected beginRun(): Run {
    this.mount?.end();
    const run = new MountRun((ended) => {
      if (this.mount !== ended) return;
      this.mount = null;
      this.stopped = true;
    });
    this.mount = run;
    this.stopped = false;
    return run;
  }

  /** Ends the run that is going, if any. */
  protected endRun(): void {
    this.mount?.end();
  }

  /** Calls fn every ms while the current run goes; nothing when none does. */
  protected every(ms: number, fn: () => void): () => void {
    return this.mount ? this.mount.every(ms, fn) : () => undefined;
  }
}
