import { useEffect } from 'react';
import type { Unlisten } from '../bridge/types';
import { useLatest } from './useLatest';

/**
 * Listens to a host event for the component's lifetime. The subscription is
 * asynchronous: teardown waits for it and then ends it, and a failed
 * subscription is ignored.
 */
export function useHostEvent<T>(subscribe: (handler: (payload: T) => void) => Promise<Unlisten>, handler: (payload: T) => void): void {
  const latest = useLatest(handler);
  const subscribeRef = useLatest(subscribe);
  useEffect(() => {
    let active = true;
    const pending = subscribeRef.current((payload) => {
      if (active) latest.current(payload);
    });
    pending.catch(() => undefined);
    return () => {
      active = false;
      pending.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [latest, subscribeRef]);
}
