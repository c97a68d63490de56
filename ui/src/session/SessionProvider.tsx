import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { SessionStore, type CodeReply, type Overview, type SessionData } from './sessionStore';

export interface SessionValue {
  data: SessionData;
  offline: boolean;
  refresh: () => Promise<Overview | null>;
  sendCode: (phone: string) => Promise<CodeReply>;
  verifyCode: (phone: string, code: string, options?: { name?: string; signUp?: boolean }) => Promise<Overview | null>;
  signOut: () => Promise<void>;
}

const SessionContext = createContext<SessionValue | null>(null);

export function SessionProvider({ children, store: given }: { children?: ReactNode; store?: SessionStore }) {
  const [store] = useState(() => given ?? new SessionStore());
  const { data, offline } = useSyncExternalStore(store.subscribe, store.getSnapshot);

  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);

  const value = useMemo<SessionValue>(
    () => ({
      data,
      offline,
      refresh: store.refresh,
      sendCode: store.sendCode,
      verifyCode: store.verifyCode,
      signOut: store.signOut,
    }),
    [data, offline, store],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionValue {
  const value = useContext(SessionContext);
  if (!value) throw new Error('useSession outside SessionProvider');
  return value;
}
