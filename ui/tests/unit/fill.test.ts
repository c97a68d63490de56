import { describe, expect, it } from 'vitest';
import { fill } from '../../src/lib/fill';

describe('fill', () => {
  it.each([
    ['a text and a number', 'فاکتور #{number} · {days} روز', { number: 12, days: 'سه' }, 'فاکتور #12 · سه روز'],
    ['every place of a name', '{ip} و {ip}', { ip: '192.0.2.1' }, '192.0.2.1 و 192.0.2.1'],
    ['names with digits and underscores', '{a_1}{B2}', { a_1: 'x', B2: 0 }, 'x0'],
    ['a value is not read as a place', '{game}{cap}', { game: '{cap}', cap: '!' }, '{cap}!'],
    ['a value with replacement patterns stays as it is', '{v}', { v: "$& $1 $'" }, "$& $1 $'"],
    ['a missing value keeps its place', '{left} بار', {}, '{left} بار'],
    ['an inherited value keeps its place', '{constructor}{toString}', {}, '{constructor}{toString}'],
    ['an object, a flag or nothing keeps its place', '{a}{b}{c}', { a: { n: 1 }, b: true, c: null }, '{a}{b}{c}'],
    ['braces around other text stay', '{ }{-}{}', { ' ': 'x', '-': 'y', '': 'z' }, '{ }{-}{}'],
  ])('%s', (_name, template, values, expected) => {
    expect(fill(template, values)).toBe(expected);
  });
});
