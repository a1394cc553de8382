import { describe, expect, it } from 'vitest';
import { careNote } from './cardCopy';

describe('the extra-care line', () => {
  it.each([
    ['a reply that reaches someone', 'reply', 'check who it reaches'],
    ['a review answered in public', 'review', 'check who it reaches'],
    ['a merge of two customers, which reaches nobody', 'customermerge', 'read what it will do'],
    ['a backup removal', 'setasideremove', 'read what it will do'],
    ['a coding agent step', 'providerapprove', 'read what it will do'],
  ] as const)('%s', (_name, archetype, said) => {
    expect(careNote(archetype)).toContain(said);
  });
});
