// Keeping long-term memory searchable: every embedding goes through here (so
// the usage log has each request and the interface knows whether the
// embedding server answers), the re-embedding sweep runs after start, after
// an import and whenever embedding works again after a failure, repeating
// while it still updates rows, and retention runs once after start.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { codePointLength } from '../cut';
import { logUsage, USAGE_PURPOSE } from './usage';
import type { Jobs } from './jobs';
import { realClock, type Clock } from '../queue/clock';

/** Runs of the sweep in a row while each still updates rows. */
export const SWEEP_MAX_RUNS = 5;
/** While rows wait for a server that did not answer, the sweep tries again this often. */
export const DOWN_RETRY_MS = 60_000;
/** A query that found the server back waits this long at most for the sweep it started. */
export const RECOVERY_WAIT_MS = 10_000;

export type EmbedTask = 'query' | 'document';

export interface EmbeddingState {
  /** unknown until the first embedding or sweep; down after a failure, until one works again. */
  server: 'unknown' | 'ready' | 'down';
  /** The last failure's text while down. */
  error: string | null;
  sweeping: boolean;
}

interface ReembedReport {
  swept: boolean;
  updated: number;
}

interface RetentionReport {
  superseded_deleted: number;
  aged_deleted: number;
  capped: boolean;
}

export interface MemoryUpkeepDeps {
  invoke: Invoke;
  report: (source: string, err: unknown) => void;
  clock?: Clock;
  /** Runs the sweep under a durable job row, so a sweep cut short by a crash runs again at the next start. */
  jobs?: Pick<Jobs, 'register' | 'run'>;
}

/** The job of the re-embedding sweep: one row at a time, whoever asked for it. */
export const SWEEP_JOB = { key: 'memory-reembed-sweep', kind: 'reembed-sweep' } as const;

export function createMemoryUpkeep({ invoke, report, clock = realClock, jobs }: MemoryUpkeepDeps) {
  let st: EmbeddingState = { server: 'unknown', error: null, sweeping: false };
  const subs = new Set<() => void>();
  let running: Promise<void> | null = null;
  /** Sweeps asked for whose job row is still being written. */
  const starting = new Set<Promise<void>>();
  let again = false;
  let retryTimer: unknown = null;
  let retryMs = DOWN_RETRY_MS;

  function set(next: Partial<EmbeddingState>): void {
    const merged = { ...st, ...next };
    if (merged.server === st.server && merged.error === st.error && merged.sweeping === st.sweeping) return;
    st = merged;
    subs.forEach((fn) => fn());
  }

  function markDown(err: unknown): void {
    set({ server: 'down', error: errorText(err) });
    armRetry();
  }

  /** Back after being down: the rows saved meanwhile get their vectors now. */
  function markReady(): void {
    const wasDown = st.server === 'down';
    set({ server: 'ready', error: null });
    disarmRetry();
    if (wasDown) void sweep();
  }

  function armRetry(): void {
    if (retryTimer !== null) return;
    retryTimer = clock.setTimeout(() => {
      retryTimer = null;
      if (st.server === 'down') void sweep();
    }, retryMs);
  }

  function disarmRetry(): void {
    if (retryTimer === null) return;
    clock.clearTimeout(retryTimer);
    retryTimer = null;
  }

  function logEmbedUsage(task: string, text: string, started: number): void {
    logUsage(invoke, undefined, {
      ts: started,
      lane: 'embed',
      purpose: USAGE_PURPOSE.embed(task),
      provider: null,
      model_id: null,
      prompt_chars: codePointLength(text),
      completion_chars: 0,
      prompt_tokens: null,
      completion_tokens: null,
      took_ms: clock.now() - started,
    });
  }

  /** One embedding through the core; throws the core's error after noting the server down. */
  async function embed(text: string, task: EmbedTask, opts: { save?: boolean } = {}): Promise<number[]> {
    const started = clock.now();
    let blob: number[];
    try {
      blob = await invoke<number[]>('embed_text', opts.save ? { text, task, save: true } : { text, task });
    } catch (err) {
      markDown(err);
      throw err;
    }
    logEmbedUsage(task, text, started);
    markReady();
    return Array.isArray(blob) ? blob : [];
  }

  /**
   * A query's embedding; when this very call found the server back after a
   * failure, the sweep it started runs first (for a while at most), so that
   * what was saved while the server was down is found by this search already.
   */
  async function embedQuery(text: string): Promise<number[]> {
    const wasDown = st.server === 'down';
    const blob = await embed(text, 'query');
    if (wasDown && running) {
      let timer: unknown = null;
      await Promise.race([running, new Promise<void>((r) => (timer = clock.setTimeout(r, RECOVERY_WAIT_MS)))]);
      clock.clearTimeout(timer);
    }
    return blob;
  }

  async function runSweeps(): Promise<void> {
    set({ sweeping: true });
    try {
      do {
        again = false;
        for (let run = 0; run < SWEEP_MAX_RUNS; run++) {
          let r: ReembedReport;
          try {
            r = await invoke<ReembedReport>('db_reembed_stale');
          } catch (err) {
            report('memory', err);
            break;
          }
          if (!r?.swept) {
            markDown('the embedding server could not be made ready');
            break;
          }
          if (r.updated > 0) {
            set({ server: 'ready', error: null });
            disarmRetry();
          } else {
            break;
          }
        }
      } while (again);
    } finally {
      running = null;
      set({ sweeping: false });
    }
  }

  /** Runs the sweep, or once more after the one running now; resolves when it has run. */
  function sweepNow(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    running = runSweeps();
    return running;
  }

  jobs?.register(SWEEP_JOB.kind, () => sweepNow());

  /** The sweep, under its job row when there are jobs; its failures are reported already. */
  function sweep(): Promise<void> {
    if (!jobs) return sweepNow();
    const asked = jobs.run(SWEEP_JOB.key, SWEEP_JOB.kind, null).catch(() => {});
    starting.add(asked);
    void asked.finally(() => starting.delete(asked));
    return asked;
  }

  async function retention(): Promise<void> {
    try {
      await invoke<RetentionReport>('db_run_memory_retention');
    } catch (err) {
      report('memory', err);
    }
  }

  return {
    embed,
    embedQuery,
    sweep,
    /** Resolves once no sweep runs (at once when none does). */
    settled: async (): Promise<void> => {
      while (starting.size > 0 || running) await Promise.all([...starting, running]);
    },
    /** Once after start: the sweep, and retention. */
    start(): void {
      void sweep();
      void retention();
    },
    state: (): EmbeddingState => st,
    subscribe(fn: () => void): () => void {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    /** The window test's shorter wait between tries while the server is down. */
    setRetryMs(ms: number | null): void {
      retryMs = ms ?? DOWN_RETRY_MS;
      if (retryTimer !== null) {
        disarmRetry();
        armRetry();
      }
    },
  };
}

export type MemoryUpkeep = ReturnType<typeof createMemoryUpkeep>;
