import { describe, expect, it } from 'vitest';
import { factToSave, foreignNoteToSave, hardFactToSet, notesFromText } from './memoryEdits';

describe('memory edits', () => {
  it('saves an operator fact with its vector, or without one when embedding failed', () => {
    const cases: [number[] | null, boolean][] = [
      [[0, 0, 128, 63], true],
      [null, false],
      [[], false],
    ];
    for (const [embedding, has] of cases) {
      const f = factToSave('Open 9 to 5', embedding, 1000, 'keep-id');
      expect(f).toMatchObject({ id: 'keep-id', content: 'Open 9 to 5', kind: 'fact', source: 'user_saved', ts: 1000 });
      expect('embedding' in f).toBe(has);
    }
    expect(factToSave('x', null, 5).id).toMatch(/^mem-5-/);
  });

  it('trims hard facts and refuses an empty key or value', () => {
    expect(hardFactToSet('  currency ', ' EUR ')).toEqual({ key: 'currency', value: 'EUR', source: 'user_command' });
    expect(hardFactToSet(' ', 'x')).toBeNull();
    expect(hardFactToSet('k', '\n')).toBeNull();
  });
});

describe('notes from other assistants', () => {
  it('splits on blank lines and keeps the file as topic tags', () => {
    expect(notesFromText('# Notes\n\nOpen 9-5\nclosed Sunday\n\n\n  \n- likes tea  \n')).toEqual(['# Notes', 'Open 9-5\nclosed Sunday', '- likes tea']);
    expect(notesFromText('  \n\n')).toEqual([]);
    expect(foreignNoteToSave('hermes', 'memory/a.md', 2, 'x', 7)).toEqual({
      id: 'foreign:hermes:memory/a.md:2',
      content: 'x',
      kind: 'fact',
      topic_tags: 'hermes/memory/a.md',
      source: 'imported',
      ts: 7,
    });
  });
});
