// Held sends: an approved action waits out its hold window in the hold strip,
// where Undo and Send now reach it. Each durable hold is a row in the store, so
// it survives a restart; the row is stamped with an exec-start marker before
// the action runs, so a send that may already have left is never repeated.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from '../loops/errorReports';
import { DEFAULT_ENQUEUE_HOLD_MS, isLane } from './holdWindows';

export const ROW_RETRY_MS = 60;
export const REPLAY_MAX_AGE_MS = 21_600_000; // six hours
export const PRUNE_KEEP_MAX = 500;
export const NEVER_SENT_NOTICE_MS = 20_000;
export const RESTORED_NOTICE_MS = 8_000;

export interface PendingSendRow {
  id: string;
  label: string;
  kind: string;
  payload_json: string;
  created_ms: number;
  arm_at: number;
  flushed_at: number | null;
}

/** A lane's fire that failed after its action may have reached the outside: never shown as a plain failure. */
export class MayHaveLeftError extends Error {}

/**
 * A lane's fire the core refused: the message is the operator's line, `coreError`
 * the core's own text, which the card words again by its own rules.
 */
export class NotDoneError extends Error {
  constructor(
    message: string,
    readonly coreError: string,
  ) {
    super(message);
  }
}

export interface HoldRef {
  id: string;
  label: string;
}

export interface LaneOps {
  fire: (payloadJson: string, ref: HoldRef) => Promise<void>;
  cancel?: (payloadJson: string, ref: HoldRef) => void | Promise<void>;
}

export interface HoldNotice {
  tone: 'info' | 'ok' | 'warn' | 'error';
  title: string;
  detail?: string;
  /** Shown for this long; until dismissed when absent. */
  ttlMs?: number;
}

export interface HoldTexts {
  notCrashSafe: (label: string) => HoldNotice;
  sendNowFailed: () => HoldNotice;
  stopCancelled: (n: number) => HoldNotice;
  paused: () => HoldNotice;
  laneMissing: () => HoldNotice;
  markerFailed: (label: string) => HoldNotice;
  fireFailed: (error: string) => HoldNotice;
  mayHaveLeft: (detail: string) => HoldNotice;
  unreadableRow: (label: string) => HoldNotice;
  midFire: (label: string) => HoldNotice;
  neverSent: (n: number) => HoldNotice;
  restored: (n: number, allPractice: boolean) => HoldNotice;
}

const s = (n: number) => (n === 1 ? '' : 's');

export const HOLD_TEXTS: HoldTexts = {
  notCrashSafe: (label) => ({
    tone: 'warn',
    title: 'This send will not survive a crash',
    detail: `“${label}” still fires after its window, but will not survive a restart.`,
  }),
  sendNowFailed: () => ({
    tone: 'error',
    title: 'Send now failed',
    detail: 'The flush marker could not be written. The hold stays armed and fires at its normal window.',
  }),
  stopCancelled: (n) => ({ tone: 'warn', title: `STOP cancelled ${n} pending hold${s(n)} · nothing fired` }),
  paused: () => ({ tone: 'warn', title: 'Paused', detail: 'Actions are paused (STOP). Nothing was sent.' }),
  laneMissing: () => ({
    tone: 'error',
    title: 'Held action could not fire',
    detail: 'Its lane is not registered in this build. Nothing was sent.',
  }),
  markerFailed: (label) => ({
    tone: 'error',
    title: 'Held action did not fire',
    detail: `Writing the start marker of “${label}” failed, so nothing was sent. It will be restored at the next start.`,
  }),
  fireFailed: (error) => ({ tone: 'error', title: 'Held action failed to fire', detail: error }),
  mayHaveLeft: (detail) => ({ tone: 'warn', title: 'The send may have gone out', detail }),
  unreadableRow: (label) => ({ tone: 'warn', title: 'A held send could not be restored', detail: `“${label}”: Nothing fired, the row was removed.` }),
  midFire: (label) => ({
    tone: 'warn',
    title: 'A held send was NOT restored',
    detail: `“${label}” was mid-fire when the app closed and may have already been sent. It was not re-sent. Re-initiate it if it never arrived.`,
  }),
  neverSent: (n) => ({
    tone: 'warn',
    title: n === 1 ? 'An approved send never went out' : `${n} approved sends never went out`,
    detail:
      n === 1
        ? 'It waited more than 6 hours and was dropped instead of going out late.'
        : 'They waited more than 6 hours and were dropped instead of going out late.',
    ttlMs: NEVER_SENT_NOTICE_MS,
  }),
  restored: (n, practice) => ({
    tone: 'info',
    title: practice ? `Restored ${n} practice hold${s(n)}` : `Restored ${n} pending send${s(n)}`,
    ttlMs: RESTORED_NOTICE_MS,
  }),
};

export interface PendingHold {
  id: string;
  label: string;
  lane: string | null;
  scopeRef: string | null;
  createdMs: number;
  fireAt: number;
  flushing: boolean;
}

export interface HoldQueueDeps {
  invoke: Invoke;
  report: ReportError;
  isPaused: () => boolean;
  notify: (n: HoldNotice) => void;
  /** The full hold window of a lane, used when a row is armed again at start. */
  laneHoldMs: (lane: string) => number;
  clock?: Clock;
  texts?: () => HoldTexts;
  /** A durable hold ran out but its action did not go (or failed); the text is the operator's line. */
  onNotFired?: (hold: { id: string; scopeRef: string | null; payloadJson: string }, text: string) => void;
  /** How a hold of some card (its scope) ended, for that card to say. */
  ended?: (scopeRef: string, end: HoldEnd) => void;
}

/** How an armed hold ended: undone, cancelled by Stop, held back by the halt, fired, or failed (with why). */
export type HoldEnd = { kind: 'undone' | 'stopped' | 'paused' | 'fired' } | { kind: 'failed'; error: string; mayHaveLeft?: boolean };

interface Hold {
  id: string;
  label: string;
  lane: string | null;
  payloadJson: string;
  scopeRef: string | null;
  fire?: () => void | Promise<void>;
  cancel?: () => void | Promise<void>;
  createdMs: number;
  armAt: number;
  flushedAt: number | null;
  timer: unknown;
  durable: boolean;
  /** Settles true once the row is in the store, false when it could not be saved. */
  rowSaved: Promise<boolean>;
  flushing: boolean;
}

/** Whether a row's payload is the exec-start marker of a fire that had begun. */
export function isExecMarked(payloadJson: string): boolean {
  try {
    const v = JSON.parse(payloadJson);
    return !!v && typeof v === 'object' && typeof v.execStartedAt === 'number' && typeof v.payloadJson === 'string';
  } catch {
    return false;
  }
}

function isJson(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

export function createHoldQueue(deps: HoldQueueDeps) {
  const { invoke, report, isPaused, notify, laneHoldMs } = deps;
  const clock = deps.clock ?? realClock;
  const texts = deps.texts ?? (() => HOLD_TEXTS);
  const lanes = new Map<string, LaneOps>();
  const holds = new Map<string, Hold>();
  const chains = new Map<string, Promise<unknown>>();
  const listeners = new Set<() => void>();
  const inFlight = new Set<Promise<unknown>>();
  let pending: PendingHold[] = [];
  let booted = false;

  const wait = (ms: number) => new Promise<void>((r) => clock.setTimeout(r, ms));
  const sourceOf = (lane: string | null) => (lane === 'mail-send' ? 'mail' : 'send');
  const track = <T>(p: Promise<T>): Promise<T> => {
    inFlight.add(p);
    void p.finally(() => inFlight.delete(p)).catch(() => {});
    return p;
  };

  /** Row operations of one id run one after another, in the order asked. */
  function serial<T>(id: string, op: () => Promise<T>): Promise<T> {
    const prev = chains.get(id) ?? Promise.resolve();
    const next = prev.then(op, op);
    const settled = next.catch(() => {});
    chains.set(id, settled);
    void settled.then(() => {
      if (chains.get(id) === settled) chains.delete(id);
    });
    return track(next);
  }

  function emit(): void {
    pending = [...holds.values()]
      .map((h) => ({ id: h.id, label: h.label, lane: h.lane, scopeRef: h.scopeRef, createdMs: h.createdMs, fireAt: h.armAt, flushing: h.flushing }))
      .sort((a, b) => a.fireAt - b.fireAt);
    for (const fn of [...listeners]) {
      try {
        fn();
      } catch (err) {
        report('send', err);
      }
    }
  }

  const rowOf = (h: Hold, payload = h.payloadJson): PendingSendRow => ({
    id: h.id,
    label: h.label,
    kind: h.lane ?? '',
    payload_json: payload,
    created_ms: h.createdMs,
    arm_at: h.armAt,
    flushed_at: h.flushedAt,
  });

  /** Saves a row; one retry after a short wait. `still` is asked before each attempt. */
  async function saveRow(row: PendingSendRow, still: () => boolean = () => true): Promise<{ ok: boolean; error?: unknown }> {
    let error: unknown;
    for (let attempt = 0; attempt < 2; attempt++) {
      if (attempt > 0) await wait(ROW_RETRY_MS);
      if (!still()) return { ok: false };
      try {
        await invoke('db_save_pending_send', { row });
        return { ok: true };
      } catch (err) {
        error = err;
      }
    }
    return { ok: false, error };
  }

  async function deleteRow(id: string, lane: string | null): Promise<void> {
    let error: unknown;
    for (let attempt = 0; attempt < 2; attempt++) {
      if (attempt > 0) await wait(ROW_RETRY_MS);
      try {
        await invoke('db_delete_pending_send', { id });
        return;
      } catch (err) {
        error = err;
      }
    }
    report(sourceOf(lane), `held-send row ${id} could not be deleted and may replay at the next start: ${errorText(error)}`);
  }

  function arm(h: Hold, holdMs: number): void {
    const old = holds.get(h.id);
    if (old) {
      clock.clearTimeout(old.timer);
      holds.delete(old.id);
      if (old.durable) void serial(old.id, () => deleteRow(old.id, old.lane));
    }
    holds.set(h.id, h);
    h.timer = clock.setTimeout(() => fire(h), holdMs);
    emit();
  }

  function fire(h: Hold): void {
    if (holds.get(h.id) !== h) return;
    clock.clearTimeout(h.timer);
    holds.delete(h.id);
    emit();
    if (h.durable) {
      void serial(h.id, () => fireDurable(h));
    } else {
      track(
        (async () => {
          try {
            await h.fire?.();
          } catch (err) {
            notify(texts().fireFailed(errorText(err)));
            report(sourceOf(h.lane), err);
          }
        })(),
      );
    }
  }

  async function fireDurable(h: Hold): Promise<void> {
    const hasRow = await h.rowSaved;
    const ref = { id: h.id, label: h.label };
    const source = sourceOf(h.lane);
    const notFired = (n: HoldNotice) => {
      notify(n);
      deps.onNotFired?.({ id: h.id, scopeRef: h.scopeRef, payloadJson: h.payloadJson }, n.detail ?? n.title);
    };
    const end = (e: HoldEnd) => {
      if (h.scopeRef !== null) deps.ended?.(h.scopeRef, e);
    };
    if (isPaused()) {
      notFired(texts().paused());
      end({ kind: 'paused' });
      await deleteRow(h.id, h.lane);
      return;
    }
    const lane = h.lane !== null ? lanes.get(h.lane) : undefined;
    if (!lane) {
      await deleteRow(h.id, h.lane);
      notFired(texts().laneMissing());
      end({ kind: 'failed', error: texts().laneMissing().detail ?? '' });
      report(source, `held action ${h.id} (lane '${h.lane}') has no registered lane; nothing was sent`);
      return;
    }
    if (hasRow) {
      const marker = JSON.stringify({ execStartedAt: clock.now(), payloadJson: h.payloadJson });
      const saved = await saveRow(rowOf(h, marker));
      if (!saved.ok) {
        notFired(texts().markerFailed(h.label));
        end({ kind: 'failed', error: texts().markerFailed(h.label).detail ?? '' });
        report(source, `exec-start marker of held action ${h.id} not written; nothing was sent: ${errorText(saved.error)}`);
        return;
      }
    }
    try {
      await lane.fire(h.payloadJson, ref);
      end({ kind: 'fired' });
    } catch (err) {
      const mayHaveLeft = err instanceof MayHaveLeftError;
      notFired(mayHaveLeft ? texts().mayHaveLeft(err.message) : texts().fireFailed(errorText(err)));
      end({ kind: 'failed', error: mayHaveLeft ? err.message : err instanceof NotDoneError ? err.coreError : errorText(err), mayHaveLeft });
      report(source, err);
    }
    // Fired once, whatever came of it: the row goes, so nothing sends it again.
    await deleteRow(h.id, h.lane);
  }

  function enqueueAction(
    id: string,
    label: string,
    action: { kind: string; payloadJson: string; scopeRef?: string },
    holdMs: number = DEFAULT_ENQUEUE_HOLD_MS,
  ): void {
    const now = clock.now();
    let settle!: (ok: boolean) => void;
    const h: Hold = {
      id,
      label,
      lane: action.kind,
      payloadJson: action.payloadJson,
      scopeRef: action.scopeRef ?? null,
      createdMs: now,
      armAt: now + holdMs,
      flushedAt: null,
      timer: null,
      durable: true,
      rowSaved: new Promise<boolean>((r) => (settle = r)),
      flushing: false,
    };
    arm(h, holdMs);
    void serial(id, async () => {
      const saved = await saveRow(rowOf(h), () => holds.get(id) === h);
      settle(saved.ok);
      if (!saved.ok && saved.error !== undefined) {
        notify(texts().notCrashSafe(label));
        report(sourceOf(h.lane), `held-send row ${id} not saved; it will not survive a restart: ${errorText(saved.error)}`);
      }
    });
  }

  function enqueue(id: string, label: string, fireOp: () => void | Promise<void>, holdMs: number = DEFAULT_ENQUEUE_HOLD_MS, cancel?: () => void | Promise<void>): void {
    const now = clock.now();
    arm(
      {
        id,
        label,
        lane: null,
        payloadJson: '',
        scopeRef: null,
        fire: fireOp,
        cancel,
        createdMs: now,
        armAt: now + holdMs,
        flushedAt: null,
        timer: null,
        durable: false,
        rowSaved: Promise.resolve(false),
        flushing: false,
      },
      holdMs,
    );
  }

  /** Send now. */
  async function flush(id: string): Promise<void> {
    const h = holds.get(id);
    if (!h || h.flushing) return;
    if (!h.durable) return fire(h);
    h.flushing = true;
    h.flushedAt = clock.now();
    emit();
    let error: unknown;
    const ok = await serial(id, async () => {
      if (!(await h.rowSaved)) return true; // no row to mark: it fires at once
      try {
        await invoke('db_save_pending_send', { row: rowOf(h) });
        return true;
      } catch (err) {
        error = err;
        return false;
      }
    });
    h.flushing = false;
    if (ok) {
      if (holds.get(id) === h) fire(h);
      return;
    }
    h.flushedAt = null;
    emit();
    notify(texts().sendNowFailed());
    report(sourceOf(h.lane), `send-now marker of held action ${id} not written: ${errorText(error)}`);
  }

  /** Undo. Answers whether a hold was removed. */
  async function cancel(id: string, by: 'undone' | 'stopped' = 'undone'): Promise<boolean> {
    const h = holds.get(id);
    if (!h) return false;
    if (h.scopeRef !== null) deps.ended?.(h.scopeRef, { kind: by });
    const lane = h.lane !== null ? lanes.get(h.lane) : undefined;
    const op = h.cancel ?? (lane?.cancel ? () => lane.cancel!(h.payloadJson, { id: h.id, label: h.label }) : undefined);
    clock.clearTimeout(h.timer);
    holds.delete(id);
    emit();
    if (h.durable) void serial(id, () => deleteRow(id, h.lane));
    if (op) {
      try {
        await op();
      } catch (err) {
        report(sourceOf(h.lane), err);
      }
    }
    return true;
  }

  /** Cancels every armed hold (the STOP pause hook); answers how many. */
  function cancelAll(): number {
    const ids = [...holds.keys()];
    for (const id of ids) track(cancel(id, 'stopped'));
    if (ids.length > 0) notify(texts().stopCancelled(ids.length));
    return ids.length;
  }

  /** Once at start: arms young rows again, never repeats one that may have left. */
  async function hydrateOnBoot(): Promise<void> {
    if (booted) return;
    booted = true;
    let rows: PendingSendRow[];
    try {
      rows = await invoke<PendingSendRow[]>('db_list_pending_sends');
    } catch (err) {
      report('send', err);
      return;
    }
    if (!Array.isArray(rows) || rows.length === 0) return;
    const now = clock.now();
    const cutoff = now - REPLAY_MAX_AGE_MS;
    const midFire: PendingSendRow[] = [];
    let neverSent = 0;
    const young: PendingSendRow[] = [];
    for (const row of rows) {
      if (row.created_ms <= cutoff) {
        if (isExecMarked(row.payload_json)) midFire.push(row);
        else {
          await serial(row.id, () => deleteRow(row.id, row.kind));
          neverSent++;
        }
      } else {
        young.push(row);
      }
    }
    await invoke('db_prune_pending_sends', { keepMax: PRUNE_KEEP_MAX, staleBeforeMs: cutoff }).catch(() => {});
    const rearmed: PendingSendRow[] = [];
    for (const row of young) {
      if (!isLane(row.kind) || !isJson(row.payload_json)) {
        await serial(row.id, () => deleteRow(row.id, row.kind));
        notify(texts().unreadableRow(row.label));
        report(sourceOf(row.kind), `held-send row ${row.id} (kind '${row.kind}') is unreadable; nothing fired, the row was removed`);
      } else if (isExecMarked(row.payload_json)) {
        midFire.push(row);
      } else {
        enqueueAction(row.id, row.label, { kind: row.kind, payloadJson: row.payload_json }, laneHoldMs(row.kind));
        rearmed.push(row);
      }
    }
    for (const row of midFire) {
      await serial(row.id, () => deleteRow(row.id, row.kind));
      notify(texts().midFire(row.label));
      report(sourceOf(row.kind), `held-send row ${row.id} was mid-fire at the last close; it was deleted, not re-sent`);
    }
    if (neverSent > 0) notify(texts().neverSent(neverSent));
    if (rearmed.length > 0) notify(texts().restored(rearmed.length, rearmed.every((r) => r.kind === 'practice')));
  }

  return {
    registerLane(lane: string, ops: LaneOps): void {
      if (lanes.has(lane)) throw new Error(`send lane '${lane}' already registered`);
      lanes.set(lane, ops);
    },
    enqueueAction,
    enqueue,
    flush,
    /** Undo. */
    cancel: (id: string) => cancel(id),
    cancelAll,
    hydrateOnBoot,
    getPending: (): readonly PendingHold[] => pending,
    subscribe(fn: () => void): () => void {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    /** Resolves once every row operation and fire the queue started has settled. */
    async idle(): Promise<void> {
      while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
    },
  };
}

export type HoldQueue = ReturnType<typeof createHoldQueue>;
