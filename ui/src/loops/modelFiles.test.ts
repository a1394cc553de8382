import { describe, expect, it } from 'vitest';
import {
  applyAdoptRecord,
  applyDownloadRecord,
  damagedText,
  failActive,
  fileBar,
  fitLine,
  usableCandidates,
  leftoverCopies,
  modelsFolderOf,
  rightFileText,
  runningModelName,
  type Activities,
  type AdoptRecord,
  type AssetPresence,
  type DownloadRecord,
  type HardwareFit,
} from './modelFiles';

const row = (over: Partial<AssetPresence> = {}): AssetPresence => ({
  id: 'gemma-4-e2b',
  display_name: 'Gemma 4 E2B (the local router)',
  role: 'text',
  base: true,
  pack: null,
  present: false,
  on_disk_bytes: 0,
  approx_bytes: 1000,
  part_bytes: 0,
  file: 'gemma-4-E2B_q4_0-it.gguf',
  url: 'https://models.example/models/abc/gemma-4-E2B_q4_0-it.gguf',
  path: '/home/o/.local/share/Korvane AI/models/gemma-4-E2B_q4_0-it.gguf',
  ...over,
});

const rec = (phase: DownloadRecord['phase'], downloaded = 0, total = 0, message: string | null = null): DownloadRecord => ({
  id: 'gemma-4-e2b',
  phase,
  downloaded,
  total,
  path: phase === 'done' ? '/m/gemma-4-E2B_q4_0-it.gguf' : null,
  message,
});

const replay = (records: DownloadRecord[]): Activities => records.reduce(applyDownloadRecord, {} as Activities);

describe('download records drive the bar', () => {
  it.each([
    ['nothing yet: the file on disk', [], { fraction: 0, done: 0, total: 1000, state: 'missing' }],
    ['progress', [rec('progress', 250, 1000)], { fraction: 0.25, done: 250, total: 1000, state: 'downloading' }],
    ['a later record replaces the earlier', [rec('progress', 250, 1000), rec('progress', 900, 1000)], { fraction: 0.9, done: 900, total: 1000, state: 'downloading' }],
    ['done after progress ends full', [rec('progress', 900, 1000), rec('done')], { fraction: 1, done: 1000, total: 1000, state: 'done' }],
    ['done alone (already installed) is full', [rec('done')], { fraction: 1, done: 1000, total: 1000, state: 'done' }],
    ['a total of 0 falls back to the catalog size', [rec('progress', 500, 0)], { fraction: 0.5, done: 500, total: 1000, state: 'downloading' }],
    ['more than the total never overflows', [rec('progress', 1500, 1000)], { fraction: 1, done: 1500, total: 1000, state: 'downloading' }],
  ] as const)('%s', (_name, records, bar) => {
    const acts = replay([...records]);
    expect(fileBar(row(), acts['gemma-4-e2b'])).toEqual(bar);
  });

  it('a finished file shows its size on disk once the presence is read again', () => {
    const acts = replay([rec('done')]);
    expect(fileBar(row({ present: true, on_disk_bytes: 4096 }), acts['gemma-4-e2b'])).toEqual({ fraction: 1, done: 4096, total: 4096, state: 'done' });
    // The file the download found in place is the damaged one: it stays damaged.
    expect(fileBar(row({ present: true, on_disk_bytes: 4096 }), acts['gemma-4-e2b'], true)).toEqual({ fraction: 1, done: 4096, total: 4096, state: 'damaged' });
  });

  it('an error record keeps the reason and falls back to what is on disk', () => {
    const acts = replay([rec('progress', 400, 1000), rec('error', 0, 0, 'download: server answered HTTP 503. Will retry')]);
    expect(acts['gemma-4-e2b']).toMatchObject({ phase: 'failed', message: 'download: server answered HTTP 503. Will retry' });
    expect(fileBar(row({ part_bytes: 400 }), acts['gemma-4-e2b'])).toEqual({ fraction: 0.4, done: 400, total: 1000, state: 'failed' });
  });

  it('records of one file leave the other alone', () => {
    const acts = replay([rec('done'), { ...rec('progress', 10, 100), id: 'nomic-embed' }]);
    expect(Object.keys(acts).sort()).toEqual(['gemma-4-e2b', 'nomic-embed']);
    expect(acts['gemma-4-e2b'].phase).toBe('done');
  });

  it('a call that fails marks only the unfinished file, keeping a reason it already has', () => {
    const acts = failActive(replay([rec('done'), { ...rec('progress', 10, 100), id: 'nomic-embed' }]), 'download: cancelled');
    expect(acts['gemma-4-e2b'].phase).toBe('done');
    expect(acts['nomic-embed']).toMatchObject({ phase: 'failed', message: 'download: cancelled', done: 10 });
    const kept = failActive({ x: { phase: 'failed', done: 0, total: 0, message: 'first' } }, 'second');
    expect(kept.x.message).toBe('first');
  });
});

describe('what is on disk without a transfer', () => {
  it.each([
    ['installed', row({ present: true, on_disk_bytes: 1200 }), false, { fraction: 1, done: 1200, total: 1200, state: 'installed' }],
    ['damaged, never installed', row({ present: true, on_disk_bytes: 7 }), true, { fraction: 1, done: 7, total: 7, state: 'damaged' }],
    ['partial', row({ part_bytes: 300 }), false, { fraction: 0.3, done: 300, total: 1000, state: 'partial' }],
    ['missing', row(), false, { fraction: 0, done: 0, total: 1000, state: 'missing' }],
    ['unknown size', row({ approx_bytes: 0, part_bytes: 5 }), false, { fraction: null, done: 5, total: 0, state: 'partial' }],
  ] as const)('%s', (_name, r, damaged, bar) => {
    expect(fileBar(r, undefined, damaged)).toEqual(bar);
  });
});

describe('adoption records', () => {
  const a = (over: Partial<AdoptRecord>): AdoptRecord => ({ phase: 'checking', done_bytes: 0, total_bytes: 1000, verdict: '', reason: '', family: '', ...over });

  it.each([
    ['checking', a({ done_bytes: 100 }), { phase: 'checking', done: 100, total: 1000 }],
    ['copying', a({ phase: 'copying', done_bytes: 600 }), { phase: 'copying', done: 600, total: 1000 }],
    ['confirming', a({ phase: 'confirming', done_bytes: 999 }), { phase: 'confirming', done: 999, total: 1000 }],
    ['done', a({ phase: 'done', done_bytes: 1000, verdict: 'exact' }), { phase: 'done', done: 1000, total: 1000 }],
  ] as const)('%s', (_name, r, want) => {
    expect(applyAdoptRecord({}, 'gemma-4-e2b', r)['gemma-4-e2b']).toMatchObject(want);
  });

  // The family key is a piece cut from the chosen file's name (gemma-from-a-friend.gguf): never shown.
  it.each([
    ['not-usable', 'unrelated', '', 'This file is not one of the files this model can use.'],
    ['other-variant', 'family', 'gemma-from', 'This file is another variant of the model, not the one Korvane needs.'],
    ['different-size', 'family', 'gemma-4', 'This file is a build of the right model, but its size is not the one Korvane needs.'],
    ['different-content', 'family', 'gemma-4', 'The content of this file does not match its pinned fingerprint. Nothing was installed.'],
  ])('a refusal for %s says why in one sentence, without the piece of the name', (reason, verdict, family, said) => {
    const acts = applyAdoptRecord({}, 'gemma-4-e2b', a({ phase: 'refused', verdict, reason, family }));
    expect(acts['gemma-4-e2b'].phase).toBe('failed');
    expect(acts['gemma-4-e2b'].message).toBe(said);
  });
});

describe('hardware fit line', () => {
  const fit = (over: Partial<HardwareFit>): HardwareFit => ({
    verdict: 'fits', free_ram_mb: 8000, min_ram_mb: 4096, stack_est_mb: 3050, stack_budget_mb: 6144,
    free_disk_bytes: 10_000, disk_known: true, need_bytes: 0, ...over,
  });
  const size = (n: number) => `${n} B`;

  it.each([
    [fit({}), 'ok', 'This computer can run the local models.'],
    [fit({ need_bytes: 700 }), 'ok', 'The download needs 700 B of disk space.'],
    [fit({ verdict: 'low-ram', free_ram_mb: 3000 }), 'warn', 'Only 3,000 MB of memory is free; the local models need at least 4,096 MB.'],
    [fit({ verdict: 'over-budget', stack_est_mb: 7000 }), 'warn', 'would take 7,000 MB of memory, more than the 6,144 MB allowed'],
    [fit({ verdict: 'low-disk', need_bytes: 900, free_disk_bytes: 100 }), 'warn', 'Not enough free disk space: 900 B is needed and 100 B is free.'],
  ] as const)('%#', (f, tone, words) => {
    const line = fitLine(f, size);
    expect(line.tone).toBe(tone);
    expect(line.text).toContain(words);
  });
});

it('offers only unchecked files of missing models that are not already in place', () => {
  const c = (asset_id: string, verdict: string, in_place = false, path = `/d/${asset_id}-${verdict}`) => ({
    path, bytes: 1, source: 'downloads', asset_id, verdict, family: '', reason: '', in_place,
  });
  const found = [c('gemma-4-e2b', 'unchecked'), c('gemma-4-e2b', 'family'), c('gemma-4-e2b', 'unchecked', true, '/m/x'), c('nomic-embed', 'unchecked')];
  const rows = [row(), row({ id: 'nomic-embed', present: true })];
  expect(usableCandidates(found, rows).map((x) => x.path)).toEqual(['/d/gemma-4-e2b-unchecked']);
});

it('offers the staging copies of a model already in place as leftovers to remove', () => {
  const c = (asset_id: string, source: string, path: string, in_place = false) => ({ path, bytes: 9, source, asset_id, verdict: 'unchecked', family: '', reason: '', in_place });
  const found = [
    c('nomic-embed', 'staging', '/data/models-staging/nomic.gguf'),
    c('nomic-embed', 'downloads', '/home/u/Downloads/nomic.gguf'),
    c('nomic-embed', 'staging', '/data/models-staging/nomic.adopt-part'),
    c('gemma-4-e2b', 'staging', '/data/models-staging/gemma.gguf'),
    c('nomic-embed', 'staging', '/data/models-staging/in-place.GGUF', true),
  ];
  const rows = [row(), row({ id: 'nomic-embed', present: true })];
  expect(leftoverCopies(found, rows).map((x) => x.path)).toEqual(['/data/models-staging/nomic.gguf']);
});

it.each([
  ['ok', '', null],
  ['unverified', '', null],
  ['variant', 'different-build', null],
  ['damaged', 'wrong-size', 'size is not the size of the pinned file'],
  ['damaged', 'different-content', 'does not match its pinned fingerprint'],
] as const)('the health verdict %s (%s) is shown as damaged only when it is', (verdict, reason, words) => {
  const text = damagedText({ verdict, reason, bytes: 1, expected_bytes: 1, is_pinned_name: true, deaths: 2, memory_stops: 0 });
  if (words === null) expect(text).toBeNull();
  else expect(text).toContain(words);
});

describe('a refused file names the one that works', () => {
  it.each([
    ['with its address', row(), 'The file that works is gemma-4-E2B_q4_0-it.gguf, exactly 1000B (1,000 bytes), published at https://models.example/models/abc/gemma-4-E2B_q4_0-it.gguf.'],
    ['without one', row({ url: '' }), 'The file that works is gemma-4-E2B_q4_0-it.gguf, exactly 1000B (1,000 bytes).'],
  ])('%s', (_case, r, starts) => {
    const text = rightFileText(r, (n) => `${n}B`);
    expect(text.startsWith(starts)).toBe(true);
    expect(text).toContain('SHA-256 fingerprint');
  });
  it('the folder a file is used from', () => {
    expect(modelsFolderOf('/home/o/.local/share/Korvane AI/models/x.gguf')).toBe('/home/o/.local/share/Korvane AI/models');
  });
});

describe('the running model by what it is for', () => {
  it.each([
    ['the pinned build', 'gemma-4-e2b-it-qat-q4_0', 'Gemma 4 E2B, the chat model'],
    ['another quantisation of it', 'gemma-4-E2B_q8_0-it', 'Gemma 4 E2B, the chat model'],
    ['a file of another name', 'my-model', 'The chat model (my-model)'],
  ])('%s', (_name, id, said) => {
    expect(runningModelName(id)).toBe(said);
  });
});
