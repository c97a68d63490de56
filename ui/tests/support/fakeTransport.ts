import type { Transport } from '../../src/bridge/transport';
import type { JsonArgs, Unlisten } from '../../src/bridge/types';

export interface Call {
  name: string;
  args: JsonArgs | undefined;
}

type Answer = (args: JsonArgs | undefined) => unknown;

/** Records every call, answers from a script, and emits events on demand. */
export class FakeTransport implements Transport {
  calls: Call[] = [];
  windowCalls: string[] = [];
  private answers = new Map<string, Answer>();
  private listeners = new Map<string, Set<(p: unknown) => void>>();

  /** Answers a command; a thrown value becomes the command's failure. */
  on(name: string, answer: Answer): this {
    this.answers.set(name, answer);
    return this;
  }

  invoke = async (name: string, args?: JsonArgs): Promise<unknown> => {
    this.calls.push({ name, args });
    const answer = this.answers.get(name);
    if (!answer) return null;
    return answer(args);
  };

  listen = async (name: string, handler: (payload: unknown) => void): Promise<Unlisten> => {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  };

  emit(name: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(name) ?? [])]) h(payload);
  }

  listenerCount(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  window = {
    minimize: async () => void this.windowCalls.push('minimize'),
    hide: async () => void this.windowCalls.push('hide'),
    startDragging: async () => void this.windowCalls.push('startDragging'),
  };
}

/** A fake service behind api_request: route "METHOD /path" to {status, data}. */
export function apiRoutes(routes: Record<string, (body: unknown) => { status: number; data: unknown }>): Answer {
  return (args) => {
    const key = `${String(args?.method)} ${String(args?.path)}`;
    const route = Object.prototype.hasOwnProperty.call(routes, key) ? routes[key] : undefined;
    if (!route) return { status: 404, data: { error: 'not_found' } };
    return route(args?.body);
  };
}
