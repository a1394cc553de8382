import { describe, expect, it } from 'vitest';
import { modSurface, railApps } from './railApps';

const mod = (id: unknown, label: unknown, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ id, name: 'A mod', surface: { label, panel: [{ note: 'hi' }] }, ...extra });

describe('a mod file as a rail app', () => {
  it.each([
    ['a page with a label', mod('till-tools', ' Till tools '), { id: 'till-tools', label: 'Till tools' }],
    ['no page: a rule only', JSON.stringify({ id: 'auto', name: 'x', when: { cardKind: 'info' }, do: [] }), null],
    ['a label over 24 characters', mod('long', 'x'.repeat(25)), null],
    ['a label of exactly 24', mod('ok', 'y'.repeat(24)), { id: 'ok', label: 'y'.repeat(24) }],
    ['an empty label', mod('empty', '  '), null],
    ['an id that is not lower-case words joined by hyphens', mod('Till Tools', 'T'), null],
    ['no name', JSON.stringify({ id: 'a', surface: { label: 'A' } }), null],
    ['not JSON', '{', null],
  ])('%s', (_, contents, want) => {
    expect(modSurface(contents)).toEqual(want);
  });

  it('lists at most three, first file name wins for an id, skips the rest', () => {
    const files = [
      { name: 'd', contents: mod('four', 'Four') },
      { name: 'b', contents: mod('two', 'Two') },
      { name: 'a', contents: mod('one', 'One') },
      { name: 'a2', contents: mod('one', 'One again') },
      { name: 'c', contents: mod('three', 'Three') },
      { name: 'bad', contents: 'nope' },
    ];
    expect(railApps(files)).toEqual([
      { id: 'one', label: 'One' },
      { id: 'two', label: 'Two' },
      { id: 'three', label: 'Three' },
    ]);
  });

  it('a first file without a page still holds its id', () => {
    const rule = JSON.stringify({ id: 'same', name: 'rule', when: {}, do: [] });
    expect(railApps([{ name: 'a', contents: rule }, { name: 'b', contents: mod('same', 'Page') }])).toEqual([]);
  });
});
