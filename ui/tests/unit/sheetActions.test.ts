import { describe, expect, it } from 'vitest';
import { sheetActions, type SheetState } from '../../src/games/sheetActions';
import { sheetTexts as t } from '../../src/games/texts';

const state = (more: Partial<SheetState> & { method?: 'dns' | 'tunnel'; enabled?: boolean } = {}): SheetState => {
  const { method = 'dns', enabled = true, ...rest } = more;
  return { game: { method, enabled }, active: false, pending: false, stopping: false, launchable: true, subscribed: true, ...rest };
};

// Each button as does:label:kind:size, with +busy / +disabled where set.
const shown = (s: SheetState) =>
  sheetActions(s).map((b) => `${b.does}:${b.label}:${b.kind}:${b.size}${b.busy ? '+busy' : ''}${b.disabled ? '+disabled' : ''}`);

describe('sheetActions', () => {
  it.each([
    ['not ready, even when on and without a plan', state({ enabled: false, active: true, subscribed: false }), [`none:${t.soon}:secondary:md+disabled`]],
    ['on, openable', state({ active: true }), [`launch:${t.open}:primary:md`, `stop:${t.stop}:danger:md`]],
    ['on, openable, a press running', state({ active: true, pending: true }), [`launch:${t.open}:primary:md+busy`, `stop:${t.stop}:danger:md`]],
    ['on, stopping', state({ active: true, stopping: true }), [`launch:${t.open}:primary:md`, `stop:${t.stop}:danger:md+busy`]],
    ['on, not openable', state({ active: true, launchable: false }), [`stop:${t.stop}:danger:md`]],
    ['on without a plan (a tunnel game) still stops', state({ method: 'tunnel', active: true, subscribed: false, launchable: false }), [`stop:${t.stop}:danger:md`]],
    ['on without a plan (a DNS game) still stops', state({ active: true, subscribed: false, launchable: false }), [`stop:${t.stop}:danger:md`]],
    ['a DNS game without a plan', state({ subscribed: false }), [`plans:${t.needSub}:primary:md`]],
    ['a tunnel game without a plan may start', state({ method: 'tunnel', subscribed: false, launchable: false }), [`routeOnly:${t.turnOn}:primary:lg`]],
    ['off, openable', state(), [`launch:${t.startGame}:primary:lg`, `routeOnly:${t.onlyOn}:ghost:md`]],
    ['off, openable, a press running', state({ pending: true }), [`launch:${t.startGame}:primary:lg+busy`, `routeOnly:${t.onlyOn}:ghost:md+disabled`]],
    ['off, not openable', state({ launchable: false }), [`routeOnly:${t.turnOn}:primary:lg`]],
    ['off, not openable, a press running', state({ launchable: false, pending: true }), [`routeOnly:${t.turnOn}:primary:lg+busy`]],
    ['a stop running elsewhere does not mark an off game', state({ stopping: true }), [`launch:${t.startGame}:primary:lg`, `routeOnly:${t.onlyOn}:ghost:md`]],
  ])('%s', (_name, s, buttons) => {
    expect(shown(s)).toEqual(buttons);
  });
});
