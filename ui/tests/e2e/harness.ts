// Serves the built page on loopback with the desktop program's security
// policy and drives it in Debian's Chromium. Every flow fails on a page error
// or a policy violation.
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { preview, type PreviewServer } from 'vite';
// @ts-expect-error plain ES module of our own build scripts
import { servedPolicy } from '../../scripts/csp.mjs';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = join(UI_DIR, 'dist');
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = process.env.UI_ARTIFACT_DIR ?? join(UI_DIR, '..', 'build', 'ui-artifacts');
/** Why the browser flows cannot run here, or null. */
export const skipReason = !existsSync(CHROMIUM)
  ? `Chromium not found at ${CHROMIUM}`
  : !existsSync(join(DIST, 'index.html'))
    ? `the page is not built (${DIST})`
    : null;

/** A fixed start time for every flow (a Wednesday morning in Tehran). */
export const START = new Date('2026-06-03T06:30:00Z');

function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const port = (srv.address() as { port: number }).port;
      srv.close(() => res(port));
    });
  });
}

export interface Harness {
  origin: string;
  browser: Browser;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  const port = await freePort();
  const policy = servedPolicy(DIST, process.env.TALVO_SERVICE_HOST ?? 'tlvapi.test');
  const server: PreviewServer = await preview({
    root: UI_DIR,
    configFile: join(UI_DIR, 'vite.config.ts'),
    logLevel: 'error',
    preview: { host: '127.0.0.1', port, strictPort: true, open: false, headers: { 'Content-Security-Policy': policy } },
  });
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    browser,
    async close() {
      await browser.close();
      await new Promise<void>((r) => server.httpServer.close(() => r()));
    },
  };
}

export interface Flow {
  page: Page;
  context: BrowserContext;
  /** Page errors and policy violations seen so far. */
  problems: string[];
  /** Paths of every script the page asked for, in order. */
  scripts: string[];
  close(): Promise<void>;
}

export async function openPage(
  h: Harness,
  query: string,
  options: {
    reducedMotion?: 'reduce' | 'no-preference';
    viewport?: { width: number; height: number };
    /** Runs before any page script, as the host's injected bridge does. */
    initScript?: () => void;
  } = {},
): Promise<Flow> {
  const context = await h.browser.newContext({
    locale: 'fa-IR',
    timezoneId: 'Asia/Tehran',
    reducedMotion: options.reducedMotion ?? 'reduce',
    viewport: options.viewport ?? { width: 1120, height: 720 },
  });
  // Nothing leaves the machine: only the loopback server answers.
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === h.origin) return route.continue();
    return route.abort();
  });
  const page = await context.newPage();
  const problems: string[] = [];
  const scripts: string[] = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path.endsWith('.js')) scripts.push(path);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  await page.exposeFunction('__reportViolation', (text: string) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window as unknown as { __reportViolation(t: string): void }).__reportViolation(
        `${e.violatedDirective} ${e.blockedURI}`,
      );
    });
  });
  if (options.initScript) await page.addInitScript(options.initScript);
  await page.clock.install({ time: START });
  await page.goto(`${h.origin}/${query}`);
  return {
    page,
    context,
    problems,
    scripts,
    close: () => context.close(),
  };
}

/**
 * Stops the page's clock, so that every wait after it is a step of runFor.
 * The clock runs on between reading it and pausing it; on a loaded machine
 * that can be more than the margin, and a pause in the past is refused, so
 * the time is read again.
 */
export async function pause(page: Page): Promise<void> {
  for (let margin = 10; ; margin *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + margin);
      return;
    } catch (e) {
      if (margin > 10_000 || !String(e).includes('to the past')) throw e;
    }
  }
}

/** Moves the clock on in steps, so that each timer's chained work runs in between. */
export async function run(page: Page, ms: number, step = 250): Promise<void> {
  for (let t = 0; t < ms; t += step) await page.clock.runFor(Math.min(step, ms - t));
}

export function artifactPath(name: string): string {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

/**
 * Calls the session's sign-out operation the way a sign-out button does, by
 * finding the session provider's value in the page's component tree.
 */
export async function callSignOut(page: Page): Promise<void> {
  await page.evaluate(async () => {
    const root = document.getElementById('root') as unknown as Record<string, unknown>;
    const key = Object.keys(root).find((k) => k.startsWith('__reactContainer$'));
    type Fiber = { child: Fiber | null; sibling: Fiber | null; memoizedProps?: { value?: { signOut?: () => Promise<void> } } };
    const stack: Fiber[] = key ? [root[key] as Fiber] : [];
    while (stack.length) {
      const f = stack.pop()!;
      const signOut = f.memoizedProps?.value?.signOut;
      if (typeof signOut === 'function') return signOut();
      if (f.sibling) stack.push(f.sibling);
      if (f.child) stack.push(f.child);
    }
    throw new Error('no session provider in the page');
  });
}

/**
 * Sets up a describe block's flows: one server and browser for the block, one
 * page per flow, and a check after each flow that it saw no page error or
 * policy violation.
 */
export function useFlows(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
  afterEach: (fn: () => Promise<void>) => void;
  expectNoProblems: (problems: string[]) => void;
}) {
  let h: Harness | null = null;
  let current: Flow | null = null;
  hooks.beforeAll(async () => {
    h = await startHarness();
  });
  hooks.afterAll(async () => {
    await h?.close();
  });
  hooks.afterEach(async () => {
    const problems = current?.problems ?? [];
    await current?.close();
    current = null;
    hooks.expectNoProblems(problems);
  });
  return {
    async open(query: string, options?: Parameters<typeof openPage>[2]): Promise<Flow> {
      current = await openPage(h!, query, options);
      return current;
    },
  };
}
