import { describe, expect, it } from 'vitest';
import { fieldState, fillGrade, parseFillReport, type FieldResult } from './fillResults';

const field = (label: string, o: Partial<FieldResult> = {}): FieldResult => ({
  label,
  attempted: true,
  ok: true,
  verified: true,
  read_back: '',
  why: '',
  ...o,
});

describe('a fill report read for the operator', () => {
  it.each([
    ['every field checked', 3, 3, 'all'],
    ['one of three checked', 1, 3, 'some'],
    ['none of three checked', 0, 3, 'none'],
    ['an empty report is no success', 0, 0, 'none'],
  ] as const)('%s', (_, verified, total, grade) => {
    expect(fillGrade({ verified, total })).toBe(grade);
  });

  it.each([
    ['read back as written', field('A'), 'checked'],
    ['reformatted by the program', field('Date', { verified: false, read_back: '01.02.2025', why: 'read-back mismatch (the app reformatted or rejected the value). Review' }), 'differs'],
    ['written, the read-back failed', field('A', { verified: false, why: 'read-back failed (write dispatched, unverified): the field is gone: its window was closed' }), 'unchecked'],
    ['the write itself failed', field('A', { ok: false, verified: false, why: 'SetValue failed: x' }), 'unchecked'],
    ['never written', field('A', { attempted: false, ok: false, verified: false, why: 'no writable field carries this exact frozen identity' }), 'skipped'],
  ] as const)('a field %s', (_, f, state) => {
    expect(fieldState(f)).toBe(state);
  });

  it('reads the core answer, and nothing else, as a report', () => {
    const answer = { fields: [field('A'), 7], total: 1, dispatched: 1, verified: 1, minimized: true, target_window_id: 42 };
    expect(parseFillReport(answer)).toEqual({ fields: [field('A')], total: 1, dispatched: 1, verified: 1, minimized: true, target_window_id: 42 });
    for (const bad of [null, 'ok', [], { fields: 'x' }]) expect(parseFillReport(bad)).toBeNull();
  });
});
