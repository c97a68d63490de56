import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { skipReason, useFlows, type Flow } from './harness';

// A stand-in for the desktop program's injected bridge, with the shape of
// docs/bridge.md: invoke, listen and unlisten. It records what the page asks
// for and answers like a host whose service says "signed out".
function fakeHost() {
  type Handler = (payload: unknown) => void;
  const calls: { cmd: string; args: unknown }[] = [];
  const listeners = new Map<number, { event: string; handler: Handler }>();
  let next = 1;
  const w = window as unknown as Record<string, unknown>;
  w.__hostCalls = calls;
  w.__hostEmit = (event: string, payload: unknown) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
  w.__hostListeners = () => [...listeners.values()].map((l) => l.event);
  w.__talvo_ipc = {
    invoke: async (cmd: string, args?: unknown) => {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
      if (cmd === 'api_request') return { status: 401, data: null };
      if (cmd === 'set_mini') return null;
      if (cmd.startsWith('plugin:window|')) return null;
      throw `Command ${cmd} not found`;
    },
    listen: async (event: string, handler: Handler) => {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten: async (_event: string, id: number) => {
      listeners.delete(id);
    },
  };
}

/** The script assets the page has fetched, by chunk name. */
function loadedScripts(flow: Flow): string[] {
  return flow.scripts
    .map((p) => /^\/assets\/([a-z]+)-[\w-]{8}\.js$/.exec(p)?.[1])
    .filter((n): n is string => !!n)
    .sort();
}

describe.skipIf(skipReason !== null)(`the page inside a host${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });
  let flow: Flow | null = null;

  it('boots through the host bridge, loads its chunks under the policy and reaches the sign-in screen', async () => {
    flow = await flows.open('?mock=admin', { initScript: fakeHost });
    const page = flow.page;
    await page.getByRole('heading', { name: 'Login و Store قفله؟' }).waitFor();
    const state = await page.evaluate(() => ({
      browserClass: document.documentElement.classList.contains('browser'),
      calls: (window as unknown as { __hostCalls: unknown[] }).__hostCalls,
      listeners: (window as unknown as { __hostListeners(): string[] }).__hostListeners(),
    }));
    // Not the mock: the summary went to the host, and the mock flags mean nothing here.
    expect(state.browserClass).toBe(false);
    expect(state.calls).toContainEqual({ cmd: 'api_request', args: { method: 'GET', path: '/panel/overview', body: null } });
    // The DNS and play providers ask for their states and follow their events through the host too.
    expect(state.calls).toContainEqual({ cmd: 'dns_status', args: {} });
    expect(state.calls).toContainEqual({ cmd: 'tunnel_status', args: {} });
    expect([...state.listeners].sort()).toEqual(['talvo://dns', 'talvo://mini', 'talvo://register', 'talvo://tunnel']);
    expect(loadedScripts(flow!)).toEqual(['core', 'event', 'index']);

    // The host's event reaches the page: the compact view, and back.
    await page.evaluate(() => (window as unknown as { __hostEmit(e: string, p: unknown): void }).__hostEmit('talvo://mini', true));
    await page.locator('.mini-view').waitFor();
    await page.evaluate(() => (window as unknown as { __hostEmit(e: string, p: unknown): void }).__hostEmit('talvo://mini', false));
    await page.locator('.auth').waitFor();

    // The window calls name the page's window; the window chunk loads on first use.
    await page.getByRole('button', { name: 'بستن' }).click();
    await page.getByRole('button', { name: 'کوچک کردن' }).click();
    await page.getByRole('button', { name: 'حالت کوچک' }).click();
    const windowCall = (c: { cmd: string }) => c.cmd.startsWith('plugin:window|') || c.cmd === 'set_mini';
    await page.waitForFunction(
      () =>
        (window as unknown as { __hostCalls: { cmd: string }[] }).__hostCalls.filter(
          (c) => c.cmd.startsWith('plugin:window|') || c.cmd === 'set_mini',
        ).length >= 3,
    );
    const all = await page.evaluate(() => (window as unknown as { __hostCalls: { cmd: string; args: unknown }[] }).__hostCalls);
    const calls = all.filter(windowCall);
    expect(calls).toEqual([
      { cmd: 'plugin:window|hide', args: { label: 'main' } },
      { cmd: 'plugin:window|minimize', args: { label: 'main' } },
      { cmd: 'set_mini', args: { mini: true } },
    ]);
    expect(loadedScripts(flow!)).toEqual(['core', 'event', 'index', 'window']);
  });

  it('in a plain browser the host chunks are never fetched', async () => {
    flow = await flows.open('?mock=guest');
    await flow.page.getByRole('heading', { name: 'Login و Store قفله؟' }).waitFor();
    await flow.page.getByRole('button', { name: 'بستن' }).click();
    await flow.page.clock.runFor(500);
    expect(loadedScripts(flow)).toEqual(['index']);
  });
});
