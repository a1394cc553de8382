import { describe, expect, it } from 'vitest';
import { fillableFields, type ProbedElement } from './probe';

let n = 0;
const el = (name: string, o: Partial<ProbedElement> = {}): ProbedElement => ({ index: n++, name, automation_id: '', control_type: 50004, read_only: false, value: '', ...o });

describe('the fields of a probed window that a fill can write', () => {
  it('offers each name one writable field carries, in the window order', () => {
    const found = fillableFields([
      el('Name'),
      el('Reference', { read_only: true }),
      el('Note'),
      el('Note'),
      el('Phone'),
      el('Mobile', { automation_id: 'Phone' }),
      el('', { automation_id: 'zip-code' }),
      el(''),
      el('  '),
      el('City'),
    ]);
    expect(found).toEqual({
      labels: ['Name', 'Mobile', 'zip-code', 'City'],
      // Two fields each: the fill would refuse them as ambiguous.
      repeated: ['Note', 'Phone'],
      unnamed: 2,
    });
  });

  it('a window with no writable field offers nothing', () => {
    expect(fillableFields([el('Total', { read_only: true })])).toEqual({ labels: [], repeated: [], unnamed: 0 });
  });
});
