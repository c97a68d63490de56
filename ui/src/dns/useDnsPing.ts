import { useEffect, useState } from 'react';
import { bridge } from '../bridge/bridge';
import { pageVisible } from '../lib/visible';

export const PING_MS = 10_000;

/**
 * The DNS server's answer time while a DNS session is shown: undefined until
 * the first answer (or without an address), then milliseconds, or null when
 * the last ping got no answer. Pings only while the page is visible.
 */
export function useDnsPing(server?: string | null): number | null | undefined {
  const [measured, setMeasured] = useState<{ value: number | null } | undefined>(undefined);

  useEffect(() => {
    if (!server) return;
    let active = true;
    const ping = () => {
      if (!pageVisible()) return;
      bridge.dnsPing(server).then(
        (ms) => {
          if (active) setMeasured({ value: typeof ms === 'number' && Number.isFinite(ms) ? ms : null });
        },
        () => {
          if (active) setMeasured({ value: null });
        },
      );
    };
    ping();
    const timer = setInterval(ping, PING_MS);
    const onVisibility = () => {
      if (pageVisible()) ping();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      active = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [server]);

  if (!server) return undefined;
  return measured?.value;
}
