import { describe, expect, it } from 'vitest';
import { checkMod, contentHash, MAX_MOD_BYTES, MAX_MOD_DEPTH, MAX_MOD_STEPS, readMods, type Refusal } from './modFile';
import { GUIDE_EXAMPLES } from './testFixtures';
import { type Vouch, acknowledge, granted, modState, parseVouch, setDisabled, setGrant, vouchRows, EMPTY_VOUCH } from './vouch';

const rule = (extra: Record<string, unknown>) =>
  JSON.stringify({ id: 'a-mod', name: 'A mod', when: { cardKind: 'info' }, do: [{ kind: 'ask', prompt: 'p' }], ...extra });
const page = (panel: unknown, label: unknown = 'Page') => JSON.stringify({ id: 'a-page', name: 'A page', surface: { label, panel } });
const trigger = (t: Record<string, unknown>) => page([{ trigger: { label: 'Go', do: [{ kind: 'ask', prompt: 'p' }], ...t } }]);

describe('a mod file checked against the guide', () => {
  it('finds every complete example of the guide', () => {
    expect(Object.keys(GUIDE_EXAMPLES)).toEqual(['my-first-mod', 'booking-thanks', 'log-invoices', 'enter-orders', 'sort-reviews', 'weekly-summary']);
  });

  it.each(Object.entries(GUIDE_EXAMPLES))('the guide example %s is read', (_, text) => {
    const r = checkMod(text);
    expect(r).toHaveProperty('mod');
  });

  it('reads a schedule as hours and minutes, and a rule with every field', () => {
    const r = checkMod(GUIDE_EXAMPLES['weekly-summary']) as { mod: { surface: { panel: { trigger?: { schedule: unknown } }[] } } };
    expect(r.mod.surface.panel[2].trigger!.schedule).toEqual({ every: 'week', weekday: 1, at: { hour: 9, minute: 0 } });
    const all = rule({ when: { cardBadge: ' Booking ', cardKind: 'decision', archetype: 'money', titleContains: ' refund', sourceKind: 'mod' } });
    expect((checkMod(all) as { mod: { when: unknown } }).mod.when).toEqual({
      cardBadge: 'Booking',
      cardKind: 'decision',
      archetype: 'money',
      titleContains: ' refund',
      sourceKind: 'mod',
    });
  });

  const deep = '['.repeat(MAX_MOD_DEPTH + 1) + ']'.repeat(MAX_MOD_DEPTH + 1);
  const manySteps = rule({ do: Array.from({ length: 10_000 }, () => ({ kind: 'ask', prompt: 'p' })) });
  const big = rule({ name: 'x'.repeat(10 * 1024 * 1024) });
  const cases: [string, string, Refusal][] = [
    ['a file of 10 MB', big, { code: 'too-large', limit: MAX_MOD_BYTES }],
    ['10,000 steps', manySteps, { code: 'too-many-steps', limit: MAX_MOD_STEPS }],
    ['nesting deeper than the parser reads', deep, { code: 'too-deep', limit: MAX_MOD_DEPTH }],
    ['not JSON (a trailing comma)', '{"id":"a","name":"b",}', { code: 'not-json' }],
    ['a list', '[]', { code: 'not-object' }],
    ['an id with capitals', rule({ id: 'A-Mod' }), { code: 'id' }],
    ['no id', JSON.stringify({ name: 'x', surface: {} }), { code: 'id' }],
    ['a blank name', rule({ name: '  ' }), { code: 'name' }],
    ['"when" without "do"', JSON.stringify({ id: 'a', name: 'A', when: { cardKind: 'info' } }), { code: 'shape' }],
    ['neither rule nor page', JSON.stringify({ id: 'a', name: 'A' }), { code: 'shape' }],
    ['an empty "when"', rule({ when: {} }), { code: 'when-empty' }],
    ['a misspelt field of "when"', rule({ when: { cardbadge: 'x' } }), { code: 'when-field', field: 'cardbadge' }],
    ['an unknown card kind', rule({ when: { cardKind: 'Decision' } }), { code: 'when-value', field: 'cardKind' }],
    ['an unknown archetype', rule({ when: { archetype: 'invoice' } }), { code: 'when-value', field: 'archetype' }],
    ['an unknown source', rule({ when: { sourceKind: 'chat' } }), { code: 'when-value', field: 'sourceKind' }],
    ['a blank title part', rule({ when: { titleContains: ' ' } }), { code: 'when-value', field: 'titleContains' }],
    ['an empty "do"', rule({ do: [] }), { code: 'do-empty', where: 'step' }],
    ['an unknown action kind', rule({ do: [{ kind: 'ask', prompt: 'p' }, { kind: 'email' }] }), { code: 'step-kind', where: 'step 2' }],
    ['mcp without a tool', rule({ do: [{ kind: 'mcp', serverId: 's', args: {} }] }), { code: 'step-field', where: 'step 1', field: 'tool' }],
    ['mcp whose args are a text', rule({ do: [{ kind: 'mcp', serverId: 's', tool: 't', args: 'x' }] }), { code: 'step-field', where: 'step 1', field: 'args' }],
    ['send-text without a contact', rule({ do: [{ kind: 'send-text', app: 'whatsapp', text: 'hi' }] }), { code: 'step-field', where: 'step 1', field: 'contact' }],
    ['fill-form with a row lacking its label', rule({ do: [{ kind: 'fill-form', appName: 'T', title: 'N', fields: [{ value: 'v' }] }] }), { code: 'step-field', where: 'step 1', field: 'fields' }],
    ['ask without a prompt', rule({ do: [{ kind: 'ask' }] }), { code: 'step-field', where: 'step 1', field: 'prompt' }],
    ['a surface that is a text', JSON.stringify({ id: 'a', name: 'A', surface: 'page' }), { code: 'surface' }],
    ['a rail label of 25 characters', page([{ note: 'n' }], 'x'.repeat(25)), { code: 'label', where: 'surface', limit: 24 }],
    ['an empty panel', page([]), { code: 'panel', limit: 12 }],
    ['a panel of 13 blocks', page(Array.from({ length: 13 }, () => ({ note: 'n' }))), { code: 'panel', limit: 12 }],
    ['a block with two kinds', page([{ note: 'n', fields: [] }]), { code: 'block', where: 'block 1' }],
    ['a fields block of 9 rows', page([{ fields: Array.from({ length: 9 }, () => ({ label: 'l', value: 'v' })) }]), { code: 'rows', where: 'block 1', limit: 8 }],
    ['a card template in a button', trigger({ do: [{ kind: 'ask', prompt: 'About {{card.title}}' }] }), { code: 'trigger-template', where: 'block 1' }],
    ['a button label over 24', trigger({ label: 'y'.repeat(25) }), { code: 'label', where: 'block 1', limit: 24 }],
    ['a schedule every hour', trigger({ schedule: { every: 'hour', at: '08:00' } }), { code: 'schedule', where: 'block 1' }],
    ['a weekly schedule on day 7', trigger({ schedule: { every: 'week', weekday: 7, at: '08:00' } }), { code: 'schedule', where: 'block 1' }],
    ['a monthly schedule on the 29th', trigger({ schedule: { every: 'month', dayOfMonth: 29, at: '08:00' } }), { code: 'schedule', where: 'block 1' }],
    ['a time of 24:00', trigger({ schedule: { every: 'day', at: '24:00' } }), { code: 'schedule', where: 'block 1' }],
    ['a daily schedule with a weekday', trigger({ schedule: { every: 'day', weekday: 1, at: '08:00' } }), { code: 'schedule', where: 'block 1' }],
  ];
  it.each(cases)('refuses %s', (_, text, refusal) => {
    expect(checkMod(text)).toEqual({ refusal });
  });

  it('keeps other placeholders in a button, which are left as written', () => {
    expect(checkMod(trigger({ do: [{ kind: 'ask', prompt: 'Total {{week.total}}' }] }))).toHaveProperty('mod');
  });
});

describe('the folder read whole', () => {
  it('skips a bad file whole, lets the first name win an id, and hashes the content', async () => {
    const good = GUIDE_EXAMPLES['log-invoices'];
    const { mods, refused } = await readMods([
      { name: 'b-copy', contents: good },
      { name: 'B-first', contents: good.replace('Log invoices', 'Log them') },
      { name: 'broken', contents: rule({ do: [{ kind: 'ask', prompt: 'p' }, { kind: 'nope' }] }) },
    ]);
    // Byte order: upper-case letters sort before lower-case ones.
    expect(mods.map((m) => [m.file, m.name])).toEqual([['B-first', 'Log them in the accounts sheet']]);
    expect(refused).toEqual([
      { file: 'b-copy', refusal: { code: 'duplicate-id', id: 'log-invoices', winner: 'B-first' } },
      { file: 'broken', refusal: { code: 'step-kind', where: 'step 2' } },
    ]);
    // A first file with a mistake keeps its id: the later copy is named as its duplicate.
    const second = await readMods([
      { name: 'a', contents: rule({ when: {} }) },
      { name: 'b', contents: rule({}) },
    ]);
    expect(second.mods).toEqual([]);
    expect(second.refused[1]).toEqual({ file: 'b', refusal: { code: 'duplicate-id', id: 'a-mod', winner: 'a' } });
    expect(mods[0].hash).toBe(await contentHash(good.replace('Log invoices', 'Log them')));
    expect(await contentHash('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });
});

describe("the operator's word on a mod", () => {
  const mod = { id: 'log-invoices', hash: 'h1' };
  it.each([
    ['nothing said', EMPTY_VOUCH, 'unacknowledged'],
    ['acknowledged for this content', acknowledge(EMPTY_VOUCH, mod), 'active'],
    ['acknowledged for another content (one byte changed)', acknowledge(EMPTY_VOUCH, { ...mod, hash: 'h0' }), 'changed'],
    ['in the old list only, without a hash', { ...EMPTY_VOUCH, acknowledged: [mod.id] as string[] }, 'changed'],
    ['acknowledged, then disabled', setDisabled(acknowledge(EMPTY_VOUCH, mod), mod.id, true), 'disabled'],
    ['disabled, then enabled again', setDisabled(setDisabled(acknowledge(EMPTY_VOUCH, mod), mod.id, true), mod.id, false), 'active'],
  ] as [string, Vouch, string][])('%s → %s', (_, vouch, want) => {
    expect(modState(mod, vouch)).toBe(want);
  });

  it('round-trips through the settings, keeping the other consents, and reads junk as nothing', () => {
    const v = setGrant(setDisabled(acknowledge({ ...EMPTY_VOUCH, otherConsent: { mail: true } }, mod), 'other', true), mod, 'when:0', true);
    const rows = Object.fromEntries(vouchRows(v).map((r) => [r.key, r.valueJson]));
    expect(JSON.parse(rows.mods_acknowledged)).toEqual(['log-invoices']);
    expect(JSON.parse(rows.mods_acknowledged_hashes)).toEqual({ 'log-invoices': 'h1' });
    expect(JSON.parse(rows.flow_consent)).toEqual({ mail: true, autofire: { 'log-invoices': { hash: 'h1', steps: ['when:0'] } } });
    const back = parseVouch({ ack: rows.mods_acknowledged, hashes: rows.mods_acknowledged_hashes, disabled: rows.mods_disabled, consent: rows.flow_consent });
    expect(back).toEqual(v);
    expect(parseVouch({ ack: '{', hashes: '[1]', disabled: '"x"', consent: 'null' })).toEqual(EMPTY_VOUCH);
  });

  it('a grant holds only for the content it was given for, and acknowledging new content drops it', () => {
    const v = setGrant(acknowledge(EMPTY_VOUCH, mod), mod, 'when:0', true);
    expect(granted(v, mod, 'when:0')).toBe(true);
    expect(granted(v, mod, 'when:1')).toBe(false);
    expect(granted(v, { ...mod, hash: 'h2' }, 'when:0')).toBe(false);
    expect(acknowledge(v, { ...mod, hash: 'h2' }).grants).toEqual({});
    expect(setGrant(v, mod, 'when:0', false).grants).toEqual({});
  });
});
