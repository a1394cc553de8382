import { describe, expect, it } from 'vitest';
import { changesOf, diffLineLists, diffLines, diffWords, MAX_DIFF_LINES, TooLongToCompare } from './diff';

describe('line comparison', () => {
  it('marks removed and added lines around the common ones', () => {
    expect(diffLines('a\nb\nc', 'a\nx\nc\nd')).toEqual([
      { op: 'same', text: 'a' },
      { op: 'del', text: 'b' },
      { op: 'add', text: 'x' },
      { op: 'same', text: 'c' },
      { op: 'add', text: 'd' },
    ]);
  });

  it('finds nothing to mark in equal texts', () => {
    expect(diffLines('same\ntext', 'same\ntext').every((l) => l.op === 'same')).toBe(true);
  });

  it('compares long documents that differ in a few places, and refuses only a long differing part', () => {
    const long = Array.from({ length: MAX_DIFF_LINES * 3 }, (_, i) => `line ${i}`);
    const edited = [...long];
    edited[5000] = 'line 5000, edited';
    const d = diffLineLists(long, edited);
    expect(d.filter((l) => l.op !== 'same')).toEqual([
      { op: 'del', text: 'line 5000' },
      { op: 'add', text: 'line 5000, edited' },
    ]);
    expect(d.length).toBe(long.length + 1);

    const other = long.map((l) => l + '!');
    expect(() => diffLineLists(long, other)).toThrow(TooLongToCompare);
  });
});

describe('the list of changes', () => {
  const cases: { name: string; before: string[]; after: string[]; want: ReturnType<typeof changesOf> }[] = [
    { name: 'no change', before: ['a', 'b'], after: ['a', 'b'], want: [] },
    {
      name: 'a changed line and an added paragraph',
      before: ['title', 'old line', 'end'],
      after: ['title', 'new line', 'end', 'first of new', 'second of new'],
      want: [
        { kind: 'changed', before: ['old line'], after: ['new line'], beforeAt: 1, afterAt: 1 },
        { kind: 'added', before: [], after: ['first of new', 'second of new'], beforeAt: 3, afterAt: 3 },
      ],
    },
    {
      name: 'a removed line at the start',
      before: ['gone', 'kept'],
      after: ['kept'],
      want: [{ kind: 'removed', before: ['gone'], after: [], beforeAt: 0, afterAt: 0 }],
    },
    {
      name: 'everything new',
      before: [],
      after: ['x'],
      want: [{ kind: 'added', before: [], after: ['x'], beforeAt: 0, afterAt: 0 }],
    },
  ];
  it.each(cases)('$name', ({ before, after, want }) => {
    expect(changesOf(diffLineLists(before, after))).toEqual(want);
  });
});

describe('word comparison of a changed line', () => {
  it('marks only the words that differ and keeps the spacing', () => {
    expect(diffWords('Delivery within 5 days.', 'Delivery within 10 working days.')).toEqual([
      { op: 'same', text: 'Delivery within ' },
      { op: 'del', text: '5 ' },
      { op: 'add', text: '10 working ' },
      { op: 'same', text: 'days.' },
    ]);
  });

  it('compares Chinese and Japanese character by character', () => {
    expect(diffWords('交货期十天', '交货期五天')).toEqual([
      { op: 'same', text: '交货期' },
      { op: 'del', text: '十' },
      { op: 'add', text: '五' },
      { op: 'same', text: '天' },
    ]);
    expect(diffWords('納期は十日です', '納期は五日です').filter((p) => p.op !== 'same')).toEqual([
      { op: 'del', text: '十' },
      { op: 'add', text: '五' },
    ]);
  });

  it('keeps the spacing of unchanged text between changes', () => {
    const parts = diffWords('one two  three four', 'one 2  three 4');
    expect(parts.filter((p) => p.op !== 'add').map((p) => p.text).join('')).toBe('one two  three four');
    expect(parts.filter((p) => p.op !== 'del').map((p) => p.text).join('')).toBe('one 2  three 4');
    expect(parts.filter((p) => p.op === 'same').map((p) => p.text)).toEqual(['one ', '  three ']);
  });

  it('shows a very long line as replaced whole', () => {
    const a = Array.from({ length: 5000 }, (_, i) => `w${i}`).join(' ');
    const b = a + ' more';
    expect(diffWords(a, b)).toEqual([
      { op: 'del', text: a },
      { op: 'add', text: b },
    ]);
  });
});
