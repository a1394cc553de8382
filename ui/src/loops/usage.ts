// The model usage log: one row for every request the interface makes to a
// model, so the usage report adds up to what ran. A row that cannot be written
// is filed as an error report, except for embeddings, which run in bulk.

import type { Invoke } from '../bridge';
import { codePointLength } from '../cut';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from './errorReports';

export interface UsageEntry {
  ts: number;
  lane: 'local' | 'cloud' | 'embed';
  purpose: string;
  provider: string | null;
  model_id: string | null;
  prompt_chars: number;
  completion_chars: number;
  prompt_tokens: number | null;
  completion_tokens: number | null;
  took_ms: number | null;
}

/** Purposes of the rows, as the usage report groups them. */
export const USAGE_PURPOSE = {
  chat: 'chat',
  cloud: 'cloud ask',
  task: (task: string) => `bullet ${task}`,
  embed: (task: string) => `embed ${task}`,
} as const;

/** Writes one row; waits for nothing, and never fails its caller. */
export function logUsage(invoke: Invoke, report: ReportError | undefined, entry: UsageEntry): void {
  invoke('db_log_usage', { entry }).catch((err) => {
    if (entry.lane !== 'embed') report?.('usage', err);
  });
}

/** The answer of one classification task on the local model. */
export interface LocalTaskAnswer {
  task: string;
  raw: string;
  elapsed_ms?: number;
  model?: string;
}

/** Runs one classification task on the local model and writes its usage row once it answered. */
export async function runLocalTask<T extends LocalTaskAnswer = LocalTaskAnswer>(
  invoke: Invoke,
  report: ReportError | undefined,
  task: string,
  input: string,
  opts: { patient?: boolean; clock?: Pick<Clock, 'now'> } = {},
): Promise<T> {
  const clock = opts.clock ?? realClock;
  const started = clock.now();
  const answer = await invoke<T>('run_smart_regex', { task, input, patient: opts.patient ?? true });
  logUsage(invoke, report, {
    ts: started,
    lane: 'local',
    purpose: USAGE_PURPOSE.task(task),
    provider: null,
    model_id: typeof answer?.model === 'string' && answer.model !== '' ? answer.model : null,
    prompt_chars: codePointLength(input),
    completion_chars: codePointLength(typeof answer?.raw === 'string' ? answer.raw : ''),
    prompt_tokens: null,
    completion_tokens: null,
    took_ms: clock.now() - started,
  });
  return answer;
}
