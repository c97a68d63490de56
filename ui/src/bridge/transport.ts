import type { JsonArgs, Unlisten } from './types';

/** The one road out of the page: commands, events and the page's own window. */
export interface Transport {
  invoke(name: string, args?: JsonArgs): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  window: {
    minimize(): Promise<void>;
    hide(): Promise<void>;
    startDragging(): Promise<void>;
  };
}

let current: Transport | null = null;
let fallback: (() => Transport) | null = null;

/** Registers how the default transport is made (done once by the bridge module). */
export function setDefaultTransport(make: () => Transport): void {
  fallback = make;
}

/** Replaces the transport; null goes back to the default. Tests use this. */
export function setTransport(t: Transport | null): void {
  current = t;
}

export function getTransport(): Transport {
  if (!current) {
    if (!fallback) throw new Error('no transport');
    current = fallback();
  }
  return current;
}
