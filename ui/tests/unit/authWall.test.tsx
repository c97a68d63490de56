import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthScreen, WALL_DROP_MS } from '../../src/session/AuthScreen';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setVisibility('visible');
});

function setVisibility(state: 'visible' | 'hidden') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

const wall = (c: HTMLElement) => c.querySelector('.cover-wall');
const advance = (ms: number) =>
  act(() => {
    vi.advanceTimersByTime(ms);
  });

describe('the sign-in screen while the window is hidden', () => {
  it('lets the cover wall go after a while hidden and has it back the moment it is shown', () => {
    const { container } = render(<AuthScreen />);
    expect(container.querySelectorAll('.cover-wall img')).toHaveLength(48);

    setVisibility('hidden');
    advance(WALL_DROP_MS - 1);
    expect(wall(container)).not.toBeNull();
    advance(1);
    expect(wall(container)).toBeNull();
    // the rest of the screen stays, so that showing the window shows it at once
    expect(container.querySelector('.auth .welcome')).not.toBeNull();

    setVisibility('visible');
    expect(container.querySelectorAll('.cover-wall img')).toHaveLength(48);
  });

  it('keeps the wall through a short hide, and a new hide counts from its own start', () => {
    const { container } = render(<AuthScreen />);
    setVisibility('hidden');
    advance(WALL_DROP_MS / 2);
    setVisibility('visible');
    advance(WALL_DROP_MS);
    expect(wall(container)).not.toBeNull();

    setVisibility('hidden');
    advance(WALL_DROP_MS / 2);
    expect(wall(container)).not.toBeNull();
    advance(WALL_DROP_MS / 2);
    expect(wall(container)).toBeNull();
  });
});
