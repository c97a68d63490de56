import { useEffect, type RefObject } from 'react';
import { clock } from './clock';

/**
 * Drives the endless animations inside `ref` (the cover wall's drift, its
 * sheen, the blade's breathing) from one clock at `fps` frames a second
 * instead of the display's rate, and stops them while the page is hidden.
 *
 * Each of those frames costs a full composite of a large tilted scene; in
 * software rendering (no GPU) that kept several cores busy at 60 frames a
 * second, for a drift of about ten pixels a second. The animations keep
 * their keyframes, durations and directions: only the frame rate changes,
 * and all of them step together, so each tick is one composite. Animations
 * that end (entrances) are left alone, and so is everything under reduced
 * motion, where nothing repeats.
 */
export function useSteppedMotion(ref: RefObject<HTMLElement | null>, fps = 8): void {
  useEffect(() => {
    const root = ref.current;
    if (!root || typeof root.getAnimations !== 'function') return;
    const started = clock.now();
    // For each animation taken over: its time at the clock's start.
    const base = new WeakMap<Animation, number>();
    let timer: ReturnType<typeof setInterval> | null = null;

    const tick = () => {
      const elapsed = clock.now() - started;
      for (const a of root.getAnimations({ subtree: true })) {
        if (a.effect?.getTiming().iterations !== Infinity) continue;
        let b = base.get(a);
        if (b === undefined) {
          b = Number(a.currentTime ?? 0) - elapsed;
          base.set(a, b);
          a.pause();
        }
        a.currentTime = b + elapsed;
      }
    };
    const sync = () => {
      const visible = document.visibilityState === 'visible';
      if (visible && timer === null) {
        tick();
        timer = setInterval(tick, 1000 / fps);
      } else if (!visible && timer !== null) {
        // Paused animations draw nothing: no frame at all while hidden.
        clearInterval(timer);
        timer = null;
      }
    };
    sync();
    document.addEventListener('visibilitychange', sync);
    return () => {
      document.removeEventListener('visibilitychange', sync);
      if (timer !== null) clearInterval(timer);
    };
  }, [ref, fps]);
}
