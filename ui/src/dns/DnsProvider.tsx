import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { DnsStatus, RegisterResult } from '../bridge/types';
import { useLatest } from '../lib/useLatest';
import { useSession } from '../session/SessionProvider';
import { DnsStore, dnsView, type DnsView } from './dnsStore';

export interface DnsValue {
  status: DnsStatus;
  view: DnsView;
  register: RegisterResult | null;
  connect: () => Promise<boolean>;
  disconnect: () => Promise<void>;
  lastFailure: () => string | null;
  registerNow: () => Promise<RegisterResult | null>;
}

const DnsContext = createContext<DnsValue | null>(null);

export function DnsProvider({ children, store: given }: { children?: ReactNode; store?: DnsStore }) {
  const session = useSession();
  const latest = useLatest(session);
  const [store] = useState(
    () =>
      given ??
      new DnsStore({
        getOverview: () => latest.current.data,
        refresh: () => latest.current.refresh(),
      }),
  );
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);

  useEffect(() => store.start(), [store]);

  const value = useMemo<DnsValue>(
    () => ({
      status: snapshot.status,
      view: dnsView(snapshot),
      register: snapshot.register,
      connect: store.connect,
      disconnect: store.disconnect,
      lastFailure: store.lastFailure,
      registerNow: store.registerNow,
    }),
    [snapshot, store],
  );
  return <DnsContext.Provider value={value}>{children}</DnsContext.Provider>;
}

export function useDns(): DnsValue {
  const value = useContext(DnsContext);
  if (!value) throw new Error('useDns outside DnsProvider');
  return value;
}
