import type { Transport } from './transport';
import { mockInvoke } from '../mock/mockInvoke';

// In a plain browser the mock answers every command, events arrive as window
// custom events, and the window calls have nothing to act on.
export function createBrowserTransport(): Transport {
  return {
    invoke: (name, args) => mockInvoke(name, args),
    listen: async (name, handler) => {
      const listener = (e: Event) => handler((e as CustomEvent).detail);
      window.addEventListener(name, listener);
      return () => window.removeEventListener(name, listener);
    },
    window: {
      minimize: async () => undefined,
      hide: async () => undefined,
      startDragging: async () => undefined,
    },
  };
}
