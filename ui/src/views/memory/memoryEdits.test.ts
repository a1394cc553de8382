import { describe, expect, it } from 'vitest';
import { embeddingNote, factToSave, hardFactToSet, mayHaveMore } from './memoryEdits';

describe('memory edits', () => {
  it('saves an operator fact with its vector, or without one when embedding failed', () => {
    const cases: [number[] | null, boolean][] = [
      [[0, 0, 128, 63], true],
      [null, false],
      [[], false],
    ];
    for (const [embedding, has] of cases) {
      const f = factToSave('Open 9 to 5', embedding, 1000);
      expect(f).toMatchObject({ content: 'Open 9 to 5', kind: 'fact', source: 'user_saved', ts: 1000 });
      expect('embedding' in f).toBe(has);
    }
    expect(factToSave('x', null, 5).id).toMatch(/^mem-5-/);
  });

  it('keeps the kind, tags, importance and creation time of the entry it edits', () => {
    const episode = { id: 'episode-c1', kind: 'episode', topic_tags: 'web-send', importance: 8, created_ms: 42 };
    expect(factToSave('Sent the quote to Ana, edited', [1, 2, 3, 4], 9000, episode)).toEqual({
      id: 'episode-c1',
      content: 'Sent the quote to Ana, edited',
      kind: 'episode',
      topic_tags: 'web-send',
      source: 'user_saved',
      ts: 42,
      importance: 8,
      embedding: [1, 2, 3, 4],
    });
    const untagged = factToSave('Open 9 to 5', null, 9000, { id: 'f1', kind: 'fact', topic_tags: null, importance: 5, created_ms: 7 });
    expect(untagged).toEqual({ id: 'f1', content: 'Open 9 to 5', kind: 'fact', source: 'user_saved', ts: 7, importance: 5 });
  });

  it('offers more entries only when the list came back full', () => {
    expect(mayHaveMore(200, 200)).toBe(true);
    expect(mayHaveMore(199, 200)).toBe(false);
    expect(mayHaveMore(0, 200)).toBe(false);
  });

  it.each([
    ['model file missing', false, 'ready', false, 'missing'],
    ['server not answering', true, 'down', false, 'down'],
    ['down wins over reading', null, 'down', true, 'down'],
    ['reading saved facts', true, 'ready', true, 'reading'],
    ['ready', true, 'ready', false, 'ready'],
    ['installed, not used yet', true, 'unknown', false, 'installed'],
    ['nothing known yet', null, 'unknown', false, null],
  ] as const)('embedding state: %s', (_n, present, server, sweeping, want) => {
    expect(embeddingNote(present, server, sweeping)).toBe(want);
  });

  it('trims hard facts and refuses an empty key or value', () => {
    expect(hardFactToSet('  currency ', ' EUR ')).toEqual({ key: 'currency', value: 'EUR', source: 'user_command' });
    expect(hardFactToSet(' ', 'x')).toBeNull();
    expect(hardFactToSet('k', '\n')).toBeNull();
  });
});
