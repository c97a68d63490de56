import type { ComponentType } from 'react';
import type { ScreenId } from './NavProvider';
import { AccountScreen } from '../account/AccountScreen';
import { GameLauncher } from '../games/GameLauncher';
import { PlansScreen } from '../plans/PlansScreen';
import { SupportScreen } from '../support/SupportScreen';
import { TunnelTester } from '../tester/TunnelTester';

// The view of each screen.
export const screenViews: Record<ScreenId, ComponentType> = {
  home: GameLauncher,
  plans: PlansScreen,
  support: SupportScreen,
  account: AccountScreen,
  tester: TunnelTester,
};

/** The tester is for administrators; anyone else gets the launcher in its place. */
export function visibleScreen(screen: ScreenId, role: unknown): ScreenId {
  return screen === 'tester' && role !== 'admin' ? 'home' : screen;
}
