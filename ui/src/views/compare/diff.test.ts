import { describe, expect, it } from 'vitest';
import { diffLines } from './diff';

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
});
