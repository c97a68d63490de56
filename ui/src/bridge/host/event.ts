import { ipc } from './core';

/** Subscribes to a host event; yields the function that ends the subscription. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const bridge = ipc();
  const id = await bridge.listen(event, handler);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    bridge.unlisten(event, id).catch(() => undefined);
  };
}
