import type { TunnelStatus } from '../bridge/types';
import { isRecord } from '../lib/hasOwn';
import { randomInt } from './rng';
import { SERVER_ENDPOINT, TUNNEL_ADDRESS } from './sample';
import { emit, inactiveDns, mockState, sleep, type MockState } from './state';

function setStatus(state: MockState, status: TunnelStatus): TunnelStatus {
  state.tunnel = status;
  emit('talvo://tunnel', status);
  return status;
}

function stopTimer(state: MockState): void {
  if (state.tunnelTimer) clearInterval(state.tunnelTimer);
  state.tunnelTimer = null;
}

function tick(state: MockState): void {
  const s = state.tunnel;
  if (s.state === 'off' || s.state === 'stopped') {
    stopTimer(state);
    return;
  }
  const now = Date.now();
  const running = !state.flags.has('norun') && now - (s.startedAt ?? now) > 6000;
  const next: TunnelStatus = {
    ...s,
    state: 'connected',
    handshakeAt: now - 4000,
    gameRunning: running,
    gameSeen: !!s.gameSeen || running,
    rxBytes: (s.rxBytes ?? 0) + randomInt(40_000, 70_000),
    txBytes: (s.txBytes ?? 0) + randomInt(12_000, 20_000),
  };
  if (running) delete next.autoStopInSec;
  else next.autoStopInSec = 900;
  setStatus(state, next);
}

/** tunnel_start: starting, the elevation wait, then a session whose state moves on its own. */
export async function tunnelStart(args: Record<string, unknown>, state: MockState = mockState()): Promise<TunnelStatus> {
  const session = isRecord(args.session) ? args.session : {};
  const game = isRecord(session.game) ? session.game : {};
  const gameId = typeof game.id === 'string' ? game.id : undefined;
  const gameName = typeof game.name === 'string' ? game.name : undefined;
  stopTimer(state);
  setStatus(state, { state: 'starting', gameId, gameName });
  await sleep(2600);
  if (state.flags.has('uacno')) {
    setStatus(state, { state: 'off', error: 'uac_denied' });
    throw 'uac_denied';
  }
  const status: TunnelStatus = {
    state: 'connecting',
    gameId,
    gameName,
    startedAt: Date.now(),
    gameRunning: false,
    gameSeen: false,
    rxBytes: 0,
    txBytes: 0,
    address: TUNNEL_ADDRESS,
    endpoint: SERVER_ENDPOINT,
    autoStopInSec: 900,
  };
  if (state.dns.active) {
    state.dns = inactiveDns();
    emit('talvo://dns', { ...state.dns });
    status.dnsModeStopped = true;
  }
  setStatus(state, status);
  state.tunnelTimer = setInterval(() => tick(state), 2000);
  return { ...status };
}

export function tunnelStop(state: MockState = mockState()): TunnelStatus {
  stopTimer(state);
  const stopped = setStatus(state, { ...state.tunnel, state: 'stopped', stopReason: 'user' });
  // A start that came in meanwhile owns the status now; its session is not off.
  setTimeout(() => {
    if (state.tunnel === stopped) setStatus(state, { state: 'off' });
  }, 400);
  return { ...stopped };
}
