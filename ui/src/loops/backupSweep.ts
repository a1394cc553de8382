// The automatic backup: the core decides whether a snapshot is due; the
// interface only asks, 12 seconds after start and then every hour, one at a time.

import type { Invoke } from '../bridge';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from './errorReports';

export const SWEEP_FIRST_MS = 12_000;
export const SWEEP_EVERY_MS = 3_600_000;

export interface BackupSweepOutcome {
  outcome: 'done' | 'fresh' | 'manual' | 'stopped' | 'failed';
  file: string;
  bytes: number;
  modified_ms: number;
  pruned: number;
  offsite: 'ok' | 'failed' | 'none';
  offsite_folder: string;
  offsite_landed_ms: number;
  error: string;
}

export interface BackupSweepDeps {
  invoke: Invoke;
  report: ReportError;
  onDone?: (outcome: BackupSweepOutcome) => void;
  clock?: Clock;
}

export function startBackupSweep({ invoke, report, onDone, clock = realClock }: BackupSweepDeps): () => void {
  let timer: unknown = null;
  let stopped = false;

  async function sweep(): Promise<void> {
    try {
      const out = await invoke<BackupSweepOutcome>('db_backup_sweep');
      if (out?.outcome === 'failed') report('db', out.error);
      else if (out?.outcome === 'done') onDone?.(out);
    } catch (err) {
      report('db', err);
    }
  }

  const schedule = (ms: number) => {
    timer = clock.setTimeout(async () => {
      timer = null;
      await sweep();
      if (!stopped) schedule(SWEEP_EVERY_MS);
    }, ms);
  };
  schedule(SWEEP_FIRST_MS);

  return () => {
    stopped = true;
    if (timer !== null) clock.clearTimeout(timer);
  };
}
