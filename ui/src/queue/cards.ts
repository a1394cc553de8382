// Cards as the store lists them, and the number waiting for the operator.
// (The full card queue with admission and trimming lives elsewhere.)

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';

export interface CardRow {
  id: string;
  kind: string;
  badge: string | null;
  badge_tone: string | null;
  time_label: string | null;
  title: string;
  subtitle: string | null;
  body_json: string | null;
  draft: string | null;
  labels_json: string | null;
  source_kind: string;
  source_ref: string;
  status: 'pending' | 'approved' | 'rejected' | 'snoozed' | string;
  hash: string;
  ts: number;
  archetype: string | null;
  payload_json: string | null;
}

export function countPending(rows: readonly CardRow[]): number {
  return rows.filter((r) => r.status === 'pending').length;
}

export interface CardsState {
  rows: readonly CardRow[];
  loaded: boolean;
  error: string | null;
}

export function createCards(invoke: Invoke) {
  let state: CardsState = { rows: [], loaded: false, error: null };
  const subs = new Set<(s: CardsState) => void>();
  let running: Promise<void> | null = null;
  let again = false;

  async function load(): Promise<void> {
    try {
      const rows = await invoke<CardRow[]>('db_list_cards');
      state = { rows, loaded: true, error: null };
    } catch (err) {
      state = { ...state, loaded: true, error: errorText(err) };
    }
    subs.forEach((fn) => fn(state));
  }

  function refresh(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    running = load().finally(() => {
      running = null;
      if (again) {
        again = false;
        void refresh();
      }
    });
    return running;
  }

  return {
    state: () => state,
    pending: () => countPending(state.rows),
    refresh,
    subscribe(fn: (s: CardsState) => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export type Cards = ReturnType<typeof createCards>;
