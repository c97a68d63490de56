import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Store, type Run } from '../../src/lib/store';

interface Counts {
  n: number;
  label: string;
}

/** The primitive as a store sees it: set, replace, runs and their timers. */
class Probe extends Store<Counts> {
  constructor() {
    super({ n: 0, label: 'a' });
  }
  put = (next: Partial<Counts>) => this.set(next);
  swap = (next: Counts) => this.replace(next);
  begin = (): Run => this.beginRun();
  finish = () => this.endRun();
  tick = (ms: number, fn: () => void) => this.every(ms, fn);
  isMounted = () => this.mounted;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('Store', () => {
  it('keeps one snapshot object until a change, then a new one with the rest kept', () => {
    const s = new Probe();
    const first = s.getSnapshot();
    expect(s.getSnapshot()).toBe(first);
    s.put({ n: 1 });
    const second = s.getSnapshot();
    expect(second).not.toBe(first);
    expect(second).toEqual({ n: 1, label: 'a' });
    expect(first).toEqual({ n: 0, label: 'a' });
    expect(s.getSnapshot()).toBe(second);
    const whole = { n: 5, label: 'b' };
    s.swap(whole);
    expect(s.getSnapshot()).toBe(whole);
  });

  it('tells each listener of each change until it unsubscribes; one listener may remove another', () => {
    const s = new Probe();
    const seen: string[] = [];
    const offA = s.subscribe(() => seen.push(`a${s.getSnapshot().n}`));
    let offB = () => {};
    offB = s.subscribe(() => {
      seen.push(`b${s.getSnapshot().n}`);
      offA();
    });
    s.put({ n: 1 });
    // a listener removed during a round is still told of that round, not of the next
    s.put({ n: 2 });
    offB();
    s.put({ n: 3 });
    expect(seen).toEqual(['a1', 'b1', 'b2']);
    offB();
    expect(s.getSnapshot().n).toBe(3);
  });

  it('a store never started takes updates; after its run ends it takes none until started again', () => {
    const s = new Probe();
    const listener = vi.fn();
    s.subscribe(listener);
    s.put({ n: 1 });
    expect(s.getSnapshot().n).toBe(1);
    const run = s.begin();
    expect(run.alive).toBe(true);
    expect(s.isMounted()).toBe(true);
    s.put({ n: 2 });
    run.end();
    expect(run.alive).toBe(false);
    expect(s.isMounted()).toBe(false);
    const before = s.getSnapshot();
    s.put({ n: 3 });
    s.swap({ n: 4, label: 'z' });
    expect(s.getSnapshot()).toBe(before);
    expect(listener).toHaveBeenCalledTimes(2);
    const again = s.begin();
    s.put({ n: 5 });
    expect(s.getSnapshot().n).toBe(5);
    again.end();
  });

  it('a new run ends the one before it; the old run ending late does not stop the new one', () => {
    const s = new Probe();
    const first = s.begin();
    const second = s.begin();
    expect(first.alive).toBe(false);
    expect(second.alive).toBe(true);
    first.end();
    expect(s.isMounted()).toBe(true);
    s.put({ n: 1 });
    expect(s.getSnapshot().n).toBe(1);
    s.finish();
    expect(second.alive).toBe(false);
    s.finish();
  });

  it('clears the timers of a run when it ends, and a timer stopped sooner stays stopped', () => {
    const s = new Probe();
    const run = s.begin();
    const a = vi.fn();
    const b = vi.fn();
    const c = vi.fn();
    run.every(1000, a);
    const stopB = s.tick(500, b);
    const stopC = run.every(250, c);
    vi.advanceTimersByTime(1000);
    expect([a.mock.calls.length, b.mock.calls.length, c.mock.calls.length]).toEqual([1, 2, 4]);
    stopC();
    stopC();
    vi.advanceTimersByTime(1000);
    expect(c).toHaveBeenCalledTimes(4);
    run.end();
    vi.advanceTimersByTime(5000);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([2, 4]);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('starts no timer outside a run', () => {
    const s = new Probe();
    const fn = vi.fn();
    s.tick(100, fn)();
    const run = s.begin();
    run.end();
    run.every(100, fn);
    s.tick(100, fn);
    vi.advanceTimersByTime(1000);
    expect(fn).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });
});
