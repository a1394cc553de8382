// Background work that must survive a crash runs under a job row: the row is
// there while it runs, gone when it ends, and a row left by a crash runs the
// work again at the next start.

import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { fakeCore, type Handler } from '../testing/fakeCore';
import { DECISION_ONLY_HANDLERS, registerDecisionOnly } from './decisionOnly';
import { createJobs, type JobRow } from './jobs';
import { createMemoryUpkeep, SWEEP_JOB } from './memoryUpkeep';
import { createV1Import, V1_IMPORT, V1_IMPORT_JOB } from './v1Import';
import { createForeignImport, FOREIGN_IMPORT_JOB_KIND, foreignImportKey, foreignNoteToSave, notesFromText } from './foreignImport';

/** A core with a jobs table. */
function jobCore(answers: Record<string, Handler> = {}, rows: JobRow[] = []) {
  const table = new Map(rows.map((r) => [r.key, r]));
  const seenWhileRunning: string[][] = [];
  const core = fakeCore({
    db_save_job: ({ row }) => void table.set(row.key, row),
    db_delete_job: ({ key }) => void table.delete(key),
    db_list_jobs: () => [...table.values()],
    db_list_cards: () => [],
    ...answers,
  });
  const report = vi.fn();
  const warn = vi.fn();
  const jobs = createJobs({ invoke: core.invoke, report, warnUnprotected: warn, clock: { now: () => 1_000 } });
  return { core, table, jobs, report, warn, seenWhileRunning };
}

describe('the re-embedding sweep as a job', () => {
  it('runs under its row, which is gone when it ends', async () => {
    let during: string[] = [];
    const t = jobCore({ db_reembed_stale: () => ((during = [...t.table.keys()]), { swept: true, updated: 0 }) });
    const memory = createMemoryUpkeep({ invoke: t.core.invoke, report: t.report, jobs: t.jobs });
    await memory.sweep();
    expect(during).toEqual([SWEEP_JOB.key]);
    expect(t.table.size).toBe(0);
    expect(t.core.of('db_save_job')[0].args.row).toMatchObject({ key: SWEEP_JOB.key, kind: SWEEP_JOB.kind, payload_json: 'null', created_ms: 1_000 });
  });

  it('a row left by a crash runs the sweep again at the next start; an unknown kind stays and is reported', async () => {
    const left = [
      { key: SWEEP_JOB.key, kind: SWEEP_JOB.kind, payload_json: 'null', created_ms: 900 },
      { key: 'x', kind: 'from-a-newer-build', payload_json: '{}', created_ms: 900 },
    ];
    const t = jobCore({ db_reembed_stale: () => ({ swept: true, updated: 0 }) }, left);
    createMemoryUpkeep({ invoke: t.core.invoke, report: t.report, jobs: t.jobs });
    await t.jobs.replay();
    expect(t.core.of('db_reembed_stale')).toHaveLength(1);
    expect([...t.table.keys()]).toEqual(['x']);
    expect(t.report).toHaveBeenCalledWith('scheduler', expect.stringContaining('from-a-newer-build'));
  });

  it('still runs when its row cannot be saved, and the operator is warned', async () => {
    const t = jobCore({
      db_save_job: () => {
        throw 'db: sqlite: disk full';
      },
      db_reembed_stale: () => ({ swept: true, updated: 0 }),
    });
    const memory = createMemoryUpkeep({ invoke: t.core.invoke, report: t.report, jobs: t.jobs });
    await memory.sweep();
    expect(t.core.of('db_reembed_stale')).toHaveLength(1);
    expect(t.warn).toHaveBeenCalledWith('db: sqlite: disk full');
  });
});

describe('the old app\'s memory', () => {
  const probe = { found: true, path: '/d/korvane.db', facts: 2, episodes: 1, records: 0, hard_facts: 1 };
  const report = { facts_imported: 2, facts_already: 0, episodes_imported: 1, episodes_already: 0, records_imported: 0, records_already: 0, hard_facts_imported: 1, hard_facts_already: 0, failed: 0, first_failure: null };

  function setup(answers: Record<string, Handler> = {}) {
    const t = jobCore({ v1_import_probe: () => probe, v1_import_run: () => report, ...answers });
    const queue = createCardQueue({ invoke: t.core.invoke, report: t.report, warn: vi.fn() });
    const sweep = vi.fn(async () => {});
    const refused = vi.fn();
    const v1 = createV1Import({ invoke: t.core.invoke, admit: queue.claimAdd(), queue, jobs: t.jobs, report: t.report, sweep, refused });
    return { ...t, queue, v1, sweep, refused };
  }

  it('is offered once as a card; approving brings it in as a job and starts the sweep', async () => {
    const t = setup();
    const id = (await t.v1.offer())!;
    expect(await t.v1.offer()).toBeNull();
    expect(t.queue.get(id)).toMatchObject({ handler: V1_IMPORT });
    expect(t.core.of('v1_import_run')).toEqual([]);
    await t.queue.setStatus(id, 'approved');
    expect(t.core.of('v1_import_run')).toHaveLength(1);
    expect(t.core.of('db_save_job')[0].args.row).toMatchObject({ key: V1_IMPORT_JOB.key, kind: V1_IMPORT_JOB.kind });
    expect(t.sweep).toHaveBeenCalledTimes(1);
    expect(t.table.size).toBe(0);
  });

  it.each([
    ['no old file', { found: false, path: '/d/korvane.db', facts: 0, episodes: 0, records: 0, hard_facts: 0 }],
    ['an empty old file', { ...probe, facts: 0, episodes: 0, hard_facts: 0 }],
  ])('is not offered with %s', async (_name, p) => {
    const t = setup({ v1_import_probe: () => p });
    expect(await t.v1.offer()).toBeNull();
  });

  it('a rejected card imports nothing; an import that fails shows on the card', async () => {
    const t = setup({
      v1_import_run: () => {
        throw "import: the old app's data file is no longer at /d/korvane.db. Nothing was copied";
      },
    });
    const id = (await t.v1.offer())!;
    await t.queue.setStatus(id, 'approved');
    expect(t.refused).toHaveBeenCalledWith(id, "import: the old app's data file is no longer at /d/korvane.db. Nothing was copied");
    expect(t.sweep).not.toHaveBeenCalled();

    const u = setup();
    const id2 = (await u.v1.offer())!;
    await u.queue.setStatus(id2, 'rejected');
    expect(u.core.of('v1_import_run')).toEqual([]);
  });
});

describe('other assistants\' notes', () => {
  const files = [
    { name: 'MEMORY.md', bytes: 30, text: '# Notes\n\nOpen 9-5', refusal: null },
    { name: 'memory/big.md', bytes: 2_000_000, text: null, refusal: 'file is 2000000 bytes. Over the cap' },
    { name: 'memory/empty.md', bytes: 3, text: ' \n\n', refusal: null },
  ];

  function setup(answers: Record<string, Handler> = {}, rows: JobRow[] = []) {
    const facts = new Map<string, unknown>();
    let during: string[] = [];
    const t = jobCore(
      {
        foreign_memory_read: () => ((during = [...t.table.keys()]), files),
        db_save_long_term_fact: ({ fact }) => void facts.set(fact.id, fact),
        ...answers,
      },
      rows,
    );
    const sweep = vi.fn(async () => {});
    const imp = createForeignImport({ invoke: t.core.invoke, jobs: t.jobs, sweep, clock: { now: () => 5 } });
    return { ...t, imp, sweep, facts, during: () => during };
  }

  it('are read and saved under the source\'s job row, which is gone when they are in; then the sweep runs', async () => {
    const t = setup();
    expect(await t.imp.run('hermes')).toEqual({ saved: 2, left: 2 });
    expect(t.during()).toEqual([foreignImportKey('hermes')]);
    expect(t.core.of('db_save_job')[0].args.row).toMatchObject({ kind: FOREIGN_IMPORT_JOB_KIND, payload_json: '{"source":"hermes"}' });
    expect([...t.facts.keys()]).toEqual(['foreign:hermes:MEMORY.md:0', 'foreign:hermes:MEMORY.md:1']);
    expect(t.sweep).toHaveBeenCalledTimes(1);
    expect(t.table.size).toBe(0);
  });

  it('a row left by a crash brings them in again at the next start, replacing what the cut-short run saved', async () => {
    const left = [{ key: foreignImportKey('openclaw'), kind: FOREIGN_IMPORT_JOB_KIND, payload_json: '{"source":"openclaw"}', created_ms: 900 }];
    const t = setup({}, left);
    t.facts.set('foreign:openclaw:MEMORY.md:0', { content: 'half' });
    await t.jobs.replay();
    expect(t.core.of('foreign_memory_read')[0].args).toEqual({ source: 'openclaw' });
    expect(t.facts.size).toBe(2);
    expect(t.facts.get('foreign:openclaw:MEMORY.md:0')).toMatchObject({ content: '# Notes', topic_tags: 'openclaw/MEMORY.md' });
    expect(t.sweep).toHaveBeenCalledTimes(1);
    expect(t.table.size).toBe(0);
  });

  it('a folder gone since it was offered fails the run with the core\'s words; nothing is swept and the row goes', async () => {
    const error = 'import: no hermes directory exists at /h/.hermes';
    const t = setup({
      foreign_memory_read: () => {
        throw error;
      },
    });
    await expect(t.imp.run('hermes')).rejects.toBe(error);
    expect(t.sweep).not.toHaveBeenCalled();
    expect(t.table.size).toBe(0);
    expect(t.report).toHaveBeenCalledWith('scheduler', error);
  });

  it('a note that cannot be saved is not counted and the others still are', async () => {
    const t = setup({
      db_save_long_term_fact: ({ fact }) => {
        if (fact.id.endsWith(':0')) throw 'db: sqlite: disk I/O error';
      },
    });
    expect(await t.imp.run('hermes')).toEqual({ saved: 1, left: 2 });
  });

  it('a row without a source is reported and not kept', async () => {
    const t = setup({}, [{ key: 'foreign-memory-import:x', kind: FOREIGN_IMPORT_JOB_KIND, payload_json: 'null', created_ms: 900 }]);
    await t.jobs.replay();
    expect(t.core.of('foreign_memory_read')).toEqual([]);
    expect(t.report).toHaveBeenCalledWith('scheduler', expect.stringContaining('names no assistant'));
    expect(t.table.size).toBe(0);
  });

  it('splits a file on blank lines and keeps the file as topic tags', () => {
    expect(notesFromText('# Notes\n\nOpen 9-5\nclosed Sunday\n\n\n  \n- likes tea  \n')).toEqual(['# Notes', 'Open 9-5\nclosed Sunday', '- likes tea']);
    expect(notesFromText('  \n\n')).toEqual([]);
    // A list written without blank lines is one note per item, each as written.
    expect(notesFromText('## Customers\r\n- Mei prefers **mornings**\r\n  and pays cash\r\n- Tan: `no calls`\r\n1. Open 9-5\n2) Closed Sunday')).toEqual([
      '## Customers',
      '- Mei prefers **mornings**\n  and pays cash',
      '- Tan: `no calls`',
      '1. Open 9-5',
      '2) Closed Sunday',
    ]);
    expect(foreignNoteToSave('hermes', 'memory/a.md', 2, 'x', 7)).toEqual({
      id: 'foreign:hermes:memory/a.md:2',
      content: 'x',
      kind: 'fact',
      topic_tags: 'hermes/memory/a.md',
      source: 'imported',
      ts: 7,
    });
  });
});

describe('handlers whose approval only records the decision', () => {
  it.each(DECISION_ONLY_HANDLERS)('%s: the decision is stored, nothing else runs and nothing reads as unhandled', async (handler) => {
    const core = fakeCore({ db_list_cards: () => [] });
    const report = vi.fn();
    const queue = createCardQueue({ invoke: core.invoke, report, warn: vi.fn() });
    registerDecisionOnly(queue);
    const r = queue.claimAdd()({ kind: 'decision', title: 'T', hash: `h-${handler}`, source: { kind: 'system', ref: 'x' }, handler });
    await queue.setStatus((r as { id: string }).id, 'approved');
    await queue.idle();
    expect(core.names().filter((n) => n !== 'db_save_card')).toEqual(['card_approve']);
    expect(report).not.toHaveBeenCalled();
  });
});
