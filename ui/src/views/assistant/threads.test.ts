import { describe, expect, it } from 'vitest';
import { threadTitle } from './threads';

describe('renaming a thread', () => {
  it.each([
    ['trimmed', '  Prices for May \n', 'Prices for May'],
    ['blank is no title', ' \t\n', null],
    ['cut to 120 characters', 'x'.repeat(130), 'x'.repeat(120)],
    ['cut by character, never inside one', '😀'.repeat(121), '😀'.repeat(120)],
    ['no blank left at the cut', `${'a'.repeat(119)} tail`, 'a'.repeat(119)],
  ])('%s', (_name, input, want) => {
    expect(threadTitle(input)).toBe(want);
  });
});
