// The host's script bridge: loaded on first use, only inside the desktop program.
// event.ts and window.ts import from here and from nowhere else, so that the
// build keeps exactly three small bridge chunks.

export interface TalvoIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

export function ipc(): TalvoIpc {
  const handle = (window as unknown as { __talvo_ipc?: TalvoIpc }).__talvo_ipc;
  if (!handle) throw new Error('host bridge missing');
  return handle;
}

/** Invokes a host command; the answer or the host's error passes through unchanged. */
export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  return ipc().invoke(cmd, args ?? {});
}
