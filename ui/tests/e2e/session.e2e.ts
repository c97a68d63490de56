import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { artifactPath, callSignOut, skipReason, useFlows, type Flow, type openPage } from './harness';

const welcome = {
  register: 'رایگان تستش کن',
  login: 'حساب دارم، ورود',
  title: 'Login و Store قفله؟',
};

describe.skipIf(skipReason !== null)(`sign-in flows in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });
  let flow: Flow | null = null;

  async function open(query: string, options?: Parameters<typeof openPage>[2]) {
    flow = await flows.open(query, options);
    return flow.page;
  }

  it('signs up with a new number, a wrong code and then the right one', async () => {
    const page = await open('?mock=guest');
    await page.getByRole('button', { name: welcome.register }).click();
    await page.getByRole('heading', { name: 'حساب بساز و شروع کن' }).waitFor();
    await page.getByLabel('اسمت (اختیاری)').fill('  سارا ');
    await page.getByLabel('شماره موبایل').fill('09351234567');
    await page.getByRole('button', { name: 'دریافت کد' }).click();

    await page.getByText('🧪 حالت تست: کد به‌جای پیامک برای پشتیبانی فرستاده شد. برای گرفتن کد به پشتیبانی پیام بده.').waitFor();
    await page.getByText('کد تا 2:00 دیگه معتبره.').waitFor();
    expect(await page.locator('.auth-sub b').textContent()).toBe('09351234567');

    const code = page.getByLabel('کد تأیید');
    await code.fill('1111');
    await page.getByRole('alert').getByText('کد درست نیست. 4 بار دیگه می‌تونی امتحان کنی.').waitFor();
    expect(await code.inputValue()).toBe('');

    await code.pressSequentially('7846');
    await page.locator('.shell-body').waitFor();
    expect(await page.locator('.side-name').textContent()).toBe('سارا');
    expect(await page.locator('.side-plan').textContent()).toBe('تست رایگان · 3 روز');
    expect(await page.locator('.main').getAttribute('data-screen')).toBe('home');
    expect(await page.locator('.side-item[aria-current="page"]').textContent()).toBe('بازی‌ها');
  });

  it('signs in with a known number and signs out again', async () => {
    const page = await open('?mock=guest');
    await page.getByRole('button', { name: welcome.login }).click();
    await page.getByRole('heading', { name: 'خوش برگشتی!' }).waitFor();
    await page.getByLabel('شماره موبایل').fill('09121234567');
    await page.keyboard.press('Enter');
    await page.getByLabel('کد تأیید').pressSequentially('7846');
    await page.locator('.shell-body').waitFor();
    expect(await page.locator('.side-name').textContent()).toBe('آرش');
    expect(await page.locator('.side-plan').textContent()).toBe('تست رایگان · 5 روز');

    // The account screen's button calls this operation; the shell itself has none.
    await callSignOut(page);
    await page.getByRole('heading', { name: welcome.title }).waitFor();
    expect(await page.locator('.shell-body').count()).toBe(0);

    // Signed out for good: the next summaries the page would ask for are refused.
    await page.clock.runFor(61_000);
    expect(await page.locator('.auth').count()).toBe(1);
  });

  it('refreshes the account summary every 60 s while the page is visible', async () => {
    const page = await open('');
    await page.locator('.shell-body').waitFor();
    const plan = page.locator('.side-plan');
    expect(await plan.textContent()).toBe('تست رایگان · 5 روز');

    // Nothing happens before the first minute is up.
    await page.clock.runFor(50_000);
    expect(await plan.textContent()).toBe('تست رایگان · 5 روز');

    // Two minutes before the trial ends: the next tick brings the new summary.
    await page.clock.fastForward(5 * 86_400_000 - 2 * 60_000 - 50_000);
    await page.clock.runFor(1000);
    await page.getByText('تست رایگان · 1 روز').waitFor();

    // Hidden: the ticks are skipped, even though the trial has ended meanwhile.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(5 * 60_000);
    expect(await plan.textContent()).toBe('تست رایگان · 1 روز');

    // Visible again: no refresh at once, the next tick does it.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(1000);
    expect(await plan.textContent()).toBe('تست رایگان · 1 روز');
    await page.clock.runFor(60_000);
    await page.locator('.side-plan').getByText('اشتراک فعال نداری').waitFor();
  });

  it('draws the sign-in screen right to left in the Persian font', async () => {
    const page = await open('?mock=guest', { reducedMotion: 'no-preference' });
    await page.getByRole('heading', { name: welcome.title }).waitFor();
    await page.clock.runFor(2500);
    await page.evaluate(() => document.fonts.ready);
    const font = await page.evaluate(() => ({
      loaded: document.fonts.check('16px "Vazirmatn Variable"', 'سلام'),
      dir: getComputedStyle(document.documentElement).direction,
      browser: document.documentElement.classList.contains('browser'),
    }));
    expect(font).toEqual({ loaded: true, dir: 'rtl', browser: true });
    const panel = await page.locator('.auth-panel').boundingBox();
    expect(panel!.x + panel!.width).toBeCloseTo(1120, 0);
    const covers = await page.locator('.cover-img').evaluateAll((imgs) =>
      imgs.every((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth === 288),
    );
    expect(covers).toBe(true);
    await page.screenshot({ path: artifactPath('sign-in.png') });
  });

  it('notices a policy violation (the check every flow relies on)', async () => {
    const page = await open('?mock=guest');
    await page.getByRole('heading', { name: welcome.title }).waitFor();
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true';
      document.head.append(s);
    });
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as unknown as { __ran?: boolean }).__ran)).toBeUndefined();
    expect(flow!.problems.some((p) => p.startsWith('policy violation: script-src'))).toBe(true);
    flow!.problems.length = 0;
  });

  it('shows the compact view in a narrow window', async () => {
    const page = await open('', { viewport: { width: 460, height: 640 } });
    await page.locator('.mini-view').waitFor();
    expect(await page.locator('.titlebar.is-mini').count()).toBe(1);
    await page.setViewportSize({ width: 1120, height: 720 });
    await page.locator('.shell-body').waitFor();
  });
});
