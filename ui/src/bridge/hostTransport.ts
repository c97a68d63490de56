import type { Transport } from './transport';

// Each part of the host bridge is its own chunk, fetched on first use.
const core = () => import('./host/core');
const events = () => import('./host/event');
const win = () => import('./host/window');

export function createHostTransport(): Transport {
  return {
    invoke: async (name, args) => (await core()).invoke(name, args),
    listen: async (name, handler) => (await events()).listen(name, handler),
    window: {
      minimize: async () => (await win()).minimize(),
      hide: async () => (await win()).hide(),
      startDragging: async () => (await win()).startDragging(),
    },
  };
}
