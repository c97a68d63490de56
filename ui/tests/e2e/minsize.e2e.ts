import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { artifactPath, skipReason, useFlows } from './harness';

// The window's minimum size: every control of every sign-in step must be
// reachable there, none hidden under the title bar or out of the scrollable
// panel, with the longest content each step can have (both notices).
const MIN = { width: 980, height: 640 };

/** Every control of the step on screen: in view, and the one the pointer would hit. */
async function everyControlReachable(page: Page, step: string): Promise<string[]> {
  const panel = page.locator('.auth-panel');
  const controls = panel.locator('button, input, a[href]');
  const n = await controls.count();
  expect(n, step).toBeGreaterThan(0);
  const bar = (await page.locator('.titlebar').boundingBox())!;
  const seen: string[] = [];
  for (let i = 0; i < n; i++) {
    const c = controls.nth(i);
    const name = (await c.getAttribute('aria-label')) ?? ((await c.textContent()) || (await c.getAttribute('id')) || '?');
    // Scrolls it into view and checks that nothing covers it.
    await c.click({ trial: true, timeout: 3000, force: (await c.isDisabled()) });
    const box = (await c.boundingBox())!;
    expect(box.y, `${step}: "${name}" under the title bar`).toBeGreaterThanOrEqual(bar.y + bar.height);
    expect(box.y + box.height, `${step}: "${name}" below the window`).toBeLessThanOrEqual(MIN.height);
    expect(box.x, `${step}: "${name}" off the left edge`).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width, `${step}: "${name}" off the right edge`).toBeLessThanOrEqual(MIN.width);
    const hit = await c.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!at && (at === el || el.contains(at) || (el as HTMLInputElement).labels?.[0]?.contains(at) === true);
    });
    expect(hit, `${step}: "${name}" is covered`).toBe(true);
    seen.push(name.trim());
  }
  // The whole card, top to bottom, can be scrolled to.
  const ends = await panel.evaluate((p) => {
    const card = p.firstElementChild!.getBoundingClientRect();
    const box = p.getBoundingClientRect();
    p.scrollTop = 0;
    const top = p.firstElementChild!.getBoundingClientRect().top >= box.top - 0.5;
    p.scrollTop = p.scrollHeight;
    const bottom = p.firstElementChild!.getBoundingClientRect().bottom <= box.bottom + 0.5;
    p.scrollTop = 0;
    return { top, bottom, tall: card.height };
  });
  expect(ends, step).toMatchObject({ top: true, bottom: true });
  return seen;
}

describe.skipIf(skipReason !== null)(`the sign-in steps at 980 x 640${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it('reaches every control of welcome, sign-in and sign-up, both steps each', async () => {
    const { page } = await flows.open('?mock=guest', { viewport: MIN });
    await page.getByRole('heading', { name: 'Login و Store قفله؟' }).waitFor();
    expect(await everyControlReachable(page, 'welcome')).toEqual(['رایگان تستش کن', 'حساب دارم، ورود']);

    // Sign-in: the phone step with its error, then the code step with the test notice.
    await page.getByRole('button', { name: 'حساب دارم، ورود' }).click();
    await page.getByRole('heading', { name: 'خوش برگشتی!' }).waitFor();
    await page.getByLabel('شماره موبایل').fill('0912');
    await page.getByRole('button', { name: 'دریافت کد' }).click();
    await page.getByRole('alert').waitFor();
    expect(await everyControlReachable(page, 'sign-in, number')).toHaveLength(4);
    await page.getByLabel('شماره موبایل').fill('09121234567');
    await page.getByRole('button', { name: 'دریافت کد' }).click();
    await page.getByLabel('کد تأیید').waitFor();
    await page.getByLabel('کد تأیید').fill('1111');
    await page.getByRole('alert').waitFor();
    expect(await everyControlReachable(page, 'sign-in, code')).toHaveLength(5);

    // Sign-up: the name field too, and the code step with both notices, the longest of all.
    await page.getByRole('button', { name: 'برگشت' }).click();
    await page.getByRole('button', { name: 'رایگان تستش کن' }).click();
    await page.getByRole('heading', { name: 'حساب بساز و شروع کن' }).waitFor();
    await page.getByLabel('شماره موبایل').fill('0935');
    await page.getByRole('button', { name: 'دریافت کد' }).click();
    await page.getByRole('alert').waitFor();
    expect(await everyControlReachable(page, 'sign-up, number')).toHaveLength(5);
    await page.getByLabel('اسمت (اختیاری)').fill('سارا');
    await page.getByLabel('شماره موبایل').fill('09351234567');
    await page.getByRole('button', { name: 'دریافت کد' }).click();
    const code = page.getByLabel('کد تأیید');
    await code.waitFor();
    // The focus is in the code field at once: typing needs no click.
    await page.keyboard.type('1111');
    await page.getByRole('alert').getByText('کد درست نیست. 4 بار دیگه می‌تونی امتحان کنی.').waitFor();
    // ... and stays there after the wrong code.
    expect(await code.evaluate((el) => document.activeElement === el)).toBe(true);
    await page.getByText('🧪 حالت تست: کد به‌جای پیامک برای پشتیبانی فرستاده شد. برای گرفتن کد به پشتیبانی پیام بده.').waitFor();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('sign-up-code-980x640.png') });
    expect(await everyControlReachable(page, 'sign-up, code')).toHaveLength(5);
  });
});
