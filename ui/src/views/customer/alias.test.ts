import { describe, expect, it } from 'vitest';
import { canonicalAlias } from './alias';

describe('alias canonical form', () => {
  it.each([
    { kind: 'phone', raw: ' +65 9123-4567 ', want: '+6591234567' },
    { kind: 'phone', raw: '(09) 123 4567', want: '091234567' },
    { kind: 'phone', raw: '＋６５ ９１２３ ４５６７', want: '+6591234567' },
    { kind: 'handle', raw: '@MeiLing_88 ', want: 'meiling_88' },
    { kind: 'name', raw: '  Mei   LING ', want: 'mei ling' },
    { kind: 'name', raw: 'Tan\u3000Ah Kow', want: 'tan ah kow' },
  ] as const)('$kind "$raw"', ({ kind, raw, want }) => {
    expect(canonicalAlias(kind, raw)).toBe(want);
  });
});
