import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { artifactPath, pause, run, skipReason, useFlows } from './harness';
import { cardTexts, ctaTexts, phaseTexts } from '../../src/play/texts';
import { sheetTexts } from '../../src/games/texts';
import { barTexts, miniTexts, pillTexts } from '../../src/status/texts';
import { shellTexts } from '../../src/shell/texts';

const FSI = '\u2068';
const PDI = '\u2069';
const named = (template: string, name: string) => template.replace('{gameName}', FSI + name + PDI);

describe.skipIf(skipReason !== null)(`play flows in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it('turns a DNS game on from its sheet, shows the session bar and the pill, and turns it off', async () => {
    const { page } = await flows.open('');
    await page.locator('.game-cell[data-game="cod"]').waitFor();
    await pause(page);
    await page.locator('.game-cell[data-game="cod"]').click();
    const sheet = page.getByRole('dialog');
    await sheet.getByText(sheetTexts.notFoundDns).waitFor();
    await sheet.getByRole('button', { name: sheetTexts.turnOn }).click();
    await sheet.getByText(phaseTexts.uac).waitFor();
    await page.locator('.titlebar .pill').getByText(pillTexts.starting).waitFor();
    await page.screenshot({ path: artifactPath('dns-sheet.png') });
    await page.clock.runFor(2600);
    await sheet.waitFor({ state: 'detached' });

    const bar = page.locator('.session-bar');
    await bar.getByText(named(barTexts.dnsOn, 'Call of Duty')).waitFor();
    await bar.getByText(barTexts.dnsLine).waitFor();
    await run(page, 500);
    await bar.locator('.bar-fact', { hasText: /^پینگ DNS: \d+ ms$/ }).waitFor();
    await bar.getByText('\u2066IP: 203.0.113.7\u2069' + barTexts.registered).waitFor();
    await page.locator('.titlebar .pill').getByText(named(pillTexts.dns, 'Call of Duty')).waitFor();
    await page.locator('.game-cell[data-game="cod"] .game-chip.is-on').waitFor();
    expect(await page.locator('.side-foot-line').textContent()).toBe('Call of Duty');
    await page.screenshot({ path: artifactPath('dns-on.png') });

    await bar.getByRole('button', { name: barTexts.stop }).click();
    await page.clock.runFor(1500);
    await bar.waitFor({ state: 'detached' });
    await page.locator('.titlebar .pill').getByText(pillTexts.off).waitFor();
  });

  it('starts a tunnel game through its phases to connected with the usage chip, then stops it', async () => {
    const { page } = await flows.open('?mock=tunnelon');
    const cell = page.locator('.game-cell[data-game="rivals"]');
    await cell.locator('.game-chip.is-ready').waitFor();
    await pause(page);
    // installed games come first
    expect(await page.locator('.game-cell').first().getAttribute('data-game')).toBe('rivals');
    await cell.click();
    const sheet = page.getByRole('dialog');
    await sheet.getByText(sheetTexts.found + sheetTexts.steam + '.').waitFor();
    await sheet.getByRole('button', { name: sheetTexts.startGame }).click();
    await page.clock.runFor(250);
    await sheet.getByText(phaseTexts.checking).waitFor();
    await page.clock.runFor(250);
    await sheet.getByText(phaseTexts.device).waitFor();
    await run(page, 750);
    await sheet.getByText(phaseTexts.uac).waitFor();
    await page.locator('.session-bar.is-starting').getByText(barTexts.starting).waitFor();
    await run(page, 3000);
    await sheet.getByText(phaseTexts.launching).waitFor();
    await run(page, 500);
    await sheet.waitFor({ state: 'detached' });

    const bar = page.locator('.session-bar');
    await bar.getByText(named(barTexts.tunnelConnecting, 'Marvel Rivals')).waitFor();
    await bar.getByText(barTexts.waiting).waitFor();
    await page.locator('.titlebar .pill').getByText(pillTexts.tunnelConnecting).waitFor();
    await bar.getByText('امروز: \u2066393 MB\u2069 از \u20663.0 GB\u2069').waitFor();

    await run(page, 8000, 1000);
    await bar.getByText(named(barTexts.tunnelOn, 'Marvel Rivals')).waitFor();
    await bar.getByText(barTexts.gameRunning).waitFor();
    await bar.getByText(barTexts.tunnelWarn).waitFor();
    await bar.locator('.bar-fact', { hasText: 'این جلسه:' }).waitFor();
    await page.locator('.titlebar .pill').getByText(named(pillTexts.tunnel, 'Marvel Rivals')).waitFor();
    await page.screenshot({ path: artifactPath('tunnel-on.png') });

    await bar.getByRole('button', { name: barTexts.stop }).click();
    await run(page, 1000);
    await bar.waitFor({ state: 'detached' });
    await page.locator('.titlebar .pill').getByText(pillTexts.off).waitFor();
    expect(await page.locator('.launcher-notice.is-ended').count()).toBe(0);
  });

  it('a refused elevation prompt shows its card, and the retry asks again', async () => {
    const { page } = await flows.open('?mock=tunnelon,uacno');
    const cell = page.locator('.game-cell[data-game="finals"]');
    await cell.locator('.game-chip.is-ready').waitFor();
    await pause(page);
    await cell.click();
    const sheet = page.getByRole('dialog');
    await sheet.getByRole('button', { name: sheetTexts.startGame }).click();
    await run(page, 5000);
    const card = sheet.locator('.sheet-problem.is-uac_denied');
    await card.getByText(cardTexts.uac_denied[0]).waitFor();
    await card.getByText(cardTexts.uac_denied[1]).waitFor();
    expect(await page.locator('.session-bar').count()).toBe(0);
    await page.screenshot({ path: artifactPath('uac-denied.png') });

    await card.getByRole('button', { name: ctaTexts.retry }).click();
    await page.clock.runFor(250);
    await sheet.getByText(phaseTexts.checking).waitFor();
    expect(await sheet.locator('.sheet-problem').count()).toBe(0);
    await run(page, 5000);
    await sheet.locator('.sheet-problem.is-uac_denied').waitFor();
    // Escape closes the sheet, and the card goes with it.
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
  });

  it('warns about another VPN in the sheet of a tunnel game', async () => {
    const { page } = await flows.open('?mock=tunnelon,vpn');
    await page.locator('.game-cell[data-game="rivals"] .game-chip.is-ready').waitFor();
    await page.locator('.game-cell[data-game="rivals"]').click();
    const sheet = page.getByRole('dialog');
    await sheet.locator('.sheet-vpn').getByText(sheetTexts.vpn.replace('{names}', '\u2066AmneziaVPN\u2069')).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.game-cell[data-game="cod"]').click();
    await sheet.getByText(sheetTexts.notFoundDns).waitFor();
    expect(await sheet.locator('.sheet-vpn').count()).toBe(0);
  });

  it('the compact view through the title bar, and back', async () => {
    const { page } = await flows.open('?mock=nosub');
    await page.locator('.shell-body').waitFor();
    await page.locator('.titlebar').getByRole('button', { name: shellTexts.compact }).click();
    const mini = page.locator('.mini-view');
    await mini.waitFor();
    await mini.getByText(miniTexts.nothing).waitFor();
    await mini.getByText(miniTexts.inactive).waitFor();
    await mini.locator('.play-button.is-plan').waitFor();
    await page.screenshot({ path: artifactPath('compact-nosub.png') });
    await mini.getByRole('button', { name: miniTexts.pick }).click();
    await page.locator('.shell-body').waitFor();
    expect(await page.locator('.main').getAttribute('data-screen')).toBe('plans');
  });

  it('the compact view runs and stops a DNS session', async () => {
    const { page } = await flows.open('?mock=on', { reducedMotion: 'no-preference' });
    await page.locator('.shell-body').waitFor();
    await page.locator('.titlebar').getByRole('button', { name: shellTexts.compact }).click();
    const mini = page.locator('.mini-view');
    await mini.locator('.play-button.is-on').waitFor();
    await mini.getByText(miniTexts.dnsLine).waitFor();
    await mini.locator('.session-bar.is-compact').waitFor();
    await mini.getByText(miniTexts.daysLeft.replace('{days}', '5')).waitFor();
    expect(await mini.locator('.bar-fact').count()).toBe(0);
    await page.screenshot({ path: artifactPath('compact-dns.png') });
    await pause(page);
    await mini.getByRole('button', { name: miniTexts.stop, exact: true }).click();
    await run(page, 1500);
    await mini.locator('.play-button.is-off').waitFor();
    await mini.getByText(miniTexts.nothing).waitFor();
    await page.locator('.titlebar').getByRole('button', { name: miniTexts.expand }).click();
    await page.locator('.shell-body').waitFor();
  });

  it.each([
    ['?mock=on', 'on'],
    ['', 'off'],
  ] as const)('draws the play button in the compact window size (%s)', async (query, state) => {
    {
      const { page } = await flows.open(query, { viewport: { width: 380, height: 560 }, reducedMotion: 'no-preference' });
      const button = page.locator(`.mini-view .play-button.is-${state}`);
      await button.waitFor();
      await page.clock.runFor(1500);
      const box = await button.boundingBox();
      // the md core is 148 px with the rings 34 px wider
      expect(Math.round(box!.width)).toBe(182);
      await page.screenshot({ path: artifactPath(`compact-${state}-380.png`) });
    }
  });
});
