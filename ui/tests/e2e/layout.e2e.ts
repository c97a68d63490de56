import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { sheetTexts } from '../../src/games/texts';
import { shellTexts } from '../../src/shell/texts';
import { pillTexts } from '../../src/status/texts';
import { artifactPath, pause, skipReason, useFlows } from './harness';

// The window's minimum size.
const MIN = { width: 980, height: 640 };

/**
 * Where the pill's first and last visible characters stand on screen (their
 * centres), and its dot. Text laid out right to left starts at the right.
 */
async function pillLayout(page: Page) {
  return page.locator('.titlebar .pill').evaluate((pill) => {
    const chars: { node: Text; at: number }[] = [];
    const walk = document.createTreeWalker(pill, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = n.textContent ?? '';
      for (let i = 0; i < text.length; i++) if (!/[\s\u200c\u2066-\u2069]/.test(text[i])) chars.push({ node: n as Text, at: i });
    }
    const centre = (c: { node: Text; at: number }) => {
      const r = document.createRange();
      r.setStart(c.node, c.at);
      r.setEnd(c.node, c.at + 1);
      const box = r.getBoundingClientRect();
      return box.left + box.width / 2;
    };
    const dot = pill.querySelector('.pill-dot')!.getBoundingClientRect();
    return {
      text: pill.textContent,
      first: centre(chars[0]),
      last: centre(chars[chars.length - 1]),
      dot: dot.left + dot.width / 2,
    };
  });
}

/** The title bar's window buttons stay left to right: compact, minimise, close. */
async function windowButtonsLeftToRight(page: Page): Promise<boolean> {
  const bar = page.locator('.titlebar');
  const xs = [];
  for (const name of [shellTexts.compact, shellTexts.minimize, shellTexts.close]) {
    xs.push((await bar.getByRole('button', { name, exact: true }).boundingBox())!.x);
  }
  return xs[0] < xs[1] && xs[1] < xs[2];
}

/** The open sheet lies wholly inside the window, its close button and name can be pressed. */
async function wholeInWindow(page: Page) {
  const sheet = page.getByRole('dialog');
  const box = (await sheet.boundingBox())!;
  expect(box.y).toBeGreaterThanOrEqual(0);
  expect(box.x).toBeGreaterThanOrEqual(0);
  expect(box.y + box.height).toBeLessThanOrEqual(MIN.height);
  expect(box.x + box.width).toBeLessThanOrEqual(MIN.width);
  await sheet.getByRole('button', { name: sheetTexts.close }).click({ trial: true, timeout: 3000 });
  await sheet.getByRole('heading').click({ trial: true, timeout: 3000 });
  return box;
}

describe.skipIf(skipReason !== null)(`the title bar and the game sheet in Chromium${skipReason ? ` (skipped: ${skipReason})` : ''}`, () => {
  const flows = useFlows({ beforeAll, afterAll, afterEach, expectNoProblems: (p) => expect(p).toEqual([]) });

  it('lays the pill out right to left in the left-to-right bar: a session with a Latin name, and the ellipsis of a start', async () => {
    const { page } = await flows.open('');
    const pill = page.locator('.titlebar .pill');
    await pill.getByText(pillTexts.off).waitFor();
    expect(await windowButtonsLeftToRight(page)).toBe(true);

    // the grid comes on the mock service's own timers: let it come before the clock stops
    const cod = page.locator('.game-cell[data-game="cod"]');
    await cod.waitFor();
    await pause(page);
    await cod.click();
    await page.getByRole('dialog').getByRole('button', { name: sheetTexts.turnOn }).click();
    await pill.getByText(pillTexts.starting).waitFor();
    const starting = await pillLayout(page);
    expect(starting.text).toBe(pillTexts.starting);
    // the ellipsis ends the line: at its left end
    expect(starting.first).toBeGreaterThan(starting.last);
    expect(starting.dot).toBeGreaterThan(starting.first);

    await page.clock.runFor(2600);
    await pill.getByText(pillTexts.dns.replace('{gameName}', '\u2068Call of Duty\u2069')).waitFor();
    const on = await pillLayout(page);
    // "DNS" first, at the right; the game's name after it, at the left
    expect(on.first).toBeGreaterThan(on.last);
    expect(on.dot).toBeGreaterThan(on.first);
    expect(await windowButtonsLeftToRight(page)).toBe(true);
    await page.locator('.titlebar').screenshot({ path: artifactPath('titlebar-dns.png') });
  });

  it('shows the sheet of a game at the bottom of the scrolled grid wholly in the window and over the whole window', async () => {
    const { page } = await flows.open('', { viewport: MIN });
    // the tunnel games are not ready here, so they come last
    const cell = page.locator('.game-cell[data-game="finals"]');
    await cell.waitFor();
    await page.evaluate(() => document.fonts.ready);
    // the cells' entrance has ended, so the grid's height is its own
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished),
      ),
    );
    const scrolled = await page.locator('.main').evaluate((m) => {
      m.scrollTop = m.scrollHeight;
      return m.scrollTop;
    });
    expect(scrolled).toBeGreaterThan(0);
    expect(await page.locator('.game-cell').last().getAttribute('data-game')).toMatch(/^(finals|rivals)$/);
    // Pressed where it stands, as a user would: a locator's click may scroll the cell
    // into view again on a retry, which would hide what the sheet itself does to the scroll.
    const box = (await cell.boundingBox())!;
    expect(box.y + box.height / 2).toBeLessThan(MIN.height);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const sheet = page.getByRole('dialog');
    await sheet.getByText(sheetTexts.notReady).waitFor();
    expect(await page.locator('.main').evaluate((m) => m.scrollTop)).toBe(scrolled);
    await page.screenshot({ path: artifactPath('sheet-980x640-scrolled.png') });
    await wholeInWindow(page);

    // modal over the whole window: the title bar and the sidebar lie under the backdrop
    const backdrop = (await page.locator('.sheet-backdrop').boundingBox())!;
    expect(backdrop).toEqual({ x: 0, y: 0, width: MIN.width, height: MIN.height });
    const under = await page.evaluate(() =>
      ['.titlebar', '.sidebar'].map((sel) => {
        const r = document.querySelector(sel)!.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.className;
      }),
    );
    expect(under).toEqual(['sheet-backdrop', 'sheet-backdrop']);
    // a press on the backdrop over the sidebar closes it
    const side = (await page.locator('.sidebar').boundingBox())!;
    await page.mouse.click(side.x + side.width / 2, side.y + side.height - 20);
    await sheet.waitFor({ state: 'detached' });
  });

  it('keeps the cover of a tall sheet at its width and 1.5 times that height', async () => {
    // a tunnel game with another VPN on: the longest sheet
    const { page } = await flows.open('?mock=tunnelon,vpn', { viewport: MIN });
    const cell = page.locator('.game-cell[data-game="finals"]');
    await cell.locator('.game-chip.is-ready').waitFor();
    await page.evaluate(() => document.fonts.ready);
    await cell.click();
    const sheet = page.getByRole('dialog');
    await sheet.locator('.sheet-vpn').waitFor();
    await sheet.locator('.sheet-cover img.cover').evaluate((img: HTMLImageElement) => img.decode());
    await page.screenshot({ path: artifactPath('sheet-980x640-tall.png') });
    const box = await wholeInWindow(page);
    const cover = (await sheet.locator('.sheet-cover .cover').boundingBox())!;
    // the sheet's text is taller than a 2:3 cover: the case where the cover was stretched to it
    const body = (await sheet.locator('.sheet-body').boundingBox())!;
    expect(body.height).toBeGreaterThan(cover.width * 1.5 + 40);
    expect(box.height).toBeGreaterThan(body.height);
    expect(cover.width).toBeCloseTo(218, 0);
    expect(cover.height).toBeCloseTo(cover.width * 1.5, 0);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
  });
});
