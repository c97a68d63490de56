import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import type { ReactNode } from 'react';
import { DnsProvider } from '../../src/dns/DnsProvider';
import { PlayProvider, usePlay, type PlayValue } from '../../src/play/PlayProvider';
import { SessionProvider } from '../../src/session/SessionProvider';
import { SessionStore, type Overview } from '../../src/session/sessionStore';
import { NavProvider, useNav, type NavValue } from '../../src/shell/NavProvider';
import { fakeService, type Reply } from './service';
import { sampleOverview } from './fixtures';

export interface Rendered {
  service: ReturnType<typeof fakeService>;
  play: () => PlayValue;
  nav: () => NavValue;
  settle: () => Promise<void>;
}

/** Renders a view inside the page's providers, over a fake host and service. */
export async function renderWithPlay(
  view: ReactNode,
  opts: {
    overview?: Overview | null;
    routes?: Record<string, Reply>;
    dnsOn?: boolean;
    commands?: Record<string, (args: Record<string, unknown> | undefined) => unknown>;
  } = {},
): Promise<Rendered> {
  const overview = opts.overview === undefined ? sampleOverview() : opts.overview;
  const service = fakeService({
    'GET /panel/overview': overview ? { status: 200, data: overview } : { status: 401, data: null },
    'POST /panel/tunnel/session': { status: 204, data: null },
    ...opts.routes,
  });
  const dns = {
    active: !!opts.dnsOn,
    server: opts.dnsOn ? '192.0.2.53' : null,
    zones: opts.dnsOn ? 26 : 0,
    verified: opts.dnsOn ? true : null,
    lastError: null,
  };
  service.fake.on('dns_status', () => ({ ...dns }));
  service.fake.on('tunnel_status', () => ({ state: 'off' }));
  for (const [name, answer] of Object.entries(opts.commands ?? {})) service.fake.on(name, answer);
  let playValue!: PlayValue;
  let navValue!: NavValue;
  function Probe() {
    playValue = usePlay();
    navValue = useNav();
    return null;
  }
  render(
    <SessionProvider store={new SessionStore()}>
      <NavProvider>
        <DnsProvider>
          <PlayProvider>
            <Probe />
            {view}
          </PlayProvider>
        </DnsProvider>
      </NavProvider>
    </SessionProvider>,
  );
  const settle = async () => {
    await act(() => vi.advanceTimersByTimeAsync(0));
  };
  await settle();
  return { service, play: () => playValue, nav: () => navValue, settle };
}
