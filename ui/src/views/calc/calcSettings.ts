// The Calculator's own settings rows: the pad's history, the state of each
// sheet that is a quote, and whether the starter templates were put in once.

import { useCallback, useEffect, useState } from 'react';
import type { Invoke } from '../../bridge';
import { useServices } from '../../ui/context';
import { parseSetting } from '../../ui/format';

export const PAD_HISTORY_KEY = 'calc_pad_history_v1';
export const QUOTE_STATES_KEY = 'calc_quote_states_v1';
export const SEEDED_KEY = 'calc_seeded_v1';

/** The pad keeps this many lines; older ones go first. */
export const PAD_HISTORY_MAX = 30;

export interface PadEntry {
  expr: string;
  value: number;
  ts: number;
}

export const QUOTE_STATES = ['draft', 'sent', 'accepted', 'declined'] as const;
export type QuoteState = (typeof QUOTE_STATES)[number];

/** The stored history read back, newest first; entries of another shape are dropped. */
export function readPadHistory(text: unknown): PadEntry[] {
  const v = parseSetting<unknown>(text);
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is PadEntry => !!e && typeof e === 'object' && typeof e.expr === 'string' && typeof e.value === 'number' && Number.isFinite(e.value) && typeof e.ts === 'number',
  );
}

/** A new line on top; the same calculation again moves up instead of repeating. */
export function addPadEntry(history: PadEntry[], entry: PadEntry): PadEntry[] {
  return [entry, ...history.filter((e) => e.expr.trim() !== entry.expr.trim())].slice(0, PAD_HISTORY_MAX);
}

export function readQuoteStates(text: unknown): Record<string, QuoteState> {
  const v = parseSetting<unknown>(text);
  const out: Record<string, QuoteState> = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, s] of Object.entries(v)) if ((QUOTE_STATES as readonly string[]).includes(s as string)) out[k] = s as QuoteState;
  return out;
}

/** A settings row kept in memory and written back on each change; a failed write is the caller's to show. */
function useSettingRow<T>(key: string, read: (text: unknown) => T, empty: T) {
  const s = useServices();
  const [value, setValue] = useState<T>(empty);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    let alive = true;
    s.invoke<string | null>('db_get_setting', { key }).then(
      (text) => alive && (setValue(read(text)), setLoaded(true)),
      () => alive && setLoaded(true),
    );
    return () => {
      alive = false;
    };
  }, [s, key]); // eslint-disable-line react-hooks/exhaustive-deps
  const save = useCallback(
    async (next: T) => {
      setValue(next);
      await s.invoke('db_set_setting', { key, valueJson: JSON.stringify(next) });
    },
    [s, key],
  );
  return { value, loaded, save };
}

export function usePadHistory() {
  return useSettingRow<PadEntry[]>(PAD_HISTORY_KEY, readPadHistory, []);
}

export function useQuoteStates() {
  return useSettingRow<Record<string, QuoteState>>(QUOTE_STATES_KEY, readQuoteStates, {});
}

export interface StarterTemplate {
  id: string;
  name: string;
  category: string;
  body: string;
  params: { name: string; label: string; value: number }[];
  /** "quote" for a template whose sheets are quotes. */
  icon?: string;
}

/** Templates whose sheets are quotes from their first save. */
export const QUOTE_TEMPLATE_ICON = 'quote';

/**
 * A quote template: marked so when it was put in, or (for templates put in
 * before the mark) filed under the Quotes category in English or the
 * operator's language.
 */
export function isQuoteTemplate(tpl: { icon: string | null; category: string | null }, quotesCategory: string): boolean {
  if (tpl.icon === QUOTE_TEMPLATE_ICON) return true;
  const c = (tpl.category ?? '').trim().toLowerCase();
  return c !== '' && (c === 'quotes' || c === quotesCategory.trim().toLowerCase());
}

/**
 * Puts the starter templates in once: when the row says they were put in, nothing is
 * written again, so templates the operator deleted stay deleted. The row is written only
 * after every template was stored.
 */
export async function seedStarterTemplates(invoke: Invoke, starters: StarterTemplate[], now: number): Promise<boolean> {
  const seeded = parseSetting<unknown>(await invoke<string | null>('db_get_setting', { key: SEEDED_KEY }));
  if (seeded !== null && seeded !== false) return false;
  for (const st of starters) {
    await invoke('db_save_calc_template', {
      template: {
        id: st.id,
        name: st.name,
        body: st.body,
        params: JSON.stringify(st.params),
        category: st.category,
        icon: st.icon ?? null,
        origin: 'starter',
        created_ms: now,
        updated_ms: now,
      },
    });
  }
  await invoke('db_set_setting', { key: SEEDED_KEY, valueJson: JSON.stringify(true) });
  return true;
}

/** Seeds once when the view opens; `onSeeded` refreshes the template list. */
export function useStarterTemplates(starters: () => StarterTemplate[], onSeeded: () => void, report: (err: unknown) => void) {
  const s = useServices();
  useEffect(() => {
    let alive = true;
    seedStarterTemplates(s.invoke, starters(), Date.now()).then(
      (did) => alive && did && onSeeded(),
      (err) => report(err),
    );
    return () => {
      alive = false;
    };
  }, [s]); // eslint-disable-line react-hooks/exhaustive-deps
}
