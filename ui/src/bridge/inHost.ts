// Inside the desktop program the host injects its script bridge before any
// page script runs; in a plain browser it is absent.
export const HOST_GLOBAL = '__talvo_ipc';

export function detectHost(w: unknown = typeof window === 'undefined' ? undefined : window): boolean {
  return typeof w === 'object' && w !== null && (w as Record<string, unknown>)[HOST_GLOBAL] != null;
}

export const inHost: boolean = detectHost();
