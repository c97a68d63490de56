import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppShell } from '../../src/shell/AppShell';
import { DnsProvider } from '../../src/dns/DnsProvider';
import { PlayProvider } from '../../src/play/PlayProvider';
import { NavProvider, useNav, type ScreenId } from '../../src/shell/NavProvider';
import { shellTexts } from '../../src/shell/texts';
import { SessionProvider, useSession } from '../../src/session/SessionProvider';
import { SessionStore } from '../../src/session/sessionStore';
import { splashTexts, welcomeTexts } from '../../src/session/texts';
import { fakeService, type Reply } from '../support/service';
import { sampleOverview } from '../support/fixtures';

let narrow = false;
const mediaListeners = new Set<() => void>();

function stubMatchMedia() {
  vi.stubGlobal('matchMedia', (query: string) => ({
    get matches() {
      return query === '(max-width: 519px)' && narrow;
    },
    media: query,
    addEventListener: (_: string, l: () => void) => mediaListeners.add(l),
    removeEventListener: (_: string, l: () => void) => mediaListeners.delete(l),
  }));
}

function setNarrow(value: boolean) {
  narrow = value;
  for (const l of [...mediaListeners]) l();
}

beforeEach(() => {
  vi.useFakeTimers();
  narrow = false;
  mediaListeners.clear();
  stubMatchMedia();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

const overview = (role = 'user', active = true) =>
  sampleOverview({
    user: { name: ' Sara ', phone: '0935', role },
    sub: active
      ? { active: true, kind: 'paid', plan: 'quarterly', endsAt: new Date(Date.now() + 10 * 86_400_000 - 1000).toISOString() }
      : { active: false },
  });

let nav: ReturnType<typeof useNav>;
let session: ReturnType<typeof useSession>;
function Probe() {
  nav = useNav();
  session = useSession();
  return null;
}

async function renderShell(first: Reply | Promise<Reply>, screenId: ScreenId = 'home') {
  const s = fakeService({ 'GET /panel/overview': () => first, 'POST /auth/logout': { status: 200, data: { ok: true } } });
  render(
    <SessionProvider store={new SessionStore()}>
      <NavProvider initial={screenId}>
        <Probe />
        <DnsProvider>
          <PlayProvider>
            <AppShell />
          </PlayProvider>
        </DnsProvider>
      </NavProvider>
    </SessionProvider>,
  );
  await settle();
  return s;
}

type View = 'splash' | 'offline' | 'mini' | 'auth' | 'body';
function shownView(): View {
  if (document.querySelector('.splash.is-offline')) return 'offline';
  if (document.querySelector('.splash')) return 'splash';
  if (document.querySelector('.mini-view')) return 'mini';
  if (document.querySelector('.auth')) return 'auth';
  if (document.querySelector('.shell-body')) return 'body';
  throw new Error('no view');
}

describe('AppShell decides the view', () => {
  const pending = new Promise<Reply>(() => undefined);
  it.each([
    ['loading, wide', pending, false, 'splash'],
    ['loading, compact', pending, true, 'splash'],
    ['offline', Promise.resolve({ status: 0, data: { error: 'network' } }), false, 'offline'],
    ['signed out, wide', { status: 401, data: null }, false, 'auth'],
    ['signed out, compact', { status: 401, data: null }, true, 'mini'],
    ['signed in, wide', { status: 200, data: overview() }, false, 'body'],
    ['signed in, compact', { status: 200, data: overview() }, true, 'mini'],
  ] as const)('%s', async (_label, reply, compact, view) => {
    narrow = compact;
    await renderShell(reply as Reply);
    expect(shownView()).toBe(view);
  });

  it.each([
    ['user', 'tester', 'home'],
    ['admin', 'tester', 'tester'],
    ['user', 'plans', 'plans'],
    ['user', 'account', 'account'],
  ] as const)('a %s on %s sees %s', async (role, screenId, shown) => {
    await renderShell({ status: 200, data: overview(role) }, screenId);
    expect(document.querySelector('.main')!.getAttribute('data-screen')).toBe(shown);
  });

  it('the offline splash retries and then signs in', async () => {
    const s = await renderShell({ status: 0, data: { error: 'network' } });
    expect(screen.getByText(splashTexts.offlineTitle)).toBeInTheDocument();
    s.route('GET /panel/overview', { status: 200, data: overview() });
    fireEvent.click(screen.getByRole('button', { name: splashTexts.retry }));
    await settle();
    expect(shownView()).toBe('body');
  });

  it('follows the narrow media query both ways', async () => {
    await renderShell({ status: 200, data: overview() });
    act(() => setNarrow(true));
    expect(shownView()).toBe('mini');
    act(() => setNarrow(false));
    expect(shownView()).toBe('body');
  });

  it('goes back to the sign-in screens after sign-out and keeps the screen', async () => {
    await renderShell({ status: 200, data: overview() }, 'plans');
    await act(() => session.signOut());
    expect(shownView()).toBe('auth');
    expect(screen.getByText(welcomeTexts.title)).toBeInTheDocument();
    expect(nav.screen).toBe('plans');
  });
});

describe('Sidebar', () => {
  it('shows the user line, the plan and the days left, and switches screens', async () => {
    await renderShell({ status: 200, data: overview() });
    expect(document.querySelector('.side-avatar')!.textContent).toBe('S');
    expect(document.querySelector('.side-plan')!.textContent).toBe('3 ماهه · 10 روز');
    const current = screen.getByRole('button', { name: 'بازی‌ها' });
    expect(current).toHaveAttribute('aria-current', 'page');
    fireEvent.click(screen.getByRole('button', { name: 'پشتیبانی' }));
    expect(nav.screen).toBe('support');
    expect(screen.getByRole('button', { name: 'پشتیبانی' })).toHaveAttribute('aria-current', 'page');
    expect(screen.getByRole('button', { name: 'بازی‌ها' })).not.toHaveAttribute('aria-current');
    expect(screen.getByText(shellTexts.nothingOn)).toBeInTheDocument();
  });

  it('warns without an active subscription and shows ? without a name', async () => {
    const data = { ...overview('user', false), user: { name: '  ' } };
    await renderShell({ status: 200, data });
    expect(document.querySelector('.side-avatar')!.textContent).toBe('?');
    expect(screen.getByText(shellTexts.noSub)).toBeInTheDocument();
  });
});

describe('odd service values', () => {
  it('a summary with words from outside where names are expected still renders', async () => {
    const data = {
      user: { name: 42, role: 'constructor' },
      sub: { active: true, kind: '__proto__', plan: 'constructor', endsAt: 'never' },
    };
    await renderShell({ status: 200, data }, 'tester');
    expect(document.querySelector('.side-avatar')!.textContent).toBe('?');
    expect(document.querySelector('.side-plan')!.textContent).toBe('اشتراک · 0 روز');
    expect(document.querySelector('.main')!.getAttribute('data-screen')).toBe('home');
  });
});

describe('TitleBar', () => {
  it('the close button hides the window and minimise minimises it', async () => {
    const s = await renderShell({ status: 401, data: null });
    fireEvent.click(screen.getByRole('button', { name: shellTexts.close }));
    fireEvent.click(screen.getByRole('button', { name: shellTexts.minimize }));
    await settle();
    expect(s.fake.windowCalls).toEqual(['hide', 'minimize']);
    expect(screen.getByRole('button', { name: shellTexts.close })).toHaveAttribute('title', shellTexts.closeTitle);
  });

  it('dragging starts on the bar with the first button, never on a button', async () => {
    const s = await renderShell({ status: 401, data: null });
    const bar = document.querySelector('.titlebar')!;
    fireEvent.mouseDown(screen.getByRole('button', { name: shellTexts.close }), { button: 0, detail: 1 });
    fireEvent.mouseDown(bar, { button: 2, detail: 1 });
    fireEvent.mouseDown(bar, { button: 0, detail: 2 });
    expect(s.fake.windowCalls).toEqual([]);
    fireEvent.mouseDown(document.querySelector('.titlebar-label')!, { button: 0, detail: 1 });
    await settle();
    expect(s.fake.windowCalls).toEqual(['startDragging']);
  });

  it('the compact switch asks the host, and talvo://mini sets the flag both ways', async () => {
    const s = await renderShell({ status: 200, data: overview() });
    s.fake.on('set_mini', () => {
      throw 'failed';
    });
    fireEvent.click(screen.getByRole('button', { name: shellTexts.compact }));
    await settle();
    expect(s.fake.calls.filter((c) => c.name === 'set_mini').map((c) => c.args)).toEqual([{ mini: true }]);
    expect(shownView()).toBe('mini');
    // the compact view has an expand button of its own; this is the title bar's
    fireEvent.click(within(document.querySelector<HTMLElement>('.titlebar')!).getByRole('button', { name: shellTexts.expand }));
    await settle();
    expect(shownView()).toBe('body');
    act(() => s.fake.emit('talvo://mini', true));
    expect(shownView()).toBe('mini');
    act(() => s.fake.emit('talvo://mini', false));
    expect(shownView()).toBe('body');
  });

});
