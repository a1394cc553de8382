import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../bridge';
import { addPadEntry, isQuoteTemplate, PAD_HISTORY_MAX, readPadHistory, readQuoteStates, seedStarterTemplates, type StarterTemplate } from './calcSettings';

describe('pad history', () => {
  it.each([
    ['no row', null, 0],
    ['not JSON', 'nope', 0],
    ['not a list', '{"expr":"1"}', 0],
    ['entries of another shape dropped', '[{"expr":"1+1","value":2,"ts":1},{"expr":"x"},{"expr":"1/0","value":null,"ts":2}]', 1],
  ])('reads %s', (_, text, n) => {
    expect(readPadHistory(text)).toHaveLength(n);
  });

  it('puts the newest on top, moves a repeat up and keeps at most the limit', () => {
    let h = readPadHistory('[]');
    for (let i = 0; i < PAD_HISTORY_MAX + 5; i++) h = addPadEntry(h, { expr: `${i} + 1`, value: i + 1, ts: i });
    expect(h).toHaveLength(PAD_HISTORY_MAX);
    expect(h[0].expr).toBe(`${PAD_HISTORY_MAX + 4} + 1`);
    h = addPadEntry(h, { expr: ` ${PAD_HISTORY_MAX} + 1 `, value: 0, ts: 99 });
    expect(h.filter((e) => e.expr.trim() === `${PAD_HISTORY_MAX} + 1`)).toHaveLength(1);
    expect(h[0].ts).toBe(99);
  });
});

describe('quote states', () => {
  it('keeps only the known states', () => {
    expect(readQuoteStates('{"a":"sent","b":"lost","c":"accepted"}')).toEqual({ a: 'sent', c: 'accepted' });
    expect(readQuoteStates('["sent"]')).toEqual({});
    expect(readQuoteStates(null)).toEqual({});
  });
});

describe('quote templates', () => {
  it.each([
    ['marked when put in, whatever its category', { icon: 'quote', category: 'Harga' }, true],
    ['filed under Quotes before the mark', { icon: null, category: 'Quotes' }, true],
    ['filed under Quotes in the operator language', { icon: null, category: 'Sebut harga ' }, true],
    ['a price template', { icon: null, category: 'Prices' }, false],
    ['no category', { icon: null, category: null }, false],
  ])('%s', (_, tpl, want) => {
    expect(isQuoteTemplate(tpl, 'Sebut harga')).toBe(want);
  });
});

describe('starter templates', () => {
  const starter: StarterTemplate = { id: 'starter-x', name: 'X', category: 'Prices', body: 'price = 1', params: [{ name: 'price', label: 'Price', value: 1 }] };
  function store(seeded: string | null, failSave = false) {
    const calls: [string, Record<string, unknown>][] = [];
    const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (cmd === 'db_get_setting') return seeded;
      if (cmd === 'db_save_calc_template' && failSave) throw 'db: sqlite: disk I/O error';
      return null;
    }) as Invoke;
    return { invoke, calls };
  }

  it.each([
    ['never seeded', null, true],
    ['seeded before', 'true', false],
    ['a row saying false', 'false', true],
  ])('%s', async (_, row, seeds) => {
    const s = store(row);
    expect(await seedStarterTemplates(s.invoke, [starter], 5)).toBe(seeds);
    const names = s.calls.map((c) => c[0]);
    expect(names.includes('db_save_calc_template')).toBe(seeds);
    if (seeds) {
      expect(s.calls[1][1]).toEqual({ template: { id: 'starter-x', name: 'X', body: 'price = 1', params: '[{"name":"price","label":"Price","value":1}]', category: 'Prices', icon: null, origin: 'starter', created_ms: 5, updated_ms: 5 } });
      expect(s.calls.at(-1)).toEqual(['db_set_setting', { key: 'calc_seeded_v1', valueJson: 'true' }]);
    }
  });

  it('does not mark the templates as put in when storing one failed', async () => {
    const s = store(null, true);
    await expect(seedStarterTemplates(s.invoke, [starter], 5)).rejects.toBe('db: sqlite: disk I/O error');
    expect(s.calls.map((c) => c[0])).not.toContain('db_set_setting');
  });
});
