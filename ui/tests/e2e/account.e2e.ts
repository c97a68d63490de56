import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { artifactPath, pause, run, skipReason, useFlows } from './harness';
import { accountTexts, helpLinks } from '../../src/account/texts';
import { navItems } from '../../src/shell/texts';
import { invoiceTexts, outcomeTexts, planTexts, plansScreenTexts, statusTexts } from '../../src/plans/texts';
import { quickQuestions, supportTexts, noticeTexts } from '../../src/support/texts';
import { testerTexts } from '../../src/tester/texts';
import { cardTexts } from '../../src/play/texts';
import { ADMIN_REPLY } from '../../src/mock/sample';

async function goTo(page: Page, id: (typeof navItems)[number]['id']) {
  const label = navItems.find((n) => n.id === id)!.label;
  await page.locator('.side-item', { hasText: label }).click();
  await page.locator(`.main[data-screen="${id}"]`).waitFor();
}

describe.skipIf(skipReason !== null)(`plans, support and account flows in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it('buys a plan with a discount code and a tracking code through to approval', async () => {
    const { page } = await flows.open('?mock=nosub');
    await page.locator('.shell-body').waitFor();
    await pause(page);
    await goTo(page, 'plans');
    await run(page, 500);
    await page.getByText('3' + plansScreenTexts.trialTitle).waitFor();
    await page.getByText(plansScreenTexts.subAuto).waitFor();
    const quarterly = page.locator('.plan-card.is-best');
    await quarterly.getByText('ماهی حدود 98,000 تومان · 22' + planTexts.saving).waitFor();
    await page.screenshot({ path: artifactPath('plans-grid.png') });

    await quarterly.getByRole('button', { name: '3 ماهه' + planTexts.buy }).click();
    await run(page, 750);
    const invoice = page.locator('.invoice');
    await invoice.getByText(invoiceTexts.invoice + '1001').waitFor();
    await invoice.getByText(statusTexts.awaiting_payment).waitFor();
    await invoice.getByText('6037 9900 0000 1234').waitFor();
    await invoice.getByText('293,037', { exact: true }).waitFor();
    await invoice.getByText('2,930,370', { exact: true }).waitFor();
    expect(await page.locator('.trial-card').count()).toBe(0);
    expect(await page.locator('.plan-grid').count()).toBe(0);

    await invoice.getByLabel(invoiceTexts.discountField).fill(' rrovw03 ');
    await invoice.getByRole('button', { name: invoiceTexts.apply }).click();
    await run(page, 750);
    await invoice.getByText('263,737', { exact: true }).waitFor();
    await invoice.getByText(invoiceTexts.discount + 'RROVW03)').waitFor();
    await invoice.getByText('\u221229,300').waitFor();
    expect(await invoice.getByLabel(invoiceTexts.discountField).count()).toBe(0);
    await page.screenshot({ path: artifactPath('plans-invoice.png') });

    const send = invoice.getByRole('button', { name: invoiceTexts.send });
    expect(await send.isDisabled()).toBe(true);
    await invoice.getByLabel(invoiceTexts.tracking).fill('123456');
    await send.click();
    await run(page, 750);
    await invoice.getByText(invoiceTexts.checkingTitle, { exact: true }).waitFor();
    await invoice.locator('.pill', { hasText: statusTexts.pending }).waitFor();
    await page.screenshot({ path: artifactPath('plans-pending.png') });

    // the approval 9 s after the proof, seen by the next 6 s poll
    await run(page, 9000 + 6000 + 1000, 500);
    const approved = page.locator('.plans-approved');
    await approved.getByText(outcomeTexts.approvedText).waitFor();
    await page.locator('.plan-grid').waitFor();
    await page.getByText(plansScreenTexts.active).waitFor();
    await page.screenshot({ path: artifactPath('plans-approved.png') });
    await approved.getByRole('button', { name: outcomeTexts.home }).click();
    await page.locator('.main[data-screen="home"]').waitFor();
  });

  it('cancels an open invoice: the grid comes back and the launcher notice goes', async () => {
    const { page } = await flows.open('?mock=invoice');
    await page.locator('.launcher-notice.is-order').waitFor();
    await pause(page);
    await goTo(page, 'plans');
    await run(page, 500);
    const invoice = page.locator('.invoice');
    await invoice.getByText(invoiceTexts.invoice + '1001').waitFor();
    await invoice.getByRole('button', { name: invoiceTexts.cancel }).click();
    await run(page, 1000);
    await page.locator('.plan-grid .plan-card:not(.is-placeholder)').first().waitFor();
    expect(await page.locator('.invoice').count()).toBe(0);
    await goTo(page, 'home');
    await run(page, 500);
    await page.locator('.game-cell').first().waitFor();
    expect(await page.locator('.launcher-notice.is-order').count()).toBe(0);
  });

  it('sends a support message and gets the reply through the 5 s poll', async () => {
    const { page } = await flows.open('');
    await page.locator('.shell-body').waitFor();
    await pause(page);
    await goTo(page, 'support');
    await run(page, 500);
    const chat = page.locator('.chat');
    await chat.getByText(supportTexts.greeting).waitFor();
    for (const q of quickQuestions) await chat.getByRole('button', { name: q }).waitFor();
    await page.screenshot({ path: artifactPath('support-empty.png') });

    await chat.getByRole('textbox', { name: supportTexts.input }).fill('سلام، DNS وصل نمی‌شه');
    await page.keyboard.press('Enter');
    await run(page, 1000);
    await chat.locator('.chat-row.from-user').getByText('سلام، DNS وصل نمی‌شه').waitFor();
    expect(await chat.getByRole('textbox', { name: supportTexts.input }).inputValue()).toBe('');
    expect(await chat.locator('.chat-row.from-admin').count()).toBe(0);
    await run(page, 3500 + 5000 + 500, 500);
    await chat.locator('.chat-row.from-admin').getByText(ADMIN_REPLY).waitFor();
    await page.screenshot({ path: artifactPath('support-reply.png') });
  });

  it('an approval notice in the chat reads as its sentence', async () => {
    const { page } = await flows.open('?mock=invoice');
    await page.locator('.shell-body').waitFor();
    await pause(page);
    await goTo(page, 'plans');
    await run(page, 500);
    await page.locator('.invoice').getByLabel(invoiceTexts.tracking).fill('42');
    await page.locator('.invoice').getByRole('button', { name: invoiceTexts.send }).click();
    await run(page, 750);
    // the proof has reached the mock, whose approval follows 9 s later
    await page.locator('.invoice .invoice-checking').waitFor();
    await run(page, 9500, 500);
    await goTo(page, 'support');
    // the load on opening, or at the latest the 5 s poll after it
    await run(page, 5500, 500);
    await page.locator('.chat-row.from-system').getByText(noticeTexts.payment_approved).waitFor();
  });

  it('removes an address, toggles start at log-on, and signs out with DNS mode on', async () => {
    const { page } = await flows.open('?mock=admin,on');
    await page.locator('.shell-body').waitFor();
    await pause(page);
    await goTo(page, 'account');
    await run(page, 500);
    const row = page.locator('.ip-row', { hasText: '203.0.113.7' });
    await row.getByText(accountTexts.thisNet).waitFor();
    await page.getByText(accountTexts.team).waitFor();
    await page.getByText('0.1.0-dev').waitFor();
    await page.getByText(accountTexts.signOutNote.trim(), { exact: false }).waitFor();
    for (const l of helpLinks) expect(await page.getByRole('button', { name: l.label }).isEnabled()).toBe(true);
    await page.screenshot({ path: artifactPath('account.png') });

    const toggle = page.getByRole('switch');
    expect(await toggle.getAttribute('aria-checked')).toBe('true');
    await toggle.click();
    expect(await toggle.getAttribute('aria-checked')).toBe('false');
    await run(page, 500);
    expect(await toggle.getAttribute('aria-checked')).toBe('false');

    await row.getByRole('button', { name: 'حذف 203.0.113.7' }).click();
    await run(page, 1000);
    await row.waitFor({ state: 'detached' });
    await page.getByText(accountTexts.noIps).waitFor();
    await page.getByText('0 از 3').waitFor();

    // game DNS mode's events, as the mock emits them on the way out
    await page.evaluate(() => {
      const seen: unknown[] = [];
      (window as unknown as { __dnsSeen: unknown[] }).__dnsSeen = seen;
      window.addEventListener('talvo://dns', (e) => seen.push((e as CustomEvent).detail));
    });
    await page.getByRole('button', { name: accountTexts.signOut }).click();
    // DNS off (900 ms), then the key, the name, the device's registration and removal, the key forgotten, sign-out
    await run(page, 4000);
    await page.getByRole('button', { name: 'حساب دارم، ورود' }).waitFor();
    expect(await page.locator('.shell-body').count()).toBe(0);
    const seen = await page.evaluate(() => (window as unknown as { __dnsSeen: { active: boolean }[] }).__dnsSeen);
    expect(seen.map((d) => d.active)).toEqual([false]);
  });

  it('the tester with the account device, and with a pasted configuration', async () => {
    const { page } = await flows.open('?mock=admin');
    await page.locator('.shell-body').waitFor();
    await pause(page);
    await goTo(page, 'account');
    await run(page, 500);
    await page.getByRole('button', { name: accountTexts.tester }).click();
    await page.locator('.main[data-screen="tester"]').waitFor();
    await run(page, 500);
    const status = page.locator('.tester-status');
    await status.locator('.pill', { hasText: 'off' }).waitFor();

    const names = page.getByLabel(testerTexts.names);
    await names.fill('tool.bat');
    await page.getByRole('button', { name: testerTexts.withAccount }).click();
    await page.getByText(`${cardTexts.settings[0]} (bad_request)`).waitFor();

    await names.fill('curl.exe, game.exe،tool.bat');
    await page.getByLabel(testerTexts.grace).fill('2');
    await page.getByRole('button', { name: testerTexts.withAccount }).click();
    await run(page, 1500);
    await status.locator('.pill', { hasText: 'starting' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    await run(page, 3000);
    await status.locator('.pill', { hasText: 'connecting' }).waitFor();
    await status.getByText('10.77.0.2/32').waitFor();
    await run(page, 2500);
    await status.locator('.pill', { hasText: 'connected' }).waitFor();
    await status.getByText(testerTexts.hintStart.trim(), { exact: false }).waitFor();
    // the play controller follows the tester's session too
    await page.locator('.titlebar .pill').getByText('Test (curl.exe, game.exe)', { exact: false }).waitFor();
    await page.screenshot({ path: artifactPath('tester-connected.png') });
    await page.getByRole('button', { name: testerTexts.stop, exact: true }).click();
    await run(page, 1000);
    await status.locator('.pill', { hasText: 'off' }).waitFor();

    const conf = page.getByLabel(testerTexts.confLabel);
    await conf.fill('[Interface]\nPrivateKey = cHJpdmF0ZS1rZXktbm90LWEtcmVhbC1vbmUtMDAwMDA=\nAddress = 10.66.0.2/32\n');
    await page.getByRole('button', { name: testerTexts.withConf }).click();
    await page.getByText(`${cardTexts.settings[0]} (config)`).waitFor();
    await conf.fill('[Interface]\nPrivateKey = cHJpdmF0ZS1rZXktbm90LWEtcmVhbC1vbmUtMDAwMDA=\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = x\nEndpoint = 198.51.100.20:51820\n');
    await page.getByRole('button', { name: testerTexts.withConf }).click();
    await run(page, 3500);
    await status.locator('.pill', { hasText: 'connecting' }).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    expect(stored).not.toContain('cHJpdmF0ZS1rZXkt');
    await page.getByRole('button', { name: testerTexts.stop, exact: true }).click();
    await run(page, 1000);
  });
});
