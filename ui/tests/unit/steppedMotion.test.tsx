import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSteppedMotion } from '../../src/lib/useSteppedMotion';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setVisibility('visible');
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

// An animation as the page's getAnimations() yields it: endless or not, with
// its own time, recording what the clock does to it.
function fakeAnimation(iterations: number, currentTime = 0) {
  const a = {
    currentTime: currentTime as number | null,
    paused: false,
    sets: 0,
    effect: { getTiming: () => ({ iterations }) },
    pause() {
      a.paused = true;
    },
  };
  return new Proxy(a, {
    set(target, key, value) {
      if (key === 'currentTime') target.sets++;
      return Reflect.set(target, key, value);
    },
  });
}

function mount(animations: ReturnType<typeof fakeAnimation>[]) {
  const root = { getAnimations: () => animations } as unknown as HTMLElement;
  return renderHook(() => useSteppedMotion({ current: root }, 8));
}

describe('useSteppedMotion', () => {
  it('moves the endless animations together at 8 frames a second, leaving the others alone', () => {
    const drift = fakeAnimation(Infinity, 1000);
    const sheen = fakeAnimation(Infinity, 0);
    const entrance = fakeAnimation(1, 200);
    mount([drift, sheen, entrance]);
    expect(drift.paused && sheen.paused).toBe(true);
    expect(entrance.paused).toBe(false);

    vi.advanceTimersByTime(1000);
    // each keeps its own phase and runs at the wall clock's speed
    expect(drift.currentTime).toBe(2000);
    expect(sheen.currentTime).toBe(1000);
    expect(drift.sets).toBe(1 + 8);
    expect(entrance.sets).toBe(0);
    expect(entrance.currentTime).toBe(200);
  });

  it('stops while the page is hidden and goes on from the wall clock when it is back', () => {
    const drift = fakeAnimation(Infinity, 0);
    const { unmount } = mount([drift]);
    vi.advanceTimersByTime(500);
    setVisibility('hidden');
    const sets = drift.sets;
    vi.advanceTimersByTime(10_000);
    expect(drift.sets).toBe(sets);

    setVisibility('visible');
    expect(drift.currentTime).toBe(10_500);
    unmount();
    const after = drift.sets;
    vi.advanceTimersByTime(1000);
    expect(drift.sets).toBe(after);
  });
});
