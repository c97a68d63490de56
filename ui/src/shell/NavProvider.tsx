import { createContext, useContext, useMemo, useState, type ReactNode } from 'react';

export type ScreenId = 'home' | 'plans' | 'support' | 'account' | 'tester';

export interface NavValue {
  screen: ScreenId;
  go: (screen: ScreenId) => void;
}

const NavContext = createContext<NavValue | null>(null);

/** The current screen; switching is immediate and keeps no history. */
export function NavProvider({ children, initial = 'home' }: { children?: ReactNode; initial?: ScreenId }) {
  const [screen, setScreen] = useState<ScreenId>(initial);
  const value = useMemo(() => ({ screen, go: setScreen }), [screen]);
  return <NavContext.Provider value={value}>{children}</NavContext.Provider>;
}

export function useNav(): NavValue {
  const value = useContext(NavContext);
  if (!value) throw new Error('useNav outside NavProvider');
  return value;
}
