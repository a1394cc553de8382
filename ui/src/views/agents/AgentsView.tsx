import { useRef, useState } from 'react';
import { Bot, Play, Square } from 'lucide-react';
import { newChannel } from '../../bridge';
import { errorText } from '../../bridge/errors';
import { useServices } from '../../app/context';
import { t } from '../../i18n';
import { CommandError, KeyValues, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { newId } from '../format';

interface ToolStatus {
  installed: boolean;
  runnable: boolean;
  path: string | null;
  version: string | null;
  email: string | null;
  plan: string | null;
}

interface TaskResult {
  stopped: boolean;
  answer: string | null;
  detail: string | null;
  durationMs: number;
}

interface Frame {
  kind: string;
  [k: string]: unknown;
}

export function AgentsView() {
  const s = useServices();
  const status = useCommand<ToolStatus>('provider_claude_status');
  const [prompt, setPrompt] = useState('');
  const [frames, setFrames] = useState<Frame[]>([]);
  const [result, setResult] = useState<TaskResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const running = useRef<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function run() {
    const taskId = newId('task');
    running.current = taskId;
    setBusy(true);
    setFrames([]);
    setResult(null);
    setError(null);
    const ch = newChannel<Frame>();
    ch.onmessage = (f) => setFrames((all) => [...all, f]);
    try {
      setResult(await s.invoke<TaskResult>('provider_task_start', { taskId, prompt, aim: 'automations', onFrame: ch }));
    } catch (err) {
      setError(errorText(err));
    } finally {
      running.current = null;
      setBusy(false);
    }
  }

  return (
    <div className="view">
      <ViewHeader title={t('Agents')} sub={t('A coding agent that reads your automations folder and answers questions about it.')} actions={<RefreshButton onClick={status.reload} />} />
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Coding agent')}>
          <Result cmd="provider_claude_status" state={status}>
            {(st) => (
              <KeyValues
                items={[
                  [t('Installed'), st.installed ? <Pill tone="ok">{t('Yes')}</Pill> : <Pill tone="warn">{t('No')}</Pill>],
                  [t('Ready to run'), st.runnable ? <Pill tone="ok">{t('Yes')}</Pill> : <Pill tone="warn">{t('No')}</Pill>],
                  [t('Version'), st.version],
                  [t('Signed in as'), st.email],
                  [t('Plan'), st.plan],
                  [t('Program'), st.path ? <span className="mono">{st.path}</span> : null],
                ]}
              />
            )}
          </Result>
        </Panel>
        <Panel title={t('Read-only task')} sub={t('The agent can read but not change anything.')}>
          <div className="stack" style={{ gap: 10 }}>
            <textarea className="textarea" rows={4} placeholder={t('What should the agent look into?')} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
            <div className="row">
              <button className="btn primary" disabled={busy || !prompt.trim()} onClick={() => void run()}>
                <Play size={13} /> {t('Run')}
              </button>
              <button
                className="btn"
                disabled={!busy}
                onClick={() => running.current && s.invoke('provider_task_stop', { taskId: running.current }).catch(() => {})}
              >
                <Square size={12} /> {t('Stop')}
              </button>
            </div>
          </div>
        </Panel>
      </div>
      {error ? (
        <div style={{ marginTop: 16 }}>
          <CommandError cmd="provider_task_start" error={error} />
        </div>
      ) : null}
      {frames.length > 0 || result ? (
        <Panel title={t('Task output')} className="" actions={busy ? <Pill tone="accent">{t('Running')}</Pill> : null}>
          <div className="stack" style={{ gap: 8 }}>
            {frames.map((f, i) => (
              <div key={i} className="row" style={{ alignItems: 'flex-start' }}>
                <Pill>{f.kind}</Pill>
                <pre className="pre" style={{ flex: 1, maxHeight: 200 }}>
                  {typeof f.text === 'string' ? f.text : JSON.stringify(f, null, 2)}
                </pre>
              </div>
            ))}
            {result?.answer ? <pre className="pre">{result.answer}</pre> : null}
          </div>
        </Panel>
      ) : (
        <div style={{ marginTop: 16 }} className="faint row">
          <Bot size={14} /> {t('Output of the task appears here as it runs.')}
        </div>
      )}
    </div>
  );
}
