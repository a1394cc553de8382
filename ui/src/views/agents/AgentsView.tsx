import { useEffect, useState } from 'react';
import { Bot, Play, Square, Terminal } from 'lucide-react';
import { errorText } from '../../bridge/errors';
import { useServices } from '../../ui/context';
import { plural, t } from '../../i18n';
import { CommandError, KeyValues, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand, useStore } from '../../ui/hooks';
import { ADVICE_COMMANDS, readiness, type ToolAdvice, type ToolStatus } from './readiness';

const yesNo = (v: boolean | null) => (v === null ? <Pill>{t('Unknown')}</Pill> : v ? <Pill tone="ok">{t('Yes')}</Pill> : <Pill tone="warn">{t('No')}</Pill>);

function adviceText(advice: ToolAdvice, st: ToolStatus): string {
  switch (advice) {
    case 'install':
      return t('Claude Code is not installed on this computer. Install it from a terminal (Node.js 18 or newer is needed), sign in, then press Refresh:');
    case 'reinstall':
      return t('Korvane found {path} but cannot start it. Install the Claude Code program from a terminal, sign in, then press Refresh:', { path: st.path ?? '' });
    case 'update':
      return t('This Claude Code ({version}) is too old to run tasks. Version 2 or newer is needed. Update it from a terminal, then press Refresh:', {
        version: st.version ?? t('version unreadable'),
      });
    case 'signin':
      return t('Claude Code is not signed in. Sign in from a terminal, then press Refresh:');
  }
}

function ToolAdviceNote({ advice, st }: { advice: ToolAdvice; st: ToolStatus }) {
  return (
    <div className="stack" style={{ gap: 6, marginTop: 12 }} data-tool-advice={advice}>
      <div className="row" style={{ gap: 6, alignItems: 'flex-start' }}>
        <Terminal size={14} />
        <span>{adviceText(advice, st)}</span>
      </div>
      <pre className="pre mono" data-selectable>
        {ADVICE_COMMANDS[advice].join('\n')}
      </pre>
    </div>
  );
}

export function AgentsView() {
  const s = useServices();
  const status = useCommand<ToolStatus>('provider_claude_status');
  const task = useStore(s.agentTask.subscribe, s.agentTask.get);
  const [prompt, setPrompt] = useState('');
  const [write, setWrite] = useState(task.write);
  const { lines, result, busy } = task;
  const error = task.error === null ? null : errorText(task.error);
  const run = () => s.agentTask.run(prompt, write);
  const failed = result !== null && !result.ok && !result.stopped;
  const reloadStatus = status.reload;
  // A task that failed may have met a signed-out tool: show its state afresh.
  useEffect(() => {
    if (failed) reloadStatus();
  }, [failed, reloadStatus]);

  return (
    <div className="view">
      <ViewHeader title={t('Agents')} sub={t('A coding agent that reads your automations folder and answers questions about it.')} actions={<RefreshButton onClick={status.reload} />} />
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Coding agent')}>
          <Result cmd="provider_claude_status" state={status}>
            {(st) => {
              const r = readiness(st);
              return (
                <>
                  <KeyValues
                    items={[
                      [t('Installed'), yesNo(st.installed)],
                      [t('Signed in'), st.installed ? yesNo(st.signedIn) : null],
                      [t('Ready to run'), yesNo(r.ready)],
                      [t('Version'), st.version],
                      [t('Signed in as'), st.email],
                      [t('Plan'), st.plan],
                      [t('Program'), st.path ? <span className="mono">{st.path}</span> : null],
                    ]}
                  />
                  {r.advice ? <ToolAdviceNote advice={r.advice} st={st} /> : null}
                </>
              );
            }}
          </Result>
        </Panel>
        <Panel
          title={write ? t('Task that may write files') : t('Read-only task')}
          sub={write ? t('The agent may write files in your automations folder. Each write waits for your approval in Approvals.') : t('The agent can read but not change anything.')}
        >
          <div className="stack" style={{ gap: 10 }}>
            <textarea className="textarea" rows={4} placeholder={t('What should the agent look into?')} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
            <label className="row" style={{ gap: 8 }}>
              <input type="checkbox" name="agent-write" checked={write} disabled={busy} onChange={(e) => setWrite(e.target.checked)} />
              {t('Let it write files (you approve each one)')}
            </label>
            <div className="row">
              <button className="btn primary" data-act="run-task" disabled={busy || !prompt.trim()} onClick={() => void run()}>
                <Play size={13} /> {t('Run')}
              </button>
              <button
                className="btn"
                data-act="stop-task"
                disabled={!busy}
                onClick={() => void s.agentTask.stop().catch(() => {})}
              >
                <Square size={12} /> {t('Stop')}
              </button>
            </div>
          </div>
        </Panel>
      </div>
      {error ? (
        <div style={{ marginTop: 16 }}>
          <CommandError cmd={task.write ? 'provider_task_start_write' : 'provider_task_start'} error={error} />
        </div>
      ) : null}
      {lines.length > 0 || result ? (
        <Panel
          title={t('Task output')}
          className=""
          actions={busy ? <Pill tone="accent">{t('Running')}</Pill> : failed ? <Pill tone="warn">{t('Did not succeed')}</Pill> : null}
        >
          <div className="stack" style={{ gap: 8 }} data-task-outcome={result ? (result.ok ? 'ok' : 'failed') : undefined}>
            {lines.map((f, i) => (
              <div key={i} className="row" style={{ alignItems: 'flex-start' }} data-frame={f.kind}>
                <Pill tone={f.kind === 'ask' ? 'accent' : f.kind === 'trouble' ? 'warn' : undefined}>{f.kind}</Pill>
                <pre className="pre" style={{ flex: 1, maxHeight: 200 }}>
                  {f.text}
                </pre>
              </div>
            ))}
            {failed && result?.answer ? <div className="faint">{t('The task did not succeed. What Claude Code said:')}</div> : null}
            {result?.answer ? <pre className="pre" data-task-answer>{result.answer}</pre> : null}
            {result && !result.answer && result.detail ? <pre className="pre" data-task-detail>{result.detail}</pre> : null}
            {result?.permissionDenials ? (
              <div className="faint" data-task-denials={result.permissionDenials}>
                {plural('{n} step was refused', '{n} steps were refused', result.permissionDenials)}
              </div>
            ) : null}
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
