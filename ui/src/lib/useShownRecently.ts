import { useEffect, useState } from 'react';

const isVisible = () => typeof document === 'undefined' || document.visibilityState === 'visible';

/**
 * False once the page has been hidden (the window in the tray) for `afterMs`
 * without a break, true again the moment it is shown.
 *
 * For what is worth dropping while nobody looks at it: the sign-in screen's
 * cover wall holds decoded covers and large composited layers, which a user
 * who keeps the program in the tray beside a game would otherwise keep away
 * from the game. A short hide (a click on the tray icon and back) keeps it.
 */
export function useShownRecently(afterMs: number): boolean {
  const [shown, setShown] = useState(true);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const sync = () => {
      if (isVisible()) {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        setShown(true);
      } else if (timer === null) {
        timer = setTimeout(() => {
          timer = null;
          setShown(false);
        }, afterMs);
      }
    };
    sync();
    document.addEventListener('visibilitychange', sync);
    return () => {
      document.removeEventListener('visibilitychange', sync);
      if (timer !== null) clearTimeout(timer);
    };
  }, [afterMs]);
  return shown;
}
