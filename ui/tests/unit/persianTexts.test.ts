import { describe, expect, it } from 'vitest';
import * as games from '../../src/games/texts';
import * as play from '../../src/play/texts';
import * as status from '../../src/status/texts';
import * as plans from '../../src/plans/texts';
import * as support from '../../src/support/texts';
import * as account from '../../src/account/texts';
import * as tester from '../../src/tester/texts';
import { errorTexts } from '../../src/bridge/errors';
import { planNames } from '../../src/bridge/format';
import * as session from '../../src/session/texts';
import * as shell from '../../src/shell/texts';

function strings(value: unknown, out: string[] = []): string[] {
  if (typeof value === 'string') out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => strings(v, out));
  else if (value && typeof value === 'object') Object.values(value).forEach((v) => strings(v, out));
  return out;
}

const all = strings([games, play, status, plans, support, account, tester, session, shell, errorTexts, planNames]);

// Forms that Persian writes with a zero-width non-joiner, in the words these texts use.
// Letters that join the letter after them (so that a suffix glued to them changes the word's shape).
const J = 'بپتثجچحخسشصضطظعغفقکگلمنهیئ';
const joinedWrongly = [
  new RegExp(`(^|[\\s«(])ن?می(?!انبر)[${J}ادذرزژوآ]`, 'u'), // the verb prefix می / نمی
  new RegExp(`[${J}]ها(?:ی|ش|ت)?(?=[\\s.،؛)]|$)`, 'u'), // a plural glued to a joining letter
  // ی, ست or ش straight after a final silent ه (the ه of ماه is a consonant: ماهی joins)
  new RegExp(`(?<!(?:^|[\\s«(])م)[${J}ادذرزژو]ه(?:ی|ست|ش)(?=[\\s.،؛)]|$)`, 'u'),
  /دیگهای|بهزودی|دستنخورده|آنتیویروس|ثبتنام|همینجا|هیچوقت|وبگردی|برنامهایه/u,
];

describe('the Persian texts of the page: launcher, play controller, status views, plans, support, account, tester, sign-in, shell and errors', () => {
  it('are all found', () => {
    expect(all.length).toBeGreaterThan(200);
  });

  it.each(joinedWrongly.map((r) => [r.source, r] as const))('carry their zero-width non-joiners (%s)', (_label, pattern) => {
    expect(all.filter((s) => pattern.test(s))).toEqual([]);
  });
});
