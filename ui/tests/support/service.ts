import { FakeTransport } from './fakeTransport';
import { setTransport } from '../../src/bridge/transport';

export type Reply = { status: number; data: unknown };
type Route = Reply | ((body: unknown) => Reply | Promise<Reply>);

/** A fake service behind api_request; each answer is a fresh copy, as JSON from the host is. */
export function fakeService(routes: Record<string, Route> = {}) {
  const table = new Map<string, Route>(Object.entries(routes));
  const fake = new FakeTransport().on('api_request', async (args) => {
    const key = `${args?.method} ${args?.path}`;
    const route = table.get(key);
    if (!route) return { status: 404, data: { error: 'not_found' } };
    const reply = typeof route === 'function' ? await route(args?.body) : route;
    return structuredClone(reply);
  });
  setTransport(fake);
  return {
    fake,
    route: (key: string, r: Route) => table.set(key, r),
    sent: (key: string) => fake.calls.filter((c) => c.name === 'api_request' && `${c.args?.method} ${c.args?.path}` === key),
  };
}
