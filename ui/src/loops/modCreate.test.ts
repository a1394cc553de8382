import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { archetypeOf } from '../queue/archetype';
import { fakeCore } from '../testing/fakeCore';
import { checkModText, proposeModCreate, registerModCreate } from './modCreate';

describe('checking a new automation', () => {
  it.each([
    ['a rule', '{"id":"thank-reviews","name":"Thank reviews","when":{"archetype":"review"},"do":[{"kind":"ask","prompt":"x"}]}', { id: 'thank-reviews', name: 'Thank reviews' }],
    ['a page', '{"id":"daily","name":" Daily ","surface":{"label":"Daily","panel":[]}}', { id: 'daily', name: 'Daily' }],
    ['not JSON', '{"id":', { problem: 'json' }],
    ['a list', '[]', { problem: 'json' }],
    ['an id with capitals', '{"id":"Thank","name":"x","surface":{}}', { problem: 'id' }],
    ['an id that could leave the folder', '{"id":"../x","name":"x","surface":{}}', { problem: 'id' }],
    ['no name', '{"id":"a","surface":{}}', { problem: 'name' }],
    ['"when" without "do"', '{"id":"a","name":"A","when":{}}', { problem: 'shape' }],
    ['neither rule nor page', '{"id":"a","name":"A"}', { problem: 'shape' }],
  ])('%s', (_name, text, want) => {
    expect(checkModText(text)).toEqual(want);
  });
});

describe('writing it through its card', () => {
  const texts = { title: 'Add it?', subtitle: 's', body: ['b'], stakes: ['read at the next start'] };
  function setup(writeFails = false) {
    const core = fakeCore({
      db_list_cards: () => [],
      write_mod: () => {
        if (writeFails) throw 'mod: unsafe mod file name: x';
        return null;
      },
    });
    const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn() });
    const admit = queue.claimAdd();
    const written = vi.fn();
    const failed = vi.fn();
    registerModCreate({ queue, invoke: core.invoke, report: vi.fn(), onWritten: written, failed });
    return { core, queue, admit, written, failed };
  }

  it('shows as an automation card and writes the file only once approved', async () => {
    const { core, queue, admit, written } = setup();
    const r = proposeModCreate(admit, { id: 'daily', contents: '{"id":"daily"}' }, texts);
    const id = (r as { id: string }).id;
    expect(archetypeOf(queue.get(id)!)).toBe('automation');
    expect(core.of('write_mod')).toEqual([]);
    await queue.setStatus(id, 'approved');
    expect(core.of('write_mod').map((c) => c.args)).toEqual([{ fileName: 'daily.json', contents: '{"id":"daily"}' }]);
    expect(written).toHaveBeenCalledWith('daily.json', '{"id":"daily"}');
  });

  it('writes nothing when rejected, and says so when the core refuses', async () => {
    const a = setup();
    await a.queue.setStatus((proposeModCreate(a.admit, { id: 'x', contents: '{}' }, texts) as { id: string }).id, 'rejected');
    expect(a.core.of('write_mod')).toEqual([]);
    const b = setup(true);
    await b.queue.setStatus((proposeModCreate(b.admit, { id: 'x', contents: '{}' }, texts) as { id: string }).id, 'approved');
    expect(b.failed).toHaveBeenCalledWith('mod: unsafe mod file name: x');
  });
});
