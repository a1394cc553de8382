import { describe, expect, it } from 'vitest';
import { codePointLength, cutText, lastCodePoints, trimMiddle, MIDDLE_TRIMMED_LINE, clipText } from './index';

const isWellFormed = (s: string) => !/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);

describe('cutting by code point', () => {
  it.each([
    ['plain text shorter than the limit', 'hello', 10, 'hello'],
    ['plain text cut', 'hello', 3, 'hel'],
    ['emoji never split', 'ab😀cd', 3, 'ab😀'],
    ['limit falls inside a pair', '😀😀😀', 2, '😀😀'],
    ['zero keeps nothing', 'abc', 0, ''],
  ])('%s', (_name, text, max, want) => {
    expect(cutText(text, max)).toBe(want);
    expect(isWellFormed(cutText(text, max))).toBe(true);
  });

  it('counts 500 emoji as 500 characters', () => {
    const s = '😀'.repeat(600);
    const cut = cutText(s, 500);
    expect(codePointLength(cut)).toBe(500);
    expect(isWellFormed(cut)).toBe(true);
  });

  it('takes the tail by code point', () => {
    expect(lastCodePoints('x😀y😀', 2)).toBe('y😀');
  });

  it('clips with an ellipsis only when it cut', () => {
    expect(clipText('abc', 3)).toBe('abc');
    expect(clipText('abcd', 3)).toBe('ab…');
  });
});

describe('trimming the middle of an oversized message', () => {
  it('leaves a message under 400 characters alone', () => {
    const s = 'a'.repeat(399);
    expect(trimMiddle(s)).toBe(s);
  });

  it('keeps the first and last quarter around the marker line', () => {
    const s = 'A'.repeat(100) + 'B'.repeat(201) + 'C'.repeat(100);
    const out = trimMiddle(s);
    expect(out).toBe('A'.repeat(100) + '\n' + MIDDLE_TRIMMED_LINE + '\n' + 'C'.repeat(100));
  });

  it('never leaves half a character at either cut', () => {
    const s = '😀'.repeat(401);
    const out = trimMiddle(s);
    expect(isWellFormed(out)).toBe(true);
    expect(out.startsWith('😀'.repeat(100) + '\n')).toBe(true);
  });
});
