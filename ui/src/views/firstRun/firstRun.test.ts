import { describe, expect, it } from 'vitest';
import type { AssetPresence, HardwareFit } from '../../loops/modelFiles';
import { businessStepWrites, createFirstRunState, currencyCode, firstRunPending, machineCheck, withConsent } from './firstRun';

const fit = (over: Partial<HardwareFit> = {}): HardwareFit => ({
  verdict: 'fits',
  free_ram_mb: 8000,
  min_ram_mb: 4096,
  stack_est_mb: 3050,
  stack_budget_mb: 6144,
  free_disk_bytes: 50_000_000_000,
  disk_known: true,
  need_bytes: 3_702_058_336,
  ...over,
});
const asset = (id: string, present: boolean): AssetPresence => ({
  id,
  display_name: id === 'chat' ? 'Chat model' : 'Search model',
  role: id === 'chat' ? 'text' : 'embedding',
  base: true,
  pack: null,
  present,
  on_disk_bytes: 0,
  approx_bytes: 100,
  part_bytes: 0,
  file: `${id}.gguf`,
  url: '',
  path: '',
});
const size = (n: number) => `${n}B`;

describe('first run shows', () => {
  it.each([
    ['never set', { ok: true as const, value: null }, true],
    ['done', { ok: true as const, value: 'true' }, false],
    ['set to false', { ok: true as const, value: 'false' }, true],
    ['unreadable text', { ok: true as const, value: '{' }, true],
    ['the store cannot answer', { ok: false as const }, false],
  ])('%s', (_case, read, shown) => {
    expect(firstRunPending(read)).toBe(shown);
  });
});

describe('the business step', () => {
  it.each([
    ['sgd', 'SGD'],
    ['  myr ', 'MYR'],
    ['S$', null],
    ['SGDX', null],
    ['', null],
  ])('currency %j is stored as %j', (input, code) => {
    expect(currencyCode(input)).toBe(code);
  });

  it('stores the trimmed name as a setting and the code as the hard fact drafting prompts read', () => {
    expect(businessStepWrites('  Mei Ling Bakery ', 'sgd')).toEqual({
      ok: true,
      writes: [
        { cmd: 'db_set_setting', args: { key: 'business_name_v1', valueJson: '"Mei Ling Bakery"' } },
        { cmd: 'db_set_hard_fact', args: { key: 'currency', value: 'SGD', source: 'user_command' } },
      ],
    });
  });

  it('writes nothing for blank answers, and nothing at all when the currency is not a code', () => {
    expect(businessStepWrites(' ', '')).toEqual({ ok: true, writes: [] });
    const bad = businessStepWrites('Mei Ling Bakery', 'dollars');
    expect(bad.ok).toBe(false);
  });
});

describe('the machine check in words', () => {
  it.each([
    ['fits', fit(), 'ok', ['Enough memory and disk', 'Memory: 8,000 MB free; 4,096 MB needed.', 'Disk: 50000000000B free; 3702058336B needed.']],
    ['low memory', fit({ verdict: 'low-ram', free_ram_mb: 2000 }), 'warn', ['Not enough memory: the local AI may not start', 'Memory: 2,000 MB free']],
    ['over budget', fit({ verdict: 'over-budget' }), 'warn', ['cloud model under API keys instead']],
    ['low disk', fit({ verdict: 'low-disk', free_disk_bytes: 10 }), 'warn', ['Not enough disk space', 'Disk: 10B free']],
    ['disk unknown', fit({ disk_known: false }), 'ok', ['the free space could not be read']],
    ['nothing to fetch', fit({ need_bytes: 0 }), 'ok', ['nothing more to download']],
  ])('%s', (_case, f, tone, says) => {
    const c = machineCheck(f, null, size);
    expect(c.tone).toBe(tone);
    const text = c.lines.join('\n');
    for (const s of says) expect(text).toContain(s);
    // Plain words: no verdict keys and no command names.
    expect(text).not.toMatch(/low-ram|low-disk|over-budget|hardware_fit/);
  });

  it('names the AI files still to fetch, or says all are here', () => {
    expect(machineCheck(fit(), [asset('chat', false), asset('search', true)], size).lines.join('\n')).toContain('still to download: Chat model.');
    expect(machineCheck(fit(), [asset('chat', true), asset('search', true)], size).lines.join('\n')).toContain('all are on this computer');
  });
});

describe('the consent record', () => {
  it('keeps earlier consents and stamps the new one', () => {
    const rec = JSON.parse(withConsent('{"import_hermes":{"agreed_ms":1}}', 'import_openclaw', 5));
    expect(rec).toEqual({ import_hermes: { agreed_ms: 1 }, import_openclaw: { agreed_ms: 5 } });
  });
  it.each([null, 'not json', '[1]', 'null'])('starts afresh from %j', (prev) => {
    expect(JSON.parse(withConsent(prev, 'import_older_install', 7))).toEqual({ import_older_install: { agreed_ms: 7 } });
  });
});

it('the open state tells its listeners only when it changes', () => {
  const st = createFirstRunState();
  let heard = 0;
  st.subscribe(() => heard++);
  st.show();
  st.show();
  expect(st.open()).toBe(true);
  st.hide();
  expect([st.open(), heard]).toEqual([false, 2]);
});
