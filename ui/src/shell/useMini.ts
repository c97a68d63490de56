import { useCallback, useEffect, useState } from 'react';
import { bridge } from '../bridge/bridge';
import { useHostEvent } from '../lib/useHostEvent';

export const NARROW_QUERY = '(max-width: 519px)';

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof matchMedia === 'function' && matchMedia(NARROW_QUERY).matches);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    const media = matchMedia(NARROW_QUERY);
    const update = () => setNarrow(media.matches);
    update();
    media.addEventListener('change', update);
    return () => media.removeEventListener('change', update);
  }, []);
  return narrow;
}

/** The compact form: asked for by the user or the host, or forced by a narrow window. */
export function useMini(): { mini: boolean; set: (value: boolean) => void } {
  const [stored, setStored] = useState(false);
  const narrow = useNarrow();
  useHostEvent(bridge.onMini, (value) => setStored(value === true));
  const set = useCallback((value: boolean) => {
    setStored(value);
    bridge.setMini(value).catch(() => undefined);
  }, []);
  return { mini: stored || narrow, set };
}
