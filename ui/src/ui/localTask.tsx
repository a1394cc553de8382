// One task on the local model and its raw answer, shared by Router Lab and Redact.

import { useState } from 'react';
import { useServices } from './context';
import { errorText } from '../bridge/errors';
import { runLocalTask } from '../loops/usage';
import { CommandError, Panel } from './components';

export interface LocalTaskAnswer {
  task: string;
  raw: string;
  elapsed_ms: number;
  model: string;
}

/** Runs `task` on `input` once the local model is ready; the answer or the refusal replaces the last one. */
export function useLocalTask() {
  const s = useServices();
  const [out, setOut] = useState<LocalTaskAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (task: string, input: string) => {
    setBusy(true);
    setError(null);
    setOut(null);
    try {
      await s.localModel.ensureReady();
      setOut(await runLocalTask<LocalTaskAnswer>(s.invoke, s.report, task, input));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { run, out, error, busy };
}

/** The answer side: timing and model, the refusal, then the raw answer or `waiting` before the first run. */
export function LocalAnswerPanel({ title, waiting, state }: { title: string; waiting: string; state: ReturnType<typeof useLocalTask> }) {
  const { out, error } = state;
  return (
    <Panel title={title} sub={out ? `${out.elapsed_ms} ms · ${out.model}` : undefined}>
      {error ? <CommandError cmd="run_smart_regex" error={error} /> : null}
      {out ? <pre className="pre">{out.raw}</pre> : !error ? <div className="faint">{waiting}</div> : null}
    </Panel>
  );
}
