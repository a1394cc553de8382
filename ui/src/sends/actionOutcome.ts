// What became of each approved action, read from the action log as written.
// The executor writes "act_<kind>" before it acts and, when the action did not
// simply go, a suffixed row after; the core writes its own row once a native
// command has acted (sent, typed, filled, fired). So the first row only says
// an action started: its outcome is the rows that follow it for the same card
// (or, for a connected-service call, which has no card, the same actor).

/** Kinds of the executor, as its "act_<kind>" rows name them. */
export const EXECUTOR_KINDS = ['noop', 'web-compose', 'web-compose-clear', 'web-send', 'mail-send', 'uia-fill', 'uia-fill-clear', 'mcp'] as const;
export type ExecutorKind = (typeof EXECUTOR_KINDS)[number];

/**
 * done: it went. partial: it went, but was not confirmed (a chat reply not
 * seen in the chat, an email without its copy in Sent). unsure: it may or may
 * not have gone. proposed: it waits as a card, nothing ran. under-way: it
 * started in this run and has no outcome yet.
 */
export type ActionState = 'done' | 'partial' | 'held-back' | 'failed' | 'unsure' | 'proposed' | 'under-way';

export interface ActionRow {
  id?: number;
  classification: string | null;
  watcher_id?: string | null;
  card_id: string | null;
  ts: number;
  action_text?: string | null;
}

type Read =
  | { role: 'start'; kind: ExecutorKind }
  | { role: 'outcome'; kind: ExecutorKind; state: ActionState; core: boolean };

const OWN_SUFFIX: Record<string, ActionState> = {
  done: 'done',
  failed: 'failed',
  blocked: 'held-back',
  indeterminate: 'unsure',
  proposed: 'proposed',
};

const isKind = (k: string): k is ExecutorKind => (EXECUTOR_KINDS as readonly string[]).includes(k);

/** The executor kind a core row's outcome word and lane stand for. */
function coreKind(word: string, lane: string): ExecutorKind {
  if (lane === 'web-composer') return word === 'cleared' ? 'web-compose-clear' : 'web-compose';
  if (lane === 'uia-fill') return word === 'cleared' ? 'uia-fill-clear' : 'uia-fill';
  if (lane === 'web-send' || lane === 'mail-send') return lane;
  // act_fire answers the lane of the card it fired.
  return 'noop';
}

/** A row's part in an action, or null for a row that is no action's. */
export function readActionRow(row: Pick<ActionRow, 'classification' | 'action_text'>): Read | null {
  const c = row.classification ?? '';
  const core = /^act_(fired|failed|sent_partial|sent_indeterminate|sent|cleared)_(.+)$/.exec(c);
  if (core) {
    const [, word, lane] = core;
    let state: ActionState =
      word === 'failed' ? 'failed' : word === 'sent_indeterminate' ? 'unsure' : word === 'sent_partial' ? 'partial' : 'done';
    // The mail send writes one partial row for a copy not filed and for a transfer that broke off.
    if (word === 'sent_partial' && /partial verify: indeterminate/.test(row.action_text ?? '')) state = 'unsure';
    return { role: 'outcome', kind: coreKind(word, lane), state, core: true };
  }
  const own = /^act_(.+?)(?:_(done|failed|blocked|indeterminate|proposed))?$/.exec(c);
  if (!own || !isKind(own[1])) return null;
  if (!own[2]) return { role: 'start', kind: own[1] };
  return { role: 'outcome', kind: own[1], state: OWN_SUFFIX[own[2]], core: false };
}

// When an action has several outcome rows, the one that tells most wins: a
// send that may have left stays "may have gone" whatever else was written; a
// core row that says it went outweighs a failure written after it (the
// message left, a later step failed).
function rank(state: ActionState, core: boolean): number {
  switch (state) {
    case 'unsure':
      return 7;
    case 'partial':
      return 6;
    case 'done':
      return core ? 5 : 1;
    case 'failed':
      return 4;
    case 'held-back':
      return 3;
    case 'proposed':
      return 2;
    default:
      return 0;
  }
}

export interface ActionLine<R extends ActionRow = ActionRow> {
  kind: ExecutorKind;
  state: ActionState;
  /** The row the line stands in for: the executor's first row, or the core's row of an action without one. */
  row: R;
  /** The outcome row that decided the state, when there is one. */
  outcome: R | null;
  /** Every row of the action, in order. */
  rows: R[];
  /** Started before this run and never finished: the program closed or the page was reloaded mid-action. */
  cutOff: boolean;
}

export type FoldedRow<R extends ActionRow> = { row: R; action: ActionLine<R> | null };

const order = (a: ActionRow, b: ActionRow) => (a.id ?? 0) - (b.id ?? 0) || a.ts - b.ts;

/**
 * Rows folded into one entry per action (placed where the action started),
 * rows of no action kept as they are. `runStartedMs`: when the executor of
 * this run started; an action begun before it without an outcome was cut off.
 */
export function foldActions<R extends ActionRow>(rows: readonly R[], runStartedMs: number): FoldedRow<R>[] {
  const sorted = [...rows].sort(order);
  const out: FoldedRow<R>[] = [];
  const open = new Map<string, { line: ActionLine<R>; best: number }>();
  const keyOf = (r: R, kind: ExecutorKind) => `${r.card_id ? `c:${r.card_id}` : `w:${r.watcher_id ?? ''}`}\u0000${kind}`;
  for (const r of sorted) {
    const read = readActionRow(r);
    if (!read) {
      out.push({ row: r, action: null });
      continue;
    }
    const key = keyOf(r, read.kind);
    if (read.role === 'start') {
      const line: ActionLine<R> = { kind: read.kind, state: 'under-way', row: r, outcome: null, rows: [r], cutOff: false };
      open.set(key, { line, best: -1 });
      out.push({ row: r, action: line });
      continue;
    }
    const at = open.get(key);
    const score = rank(read.state, read.core);
    if (at) {
      at.line.rows.push(r);
      if (score > at.best) {
        at.best = score;
        at.line.state = read.state;
        at.line.outcome = r;
      }
      continue;
    }
    // An outcome whose start is not among these rows (another path acted, or it began yesterday).
    const line: ActionLine<R> = { kind: read.kind, state: read.state, row: r, outcome: r, rows: [r], cutOff: false };
    open.set(key, { line, best: score });
    out.push({ row: r, action: line });
  }
  for (const { action } of out) {
    if (action && action.outcome === null && action.row.ts < runStartedMs) {
      action.cutOff = true;
      action.state = 'unsure';
    }
  }
  return out;
}

/** When this page's executor started: actions begun earlier without an outcome were cut off. */
export const RUN_STARTED_MS = Date.now();
