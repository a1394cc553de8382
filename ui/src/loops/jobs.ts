// Durable background jobs: the row is saved before a job runs and deleted when
// it ends, so a crash leaves it behind and the next start runs it again.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from './errorReports';

export const JOB_MAX_AGE_MS = 604_800_000; // seven days

export interface JobRow {
  key: string;
  kind: string;
  payload_json: string;
  created_ms: number;
}

export type JobRunner = (payload: unknown, key: string) => Promise<void>;

export interface Jobs {
  register(kind: string, runner: JobRunner): void;
  /** Runs a job under its durable row; resolves or rejects with the runner. */
  run(key: string, kind: string, payload: unknown): Promise<void>;
  /** At start: prune old rows, then run again every row of a known kind. */
  replay(): Promise<void>;
}

export interface JobsDeps {
  invoke: Invoke;
  report: ReportError;
  /** Tells the operator that a job runs without its crash protection. */
  warnUnprotected: (error: unknown) => void;
  clock?: Pick<Clock, 'now'>;
}

export function createJobs({ invoke, report, warnUnprotected, clock = realClock }: JobsDeps): Jobs {
  const runners = new Map<string, JobRunner>();
  const generation = new Map<string, number>();

  async function execute(key: string, runner: JobRunner, payload: unknown): Promise<void> {
    const gen = (generation.get(key) ?? 0) + 1;
    generation.set(key, gen);
    try {
      await runner(payload, key);
    } catch (err) {
      report('scheduler', err);
      throw err;
    } finally {
      // A newer run of the same key owns the row now.
      if (generation.get(key) === gen) {
        generation.delete(key);
        await invoke('db_delete_job', { key }).catch((err) => report('scheduler', err));
      }
    }
  }

  return {
    register(kind, runner) {
      runners.set(kind, runner);
    },

    async run(key, kind, payload) {
      const runner = runners.get(kind);
      if (!runner) throw `no runner registered for job kind ${kind}`;
      const row: JobRow = { key, kind, payload_json: JSON.stringify(payload ?? null), created_ms: clock.now() };
      try {
        await invoke('db_save_job', { row });
      } catch (err) {
        warnUnprotected(err);
      }
      await execute(key, runner, payload);
    },

    async replay() {
      await invoke('db_prune_jobs', { beforeMs: clock.now() - JOB_MAX_AGE_MS }).catch(() => {});
      let rows: JobRow[];
      try {
        rows = await invoke<JobRow[]>('db_list_jobs');
      } catch (err) {
        report('scheduler', err);
        return;
      }
      for (const row of rows) {
        const runner = runners.get(row.kind);
        if (!runner) {
          report('scheduler', `job ${row.key} has a kind this interface does not know (${row.kind}); its row is kept`);
          continue;
        }
        let payload: unknown;
        try {
          payload = JSON.parse(row.payload_json);
        } catch (err) {
          report('scheduler', `job ${row.key} has an unreadable payload (${errorText(err)}); its row is kept`);
          continue;
        }
        await execute(row.key, runner, payload).catch(() => {});
      }
    },
  };
}
