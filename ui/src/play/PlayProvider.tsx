import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { TunnelStatus } from '../bridge/types';
import { useDns } from '../dns/DnsProvider';
import { useLatest } from '../lib/useLatest';
import { useSession } from '../session/SessionProvider';
import { activeSession, PlayController, type ActiveSession, type PlayGame } from './playController';
import type { ProblemCard, TunnelUsage } from './problemCards';
import type { Phase } from './texts';

export interface PlayValue {
  active: ActiveSession | null;
  tunnel: TunnelStatus | null;
  phase: Phase | null;
  pending: string | null;
  problem: ProblemCard | null;
  ended: string | null;
  usage: TunnelUsage | null;
  play: (game: PlayGame, options?: { launch?: boolean }) => Promise<boolean>;
  stop: () => Promise<void>;
  clearProblem: () => void;
  clearEnded: () => void;
}

const PlayContext = createContext<PlayValue | null>(null);

export function PlayProvider({ children, controller: given }: { children?: ReactNode; controller?: PlayController }) {
  const session = useSession();
  const dns = useDns();
  const latestSession = useLatest(session);
  const latestDns = useLatest(dns);
  const [controller] = useState(
    () =>
      given ??
      new PlayController({
        getOverview: () => latestSession.current.data,
        dns: {
          isOn: () => latestDns.current.status.active === true,
          connect: () => latestDns.current.connect(),
          disconnect: () => latestDns.current.disconnect(),
          lastFailure: () => latestDns.current.lastFailure(),
        },
      }),
  );
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  useEffect(() => controller.start(), [controller]);

  const dnsActive = dns.status.active === true;
  const active = useMemo(
    () => activeSession(snapshot.tunnel, dnsActive, snapshot.dnsGame),
    [snapshot.tunnel, dnsActive, snapshot.dnsGame],
  );
  const value = useMemo<PlayValue>(
    () => ({
      active,
      tunnel: snapshot.tunnel,
      phase: snapshot.phase,
      pending: snapshot.pending,
      problem: snapshot.problem,
      ended: snapshot.ended,
      usage: snapshot.usage,
      play: controller.play,
      stop: controller.stop,
      clearProblem: controller.clearProblem,
      clearEnded: controller.clearEnded,
    }),
    [active, snapshot, controller],
  );
  return <PlayContext.Provider value={value}>{children}</PlayContext.Provider>;
}

export function usePlay(): PlayValue {
  const value = useContext(PlayContext);
  if (!value) throw new Error('usePlay outside PlayProvider');
  return value;
}

