import { describe, expect, it } from 'vitest';
import { readMods } from '../mods/modFile';
import { acknowledge, EMPTY_VOUCH, modState, setDisabled, type Vouch } from '../mods/vouch';
import { railApps } from './railApps';

const mod = (id: unknown, label: unknown, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ id, name: 'A mod', surface: { label, panel: [{ note: 'hi' }] }, ...extra });

async function entries(files: { name: string; contents: string }[], vouchOf: (v: Vouch, mods: { id: string; hash: string }[]) => Vouch) {
  const { mods } = await readMods(files);
  const v = vouchOf(EMPTY_VOUCH, mods);
  return mods.map((m) => ({ mod: m, state: modState(m, v) }));
}
const ackAll = (v: Vouch, mods: { id: string; hash: string }[]) => mods.reduce(acknowledge, v);

describe('the rail lists the pages of mods that act', () => {
  it.each([
    ['a page with a label', mod('till-tools', ' Till tools '), [{ id: 'till-tools', label: 'Till tools' }]],
    ['no page: a rule only', JSON.stringify({ id: 'auto', name: 'x', when: { cardKind: 'info' }, do: [{ kind: 'ask', prompt: 'p' }] }), []],
    ['a label over 24 characters: the file is skipped', mod('long', 'x'.repeat(25)), []],
    ['a label of exactly 24', mod('ok', 'y'.repeat(24)), [{ id: 'ok', label: 'y'.repeat(24) }]],
    ['an empty label', mod('empty', '  '), []],
    ['no name', JSON.stringify({ id: 'a', surface: { label: 'A', panel: [{ note: 'n' }] } }), []],
    ['an id that is not lower-case words joined by hyphens', mod('Till Tools', 'T'), []],
    ['not JSON', '{', []],
  ])('%s', async (_, contents, want) => {
    expect(railApps(await entries([{ name: 'm', contents }], ackAll))).toEqual(want);
  });

  it('lists at most three in file-name order; the first file of an id wins', async () => {
    const files = [
      { name: 'd', contents: mod('four', 'Four') },
      { name: 'b', contents: mod('two', 'Two') },
      { name: 'a', contents: mod('one', 'One') },
      { name: 'a2', contents: mod('one', 'One again') },
      { name: 'c', contents: mod('three', 'Three') },
      { name: 'bad', contents: 'nope' },
    ];
    expect(railApps(await entries(files, ackAll))).toEqual([
      { id: 'one', label: 'One' },
      { id: 'two', label: 'Two' },
      { id: 'three', label: 'Three' },
    ]);
  });

  it('keeps the page of an unacknowledged or disabled mod closed', async () => {
    const files = [
      { name: 'a', contents: mod('one', 'One') },
      { name: 'b', contents: mod('two', 'Two') },
      { name: 'c', contents: mod('three', 'Three') },
    ];
    const listed = await entries(files, (v, mods) => setDisabled(acknowledge(acknowledge(v, mods[0]), mods[1]), 'two', true));
    expect(railApps(listed)).toEqual([{ id: 'one', label: 'One' }]);
  });

  it('a first file with a mistake still holds its id', async () => {
    const rule = JSON.stringify({ id: 'same', name: 'rule', when: {}, do: [] });
    expect(railApps(await entries([{ name: 'a', contents: rule }, { name: 'b', contents: mod('same', 'Page') }], ackAll))).toEqual([]);
  });
});
