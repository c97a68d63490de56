import type { LauncherGame } from './catalogue';
import { sheetTexts as t } from './texts';

/** What a sheet button does: open the game with its route, turn on the route alone, stop, or go to the plans. */
export type SheetDoes = 'none' | 'launch' | 'routeOnly' | 'stop' | 'plans';

export interface SheetButton {
  does: SheetDoes;
  label: string;
  kind: 'primary' | 'secondary' | 'ghost' | 'danger';
  size: 'md' | 'lg';
  busy: boolean;
  disabled: boolean;
}

/** What the sheet knows when it draws its buttons. */
export interface SheetState {
  game: Pick<LauncherGame, 'enabled' | 'method'>;
  /** This game's session is the one on. */
  active: boolean;
  /** A press on this game is running. */
  pending: boolean;
  /** A stop is running. */
  stopping: boolean;
  /** The game can be opened from here (a launch address or a program). */
  launchable: boolean;
  /** The account has an active subscription. */
  subscribed: boolean;
}

const button = (does: SheetDoes, label: string, more: Partial<SheetButton> = {}): SheetButton => ({
  does,
  label,
  kind: 'primary',
  size: 'md',
  busy: false,
  disabled: false,
  ...more,
});

/** The sheet's buttons, in order, first match wins: not ready, on, a DNS game without a plan, off. */
export function sheetActions(s: SheetState): SheetButton[] {
  if (!s.game.enabled) return [button('none', t.soon, { kind: 'secondary', disabled: true })];
  if (s.active) {
    const stop = button('stop', t.stop, { kind: 'danger', busy: s.stopping });
    return s.launchable ? [button('launch', t.open, { busy: s.pending }), stop] : [stop];
  }
  if (s.game.method === 'dns' && !s.subscribed) return [button('plans', t.needSub)];
  const main = s.launchable
    ? button('launch', t.startGame, { size: 'lg', busy: s.pending })
    : button('routeOnly', t.turnOn, { size: 'lg', busy: s.pending });
  return s.launchable ? [main, button('routeOnly', t.onlyOn, { kind: 'ghost', disabled: s.pending })] : [main];
}
