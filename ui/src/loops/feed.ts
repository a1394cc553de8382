// The action-log feed: today's rows of the attributed log, read page by page
// after the highest id seen. It runs only while someone watches it: at once,
// every ten seconds, and whenever the core announces a new row. Fetches never
// overlap; a failed one marks the feed degraded until one succeeds.

import type { Invoke } from '../bridge';
import { realClock, startOfLocalDay, type Clock } from '../queue/clock';

export const FEED_REFRESH_MS = 10_000;
export const FEED_PAGE = 2000;

export interface FeedRow {
  id: number;
  watcher_id: string | null;
  classification: string | null;
  card_id: string | null;
  ts: number;
  card_source_kind: string | null;
  card_source_ref: string | null;
  took_ms: number | null;
  repeat_count: number;
  card_practice: boolean;
}

export interface FeedState {
  rows: readonly FeedRow[];
  loaded: boolean;
  degraded: boolean;
  error: string | null;
}

export interface Feed {
  /** Starts watching; the listener gets every new state. Returns the stop function. */
  watch(listener: (s: FeedState) => void): () => void;
  /** A new row was announced. */
  wake(): void;
  state(): FeedState;
}

export interface FeedDeps {
  invoke: Invoke;
  clock?: Clock;
  /** Called once each time the feed turns degraded. */
  onDegraded?: (error: unknown) => void;
  /** Called for every failed fetch. */
  onError?: (error: unknown) => void;
}

export function createFeed({ invoke, clock = realClock, onDegraded, onError }: FeedDeps): Feed {
  const watchers = new Set<(s: FeedState) => void>();
  let state: FeedState = { rows: [], loaded: false, degraded: false, error: null };
  let day: number | null = null;
  let afterId = 0;
  let running: Promise<void> | null = null;
  let again = false;
  let timer: unknown = null;

  const publish = (next: Partial<FeedState>) => {
    state = { ...state, ...next };
    for (const w of [...watchers]) w(state);
  };

  async function readPages(sinceMs: number, into: FeedRow[]): Promise<void> {
    for (;;) {
      const page = await invoke<FeedRow[]>('db_list_action_log_attributed', { sinceMs, afterId, limit: FEED_PAGE });
      for (const row of page) {
        into.push(row);
        if (row.id > afterId) afterId = row.id;
      }
      if (page.length < FEED_PAGE) return;
    }
  }

  async function fetchOnce(): Promise<void> {
    const today = startOfLocalDay(clock.now());
    let rows = [...state.rows];
    try {
      if (day !== null && day !== today) {
        // Finish the old day first so no row is skipped, then keep only today's.
        await readPages(day, rows);
        rows = rows.filter((r) => r.ts >= today);
      }
      day = today;
      await readPages(today, rows);
      publish({ rows, loaded: true, degraded: false, error: null });
    } catch (err) {
      const first = !state.degraded;
      publish({ rows, loaded: true, degraded: true, error: typeof err === 'string' ? err : String(err) });
      onError?.(err);
      if (first) onDegraded?.(err);
    }
  }

  function request(): void {
    if (running) {
      again = true;
      return;
    }
    running = fetchOnce().finally(() => {
      running = null;
      if (again && watchers.size > 0) {
        again = false;
        request();
      }
      again = false;
    });
  }

  function arm(): void {
    timer = clock.setTimeout(() => {
      timer = null;
      if (watchers.size === 0) return;
      request();
      arm();
    }, FEED_REFRESH_MS);
  }

  return {
    watch(listener) {
      watchers.add(listener);
      listener(state);
      if (watchers.size === 1) {
        request();
        arm();
      }
      return () => {
        watchers.delete(listener);
        if (watchers.size === 0 && timer !== null) {
          clock.clearTimeout(timer);
          timer = null;
        }
      };
    },
    wake() {
      if (watchers.size > 0) request();
    },
    state: () => state,
  };
}
