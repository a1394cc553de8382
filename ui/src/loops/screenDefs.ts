// The watched screens: their definitions in the setting "screen_loops", the
// rules every definition keeps, and the create, patch and remove that change
// the list one at a time.

import type { Invoke } from '../bridge';

export const SCREEN_LOOPS_KEY = 'screen_loops';
export const SCREEN_LOOP_CAP = 32;
export const CADENCES_MS = [60_000, 300_000, 3_600_000] as const;
export const DEFAULT_CADENCE_MS = 300_000;

export type DraftMode = 'mirror' | 'on-demand' | 'auto';
export type Reader = 'ocr' | 'uia-rich';
export const DRAFT_MODES: readonly DraftMode[] = ['mirror', 'on-demand', 'auto'];
export const READERS: readonly Reader[] = ['ocr', 'uia-rich'];

export interface ScreenSource {
  appName: string;
  title: string;
}

export interface ScreenLoopDef {
  id: string;
  source: ScreenSource;
  cadenceMs: number;
  draftMode: DraftMode;
  enabled: boolean;
  reader: Reader;
}

export interface CreateInput {
  source: ScreenSource;
  cadenceMs?: number;
  draftMode?: DraftMode;
  enabled?: boolean;
  reader?: Reader;
}

export type Patch = Partial<Pick<ScreenLoopDef, 'cadenceMs' | 'draftMode' | 'enabled' | 'source' | 'reader'>>;

export const NEEDS_APP_NAME = 'screen source needs a non-empty appName';
export const NEEDS_TITLE = 'screen source needs a resolvable title. Empty or all-decoration titles can never match a window';
export const CAP_REACHED = `screen loop cap reached (${SCREEN_LOOP_CAP})`;
export const DUPLICATE_PATCH =
  'screen-loop patch refused: another watched screen already has this source. Duplicate definitions would double-mint cards (nothing was written)';

// Unicode White_Space, which the core's title rule also uses.
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const WS_RUN = new RegExp(`[${WS}]+`, 'gu');
const IS_WS = new RegExp(`^[${WS}]$`, 'u');
const trimWs = (s: string) => s.replace(new RegExp(`^[${WS}]+|[${WS}]+$`, 'gu'), '');

/**
 * A title without its counters: bracketed groups of digits and number signs
 * ("(3)", "[1,250.00]") go, then every digit, then runs of white space. The
 * window search of the core treats the same groups as decoration, so a loop
 * finds the window the core would.
 */
export function normalizeTitle(title: string): string {
  const chars = [...title];
  let out = '';
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if ((c === '(' || c === '[') && i < chars.length - 1) {
      const close = chars.indexOf(c === '(' ? ')' : ']', i + 1);
      if (close > i + 1) {
        const inner = chars.slice(i + 1, close);
        if (inner.some((x) => x >= '0' && x <= '9') && inner.every((x) => /^[0-9+,.]$/.test(x) || IS_WS.test(x))) {
          i = close;
          continue;
        }
      }
    }
    out += c;
  }
  return out.replace(/[0-9]/g, '').split(WS_RUN).filter(Boolean).join(' ');
}

export function sameSource(a: ScreenSource, b: ScreenSource): boolean {
  return a.appName === b.appName && normalizeTitle(a.title) === normalizeTitle(b.title);
}

/** The source as stored, or the refusal text. */
export function checkSource(v: unknown): ScreenSource | string {
  const s = (v ?? {}) as Partial<ScreenSource>;
  const appName = typeof s.appName === 'string' ? trimWs(s.appName) : '';
  if (appName === '') return NEEDS_APP_NAME;
  const title = typeof s.title === 'string' ? trimWs(s.title) : '';
  if (normalizeTitle(title) === '') return NEEDS_TITLE;
  return { appName, title };
}

/** A positive cadence as a whole number of milliseconds, or null. */
function cadenceOf(v: unknown): number | null {
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  const ms = Math.round(v);
  return ms > 0 ? ms : null;
}

/** One stored row as a definition, or null when it breaks a rule. */
export function checkDef(v: unknown): ScreenLoopDef | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const source = checkSource(r.source);
  const cadenceMs = cadenceOf(r.cadenceMs);
  if (typeof r.id !== 'string' || r.id.trim() === '' || typeof source === 'string' || cadenceMs === null) return null;
  if (!DRAFT_MODES.includes(r.draftMode as DraftMode) || !READERS.includes(r.reader as Reader) || typeof r.enabled !== 'boolean') return null;
  return { id: r.id, source, cadenceMs, draftMode: r.draftMode as DraftMode, enabled: r.enabled, reader: r.reader as Reader };
}

/**
 * The definitions in the setting's text. Rows that break a rule are dropped
 * and counted; so is a second row with the source or the id of an earlier one,
 * since two loops over one window would mint every card twice.
 */
export function parseDefs(text: string | null): { defs: ScreenLoopDef[]; dropped: number } {
  let list: unknown;
  try {
    list = text === null ? [] : JSON.parse(text);
  } catch {
    return { defs: [], dropped: 0 };
  }
  if (!Array.isArray(list)) return { defs: [], dropped: 0 };
  const defs: ScreenLoopDef[] = [];
  let dropped = 0;
  for (const row of list) {
    const d = checkDef(row);
    if (!d || defs.some((x) => x.id === d.id || sameSource(x.source, d.source))) dropped++;
    else defs.push(d);
  }
  return { defs, dropped };
}

export interface DefStoreDeps {
  invoke: Invoke;
  uuid?: () => string;
  /** Hears every list that was read or written. */
  onChange: (defs: ScreenLoopDef[]) => void;
  /** Reports rows dropped on reading. */
  onDropped: (count: number) => void;
}

export function createDefStore({ invoke, uuid = () => crypto.randomUUID(), onChange, onDropped }: DefStoreDeps) {
  let chain: Promise<unknown> = Promise.resolve();
  /** Runs changes one after another; a failed one does not stop the next. */
  const serial = <T>(fn: () => Promise<T>): Promise<T> => {
    const run = chain.then(fn, fn);
    chain = run.catch(() => {});
    return run;
  };

  async function read(): Promise<ScreenLoopDef[]> {
    const { defs, dropped } = parseDefs(await invoke<string | null>('db_get_setting', { key: SCREEN_LOOPS_KEY }));
    if (dropped > 0) onDropped(dropped);
    return defs;
  }

  async function write(defs: ScreenLoopDef[]): Promise<void> {
    await invoke('db_set_setting', { key: SCREEN_LOOPS_KEY, valueJson: JSON.stringify(defs) });
    onChange(defs);
  }

  return {
    load: () =>
      serial(async () => {
        const defs = await read();
        onChange(defs);
        return defs;
      }),

    create: (input: CreateInput) =>
      serial(async (): Promise<ScreenLoopDef> => {
        const source = checkSource(input.source);
        if (typeof source === 'string') throw source;
        const defs = await read();
        const existing = defs.find((d) => sameSource(d.source, source));
        if (existing) return existing;
        if (defs.length >= SCREEN_LOOP_CAP) throw CAP_REACHED;
        const def: ScreenLoopDef = {
          id: uuid(),
          source,
          cadenceMs: cadenceOf(input.cadenceMs) ?? DEFAULT_CADENCE_MS,
          draftMode: input.draftMode && DRAFT_MODES.includes(input.draftMode) ? input.draftMode : 'mirror',
          enabled: input.enabled ?? true,
          reader: input.reader && READERS.includes(input.reader) ? input.reader : 'ocr',
        };
        await write([...defs, def]);
        return def;
      }),

    patch: (id: string, changes: Patch) =>
      serial(async (): Promise<ScreenLoopDef | null> => {
        const defs = await read();
        const old = defs.find((d) => d.id === id);
        if (!old) return null;
        const next: ScreenLoopDef = { ...old };
        if (changes.source !== undefined) {
          const source = checkSource(changes.source);
          if (typeof source === 'string') throw source;
          if (defs.some((d) => d.id !== id && sameSource(d.source, source))) throw DUPLICATE_PATCH;
          next.source = source;
        }
        if (changes.cadenceMs !== undefined) next.cadenceMs = cadenceOf(changes.cadenceMs) ?? old.cadenceMs;
        if (changes.draftMode !== undefined && DRAFT_MODES.includes(changes.draftMode)) next.draftMode = changes.draftMode;
        if (changes.reader !== undefined && READERS.includes(changes.reader)) next.reader = changes.reader;
        if (typeof changes.enabled === 'boolean') next.enabled = changes.enabled;
        await write(defs.map((d) => (d.id === id ? next : d)));
        return next;
      }),

    remove: (id: string) =>
      serial(async (): Promise<void> => {
        const defs = await read();
        if (!defs.some((d) => d.id === id)) return;
        await write(defs.filter((d) => d.id !== id));
      }),
  };
}

export type DefStore = ReturnType<typeof createDefStore>;
