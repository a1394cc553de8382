import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import {
  CAP_REACHED,
  createDefStore,
  DUPLICATE_PATCH,
  NEEDS_APP_NAME,
  NEEDS_TITLE,
  normalizeTitle,
  parseDefs,
  SCREEN_LOOP_CAP,
  SCREEN_LOOPS_KEY,
  type ScreenLoopDef,
} from './screenDefs';

describe('normalised title', () => {
  it.each([
    ['Inbox (12) - Mail', 'Inbox - Mail'],
    ['Chat [3] Team 7', 'Chat Team'],
    ['Total (1,250.00)', 'Total'],
    ['Report (final)', 'Report (final)'],
    ['Release 2.0 (beta 1)', 'Release . (beta )'],
    ['  Orders\u00a0\u3000(3)  ', 'Orders'],
    ['(42)', ''],
    ['[]', '[]'],
    ['Unclosed (3', 'Unclosed ('],
  ])('%j reads as %j', (title, norm) => expect(normalizeTitle(title)).toBe(norm));

  it('keeps a counter change the same source', () => {
    expect(normalizeTitle('Inbox (3)')).toBe(normalizeTitle('Inbox (4)'));
  });
});

const row = (over: Record<string, unknown> = {}) => ({
  id: 'a',
  source: { appName: 'Mail', title: 'Inbox' },
  cadenceMs: 300000,
  draftMode: 'mirror',
  enabled: true,
  reader: 'ocr',
  ...over,
});

describe('reading the setting', () => {
  it.each([
    ['no setting', null, 0, 0],
    ['not JSON', '{oops', 0, 0],
    ['not an array', '{"id":"a"}', 0, 0],
    ['one good row', JSON.stringify([row()]), 1, 0],
    ['blank appName', JSON.stringify([row({ source: { appName: '  ', title: 'Inbox' } })]), 0, 1],
    ['all-decoration title', JSON.stringify([row({ source: { appName: 'Mail', title: '(3) 12' } })]), 0, 1],
    ['zero cadence', JSON.stringify([row({ cadenceMs: 0 })]), 0, 1],
    ['cadence as text', JSON.stringify([row({ cadenceMs: '60000' })]), 0, 1],
    ['unknown draft mode', JSON.stringify([row({ draftMode: 'yolo' })]), 0, 1],
    ['unknown reader', JSON.stringify([row({ reader: 'eyes' })]), 0, 1],
    ['enabled as text', JSON.stringify([row({ enabled: 'yes' })]), 0, 1],
    ['missing id', JSON.stringify([row({ id: undefined })]), 0, 1],
    ['same source twice', JSON.stringify([row(), row({ id: 'b', source: { appName: 'Mail', title: 'Inbox (9)' } })]), 1, 1],
    ['same id twice', JSON.stringify([row(), row({ source: { appName: 'Mail', title: 'Sent' } })]), 1, 1],
    ['a number in the list', JSON.stringify([row(), 7]), 1, 1],
  ])('%s', (_name, text, kept, dropped) => {
    const r = parseDefs(text);
    expect(r.defs).toHaveLength(kept);
    expect(r.dropped).toBe(dropped);
  });

  it('stores the cadence whole and the title trimmed', () => {
    const { defs } = parseDefs(JSON.stringify([row({ cadenceMs: 60000.4, source: { appName: ' Mail ', title: ' Inbox (3) ' } })]));
    expect(defs[0]).toMatchObject({ cadenceMs: 60000, source: { appName: 'Mail', title: 'Inbox (3)' } });
  });
});

/** A core whose settings table is one value. */
function settingsCore(initial: ScreenLoopDef[] | null, opts: { failRead?: boolean } = {}) {
  let stored: string | null = initial === null ? null : JSON.stringify(initial);
  const core = fakeCore({
    db_get_setting: () => {
      if (opts.failRead) throw 'db: database is locked';
      return stored;
    },
    db_set_setting: (a) => {
      stored = a.valueJson;
      return null;
    },
  });
  return { ...core, stored: () => (stored === null ? null : (JSON.parse(stored) as ScreenLoopDef[])) };
}

function store(core: ReturnType<typeof settingsCore>) {
  let n = 0;
  const onChange = vi.fn();
  const onDropped = vi.fn();
  const s = createDefStore({ invoke: core.invoke, uuid: () => `id-${++n}`, onChange, onDropped });
  return { s, onChange, onDropped };
}

describe('changing the definitions', () => {
  it('creates with the defaults and tells the loops', async () => {
    const core = settingsCore(null);
    const { s, onChange } = store(core);
    const def = await s.create({ source: { appName: 'Mail', title: 'Inbox (3)' } });
    expect(def).toEqual({ id: 'id-1', source: { appName: 'Mail', title: 'Inbox (3)' }, cadenceMs: 300000, draftMode: 'mirror', enabled: true, reader: 'ocr' });
    expect(core.stored()).toEqual([def]);
    expect(onChange).toHaveBeenLastCalledWith([def]);
  });

  it('answers the existing definition for the same app and normalised title', async () => {
    const core = settingsCore(null);
    const { s } = store(core);
    const first = await s.create({ source: { appName: 'Mail', title: 'Inbox (3)' } });
    const second = await s.create({ source: { appName: 'Mail', title: 'Inbox (4)' }, cadenceMs: 60000 });
    expect(second).toEqual(first);
    expect(core.stored()).toHaveLength(1);
    const other = await s.create({ source: { appName: 'mail', title: 'Inbox (4)' } });
    expect(other.id).not.toBe(first.id);
  });

  it.each([
    ['no appName', { appName: '', title: 'Inbox' }, NEEDS_APP_NAME],
    ['blank appName', { appName: ' \t', title: 'Inbox' }, NEEDS_APP_NAME],
    ['empty title', { appName: 'Mail', title: '' }, NEEDS_TITLE],
    ['all-decoration title', { appName: 'Mail', title: '[12] (3)' }, NEEDS_TITLE],
  ])('refuses a source with %s and writes nothing', async (_n, source, text) => {
    const core = settingsCore(null);
    const { s } = store(core);
    await expect(s.create({ source })).rejects.toBe(text);
    expect(core.of('db_set_setting')).toHaveLength(0);
  });

  it('refuses at the cap', async () => {
    const full = Array.from({ length: SCREEN_LOOP_CAP }, (_, i) => row({ id: `x${i}`, source: { appName: 'App', title: `Win ${'x'.repeat(i + 1)}` } })) as ScreenLoopDef[];
    const core = settingsCore(full);
    const { s } = store(core);
    await expect(s.create({ source: { appName: 'Mail', title: 'Inbox' } })).rejects.toBe('screen loop cap reached (32)');
    expect(CAP_REACHED).toBe('screen loop cap reached (32)');
    expect(core.of('db_set_setting')).toHaveLength(0);
  });

  it('refuses a patch to a source another definition has, and writes nothing', async () => {
    const core = settingsCore([row() as ScreenLoopDef, row({ id: 'b', source: { appName: 'Mail', title: 'Sent' } }) as ScreenLoopDef]);
    const { s } = store(core);
    await expect(s.patch('b', { source: { appName: 'Mail', title: 'Inbox (7)' } })).rejects.toBe(DUPLICATE_PATCH);
    expect(core.of('db_set_setting')).toHaveLength(0);
    const moved = await s.patch('b', { source: { appName: 'Mail', title: 'Drafts' }, cadenceMs: 60000, enabled: false, reader: 'uia-rich', draftMode: 'auto' });
    expect(moved).toMatchObject({ source: { title: 'Drafts' }, cadenceMs: 60000, enabled: false, reader: 'uia-rich', draftMode: 'auto' });
    expect(core.stored()![1]).toEqual(moved);
  });

  it('a patch of its own source to a new counter is no duplicate', async () => {
    const core = settingsCore([row() as ScreenLoopDef]);
    const { s } = store(core);
    await expect(s.patch('a', { source: { appName: 'Mail', title: 'Inbox (2)' } })).resolves.toMatchObject({ source: { title: 'Inbox (2)' } });
  });

  it('removes a definition', async () => {
    const core = settingsCore([row() as ScreenLoopDef, row({ id: 'b', source: { appName: 'Mail', title: 'Sent' } }) as ScreenLoopDef]);
    const { s, onChange } = store(core);
    await s.remove('a');
    expect(core.stored()!.map((d) => d.id)).toEqual(['b']);
    expect(onChange).toHaveBeenLastCalledWith([expect.objectContaining({ id: 'b' })]);
  });

  it('a failed read of the setting refuses the change and writes nothing', async () => {
    const core = settingsCore([row() as ScreenLoopDef], { failRead: true });
    const { s } = store(core);
    await expect(s.create({ source: { appName: 'Mail', title: 'Sent' } })).rejects.toBe('db: database is locked');
    await expect(s.patch('a', { enabled: false })).rejects.toBe('db: database is locked');
    await expect(s.remove('a')).rejects.toBe('db: database is locked');
    expect(core.of('db_set_setting')).toHaveLength(0);
  });

  it('runs changes one at a time, so two creates of one source make one definition', async () => {
    const core = settingsCore(null);
    const { s } = store(core);
    const [a, b] = await Promise.all([
      s.create({ source: { appName: 'Mail', title: 'Inbox (1)' } }),
      s.create({ source: { appName: 'Mail', title: 'Inbox (2)' } }),
    ]);
    expect(a.id).toBe(b.id);
    expect(core.stored()).toHaveLength(1);
    expect(core.names()).toEqual(['db_get_setting', 'db_set_setting', 'db_get_setting']);
  });

  it('reports how many rows were dropped on reading', async () => {
    const core = settingsCore([row() as ScreenLoopDef, row({ id: 'b', reader: 'x' }) as unknown as ScreenLoopDef]);
    const { s, onDropped } = store(core);
    expect(await s.load()).toHaveLength(1);
    expect(onDropped).toHaveBeenCalledWith(1);
    expect(SCREEN_LOOPS_KEY).toBe('screen_loops');
  });
});
