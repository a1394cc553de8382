// What the approvals put together does with an approved card: its record is
// filed under a job row, and a form fill keeps its report and can be undone.

import { describe, expect, it, vi } from 'vitest';
import { createJobs, type JobRow } from '../loops/jobs';
import type { PauseState } from '../loops/killSwitch';
import { createStatusLines } from '../loops/status';
import { parseFillReport, type FieldResult } from '../sends/fillResults';
import { fakeCore, pinClock, type Handler } from '../testing/fakeCore';
import { createApprovals, RECORD_WRITE_BACK_JOB } from './approvals';

const field = (label: string, o: Partial<FieldResult> = {}): FieldResult => ({ label, attempted: true, ok: true, verified: true, read_back: '', why: '', ...o });

describe('an approved card\'s record as a job', () => {
  it('is written under a job row, which is gone once it is written', async () => {
    const table = new Map<string, JobRow>();
    let during: string[] = [];
    const core = fakeCore({
      db_save_job: ({ row }) => void table.set(row.key, row),
      db_delete_job: ({ key }) => void table.delete(key),
      db_list_cards: () => [],
      db_append_record: () => void (during = [...table.keys()]),
    });
    const report = vi.fn();
    const jobs = createJobs({ invoke: core.invoke, report, warnUnprotected: vi.fn(), clock: { now: () => 1_000 } });
    const status = { push: vi.fn() } as never;
    const pause = { paused: () => false, addPauseHook: () => {} } as never;
    const a = createApprovals({ invoke: core.invoke, report, status, pause, memory: { embed: async () => [] }, jobs });
    const r = a.admit({ kind: 'dataentry', title: 'Order', hash: 'h1', source: { kind: 'watcher', ref: 'w' }, recordContent: 'Qty: 2' });
    await a.queue.setStatus((r as { id: string }).id, 'approved');
    await vi.waitFor(() => expect(core.of('db_append_record')).toHaveLength(1));
    await vi.waitFor(() => expect(table.size).toBe(0));
    expect(during).toEqual([expect.stringMatching(/^record-write-back:card-[0-9a-f]{8}$/)]);
    expect(core.of('db_save_job')[0].args.row.kind).toBe(RECORD_WRITE_BACK_JOB);
    expect(core.of('db_append_record')[0].args).toMatchObject({ content: 'Qty: 2', fileName: 'Order' });
  });
});

describe('an approved form fill and its undo', () => {
  pinClock(1_700_000_000_000);
  const fields = [
    { label: 'Name', value: 'Ann' },
    { label: 'Date', value: '1/2/2025' },
    { label: 'Note', value: 'x' },
  ];
  const report = (verified: number, dispatched = 3) => ({
    fields: fields.map((f, i) =>
      i < verified ? field(f.label, { read_back: f.value }) : field(f.label, { attempted: i < dispatched, ok: i < dispatched, verified: false, why: 'not this one' }),
    ),
    total: 3,
    dispatched,
    verified,
    minimized: false,
    target_window_id: 77,
  });

  async function approveFill(answers: Record<string, Handler>) {
    const core = fakeCore({ db_list_pending_sends: () => [], act_approve: (_a, calls) => `token-${calls.length}`, ...answers });
    const status = createStatusLines();
    const pause = { paused: () => false, addPauseHook: () => () => {} } as unknown as PauseState;
    // No local model here: the approval's memory episode is only reported as not written.
    const memory = { embed: vi.fn(async () => Promise.reject(new Error('no embedding model'))) };
    const a = createApprovals({ invoke: core.invoke, report: vi.fn(), status, pause, memory });
    a.setTestHoldMs(2_000);
    const r = a.admit({
      kind: 'dataentry',
      title: 'Fill Order form',
      hash: 'fill-1',
      source: { kind: 'form', ref: 'ft-1' },
      handler: 'form-fill',
      handlerPayload: { appName: 'Formfix', title: 'Order form', fields },
      fields,
    });
    const id = (r as { id: string }).id;
    await a.queue.setStatus(id, 'approved');
    await vi.advanceTimersByTimeAsync(2_000);
    await a.holds.idle();
    return { a, core, status, id };
  }

  it.each([
    ['every field checked', 3, 'ok', 'All 3 fields filled and checked in “Order form”'],
    ['one of three checked', 1, 'warn', 'Only 1 of 3 fields were filled and checked in “Order form”'],
    ['none of three checked', 0, 'error', 'No field was filled and checked in “Order form” (0 of 3)'],
  ] as const)('%s: the report is kept and the status line says how it went', async (_, verified, tone, text) => {
    const { a, core, status, id } = await approveFill({ uia_fill_apply: () => report(verified) });
    expect(core.of('uia_fill_apply')[0].args).toMatchObject({ appName: 'Formfix', title: 'Order form', fields, cardId: id, windowId: 0 });
    const entry = a.fills.get(id)!;
    expect(entry).toMatchObject({ cardTitle: 'Fill Order form', appName: 'Formfix', title: 'Order form', labels: ['Name', 'Date', 'Note'] });
    expect('report' in entry.outcome && entry.outcome.report.verified).toBe(verified);
    expect(status.list()[0]).toMatchObject({ tone, text });
  });

  it('a fill the core refused is kept with its reason, and offers nothing to undo', async () => {
    const refusal = 'uia: uia-fill refused: no SetValue was dispatched (0 of 3 frozen fields act-targetable at fire time). The field set drifted; re-propose';
    const { a, id } = await approveFill({
      uia_fill_apply: () => {
        throw new Error(refusal);
      },
    });
    // Kept in the operator's words, as the card says it.
    expect(a.fills.get(id)!.outcome).toEqual({ error: 'The other program’s fields could not be read or filled.' });
  });

  it('Undo empties every field of the card under a clear token of the same card', async () => {
    const cleared = { ...report(3), fields: fields.map((f) => field(f.label)) };
    const { a, core, id } = await approveFill({ uia_fill_apply: () => report(1), uia_fill_clear: () => cleared });
    await a.undoFill(id);
    expect(core.of('act_approve').map((c) => c.args)).toEqual([
      { cardId: id, windowId: 0, intent: 'fill' },
      { cardId: id, windowId: 0, intent: 'clear' },
    ]);
    expect(core.of('uia_fill_clear')[0].args).toMatchObject({ appName: 'Formfix', title: 'Order form', labels: ['Name', 'Date', 'Note'], cardId: id });
    expect(a.fills.get(id)!.undo).toEqual({ state: 'done', report: parseFillReport(cleared) });
  });

  it('an undo the core refuses says why and can be tried again', async () => {
    const { a, id } = await approveFill({
      uia_fill_apply: () => report(3),
      uia_fill_clear: () => {
        throw new Error('uia: uia-fill refused: target window not found at fire time');
      },
    });
    await a.undoFill(id);
    // Said in the operator's words, without the core's kind words.
    expect(a.fills.get(id)!.undo).toEqual({ state: 'failed', error: 'The other program’s fields could not be read or filled.' });
  });
});
