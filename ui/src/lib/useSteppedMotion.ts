import { useEffect, useState, type RefObject } from 'react';
import { clock } from './clock';

/** The frames of a stepped motion, for what moves by script rather than by an animation. */
export interface SteppedFrames {
  /** Milliseconds since the motion started (0 before it has). */
  elapsed(): number;
  /** `listener` runs on every frame with the elapsed time; answers how to stop it. */
  onFrame(listener: (elapsedMs: number) => void): () => void;
}

function makeFrames() {
  let started: number | null = null;
  const listeners = new Set<(elapsedMs: number) => void>();
  return {
    frames: {
      elapsed: () => (started === null ? 0 : clock.now() - started),
      onFrame(listener: (elapsedMs: number) => void) {
        listeners.add(listener);
        return () => void listeners.delete(listener);
      },
    } satisfies SteppedFrames,
    start: () => (started = clock.now()),
    emit: (elapsedMs: number) => listeners.forEach((l) => l(elapsedMs)),
  };
}

/**
 * Drives the endless animations inside `ref` (the cover wall's sheen, the
 * blade's breathing) and the frames' listeners (the wall's drift) from one
 * clock at `fps` frames a second instead of the display's rate, and stops
 * them while the page is hidden.
 *
 * Each frame repaints the sign-in screen, all of it: the wall lies under
 * everything. At the display's rate that kept cores busy for a drift of
 * about ten pixels a second. The animations keep their keyframes, durations
 * and directions: only the frame rate changes, and all of them step
 * together, so each tick is one paint. Animations that end (entrances) are
 * left alone, and so is everything under reduced motion, where nothing
 * repeats.
 */
export function useSteppedMotion(ref: RefObject<HTMLElement | null>, fps = 8): SteppedFrames {
  const [motion] = useState(makeFrames);
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    const animated = typeof root.getAnimations === 'function';
    const started = motion.start();
    // For each animation taken over: its time at the clock's start.
    const base = new WeakMap<Animation, number>();
    let timer: ReturnType<typeof setInterval> | null = null;

    const tick = () => {
      const elapsed = clock.now() - started;
      for (const a of animated ? root.getAnimations({ subtree: true }) : []) {
        if (a.effect?.getTiming().iterations !== Infinity) continue;
        let b = base.get(a);
        if (b === undefined) {
          b = Number(a.currentTime ?? 0) - elapsed;
          base.set(a, b);
          a.pause();
        }
        a.currentTime = b + elapsed;
      }
      motion.emit(elapsed);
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
  }, [ref, fps, motion]);
  return motion.frames;
}
