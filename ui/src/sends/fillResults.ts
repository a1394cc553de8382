// What approved desktop form fills did, field by field, for the operator to
// see after the fact: the report the core answers, how well it went, and the
// undo that empties the fields again. Kept for this run of the program only.

export interface FieldResult {
  label: string;
  attempted: boolean;
  ok: boolean;
  verified: boolean;
  read_back: string;
  why: string;
}

export interface FillReport {
  fields: FieldResult[];
  total: number;
  dispatched: number;
  verified: number;
  minimized: boolean;
  target_window_id: number;
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** The core's report, or null when the answer is not one. */
export function parseFillReport(answer: unknown): FillReport | null {
  if (!isObj(answer) || !Array.isArray(answer.fields)) return null;
  const fields: FieldResult[] = answer.fields.filter(isObj).map((f) => ({
    label: String(f.label ?? ''),
    attempted: f.attempted === true,
    ok: f.ok === true,
    verified: f.verified === true,
    read_back: typeof f.read_back === 'string' ? f.read_back : '',
    why: typeof f.why === 'string' ? f.why : '',
  }));
  return {
    fields,
    total: num(answer.total),
    dispatched: num(answer.dispatched),
    verified: num(answer.verified),
    minimized: answer.minimized === true,
    target_window_id: num(answer.target_window_id),
  };
}

/** Every field written and read back as written; some of them; none. */
export type FillGrade = 'all' | 'some' | 'none';

export function fillGrade(r: Pick<FillReport, 'total' | 'verified'>): FillGrade {
  if (r.total > 0 && r.verified === r.total) return 'all';
  return r.verified > 0 ? 'some' : 'none';
}

/** One field's outcome, as the operator reads it. */
export type FieldState = 'checked' | 'differs' | 'unchecked' | 'skipped';

export function fieldState(f: FieldResult): FieldState {
  if (f.verified) return 'checked';
  if (!f.attempted) return 'skipped';
  return f.ok && f.why.startsWith('read-back mismatch') ? 'differs' : 'unchecked';
}

export type UndoState =
  | { state: 'none' }
  | { state: 'running' }
  | { state: 'done'; report: FillReport | null }
  | { state: 'failed'; error: string };

export interface FillEntry {
  cardId: string;
  cardTitle: string;
  appName: string;
  title: string;
  /** The labels of the card's fields, in order: an undo empties them all. */
  labels: string[];
  /** The watcher id the fill's log rows carry; the undo's carry it too. */
  actor: string;
  ts: number;
  /** The report, or why the fill did not run at all. */
  outcome: { report: FillReport } | { error: string };
  undo: UndoState;
}

export function createFillResults(keep = 20) {
  let entries: FillEntry[] = [];
  const subs = new Set<() => void>();
  const notify = () => subs.forEach((fn) => fn());
  return {
    /** Newest first. */
    list: (): readonly FillEntry[] => entries,
    add(entry: Omit<FillEntry, 'undo'>): void {
      const fresh: FillEntry = { ...entry, undo: { state: 'none' } };
      entries = [fresh, ...entries.filter((e) => e.cardId !== entry.cardId)].slice(0, keep);
      notify();
    },
    get: (cardId: string) => entries.find((e) => e.cardId === cardId),
    setUndo(cardId: string, undo: UndoState): void {
      entries = entries.map((e) => (e.cardId === cardId ? { ...e, undo } : e));
      notify();
    },
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export type FillResults = ReturnType<typeof createFillResults>;
