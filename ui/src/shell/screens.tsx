import type { ComponentType } from 'react';
import type { ScreenId } from './NavProvider';
import { GameLauncher } from '../games/GameLauncher';

// The view of each screen. The launcher, plans, support, account and tester
// screens take these places as they are built; until then a screen is empty.
function EmptyScreen() {
  return null;
}

export const screenViews: Record<ScreenId, ComponentType> = {
  home: GameLauncher,
  plans: EmptyScreen,
  support: EmptyScreen,
  account: EmptyScreen,
  tester: EmptyScreen,
};

/** The tester is for administrators; anyone else gets the launcher in its place. */
export function visibleScreen(screen: ScreenId, role: unknown): ScreenId {
  return screen === 'tester' && role !== 'admin' ? 'home' : screen;
}
