import { describe, expect, it, vi } from 'vitest';
import { createApprovals } from '../app/approvals';
import type { PauseState } from '../loops/killSwitch';
import { createStatusLines } from '../loops/status';
import { fakeCore, pinClock, type Handler } from '../testing/fakeCore';
import { fieldState, fillGrade, parseFillReport, type FieldResult } from './fillResults';

pinClock(1_700_000_000_000);

const field = (label: string, o: Partial<FieldResult> = {}): FieldResult => ({
  label,
  attempted: true,
  ok: true,
  verified: true,
  read_back: '',
  why: '',
  ...o,
});

describe('a fill report read for the operator', () => {
  it.each([
    ['every field checked', 3, 3, 'all'],
    ['one of three checked', 1, 3, 'some'],
    ['none of three checked', 0, 3, 'none'],
    ['an empty report is no success', 0, 0, 'none'],
  ] as const)('%s', (_, verified, total, grade) => {
    expect(fillGrade({ verified, total })).toBe(grade);
  });

  it.each([
    ['read back as written', field('A'), 'checked'],
    ['reformatted by the program', field('Date', { verified: false, read_back: '01.02.2025', why: 'read-back mismatch (the app reformatted or rejected the value). Review' }), 'differs'],
    ['written, the read-back failed', field('A', { verified: false, why: 'read-back failed (write dispatched, unverified): the field is gone: its window was closed' }), 'unchecked'],
    ['the write itself failed', field('A', { ok: false, verified: false, why: 'SetValue failed: x' }), 'unchecked'],
    ['never written', field('A', { attempted: false, ok: false, verified: false, why: 'no writable field carries this exact frozen identity' }), 'skipped'],
  ] as const)('a field %s', (_, f, state) => {
    expect(fieldState(f)).toBe(state);
  });

  it('reads the core answer, and nothing else, as a report', () => {
    const answer = { fields: [field('A'), 7], total: 1, dispatched: 1, verified: 1, minimized: true, target_window_id: 42 };
    expect(parseFillReport(answer)).toEqual({ fields: [field('A')], total: 1, dispatched: 1, verified: 1, minimized: true, target_window_id: 42 });
    for (const bad of [null, 'ok', [], { fields: 'x' }]) expect(parseFillReport(bad)).toBeNull();
  });
});

describe('an approved form fill and its undo', () => {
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
