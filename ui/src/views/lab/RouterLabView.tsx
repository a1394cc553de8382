import { useState } from 'react';
import { Play } from 'lucide-react';
import { useServices } from '../../app/context';
import { errorText } from '../../bridge/errors';
import { t } from '../../i18n';
import { CommandError, Panel, ViewHeader } from '../../ui/components';

const TASKS = [
  'classify', 'redact_pii', 'extract_conversation', 'draft_reply', 'extract_identity_spans', 'classify_identity_term',
  'redact_residue', 'triage_message', 'extract_commitment', 'classify_card', 'classify_document', 'price_extract',
];

interface Out {
  task: string;
  raw: string;
  elapsed_ms: number;
  model: string;
}

export function RouterLabView() {
  const s = useServices();
  const [task, setTask] = useState('classify');
  const [input, setInput] = useState('');
  const [out, setOut] = useState<Out | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setError(null);
    setOut(null);
    try {
      await s.localModel.ensureReady();
      setOut(await s.invoke<Out>('run_smart_regex', { task, input, patient: true }));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="view">
      <ViewHeader title={t('Router Lab')} sub={t('Run one classification task on the local model and see its raw answer.')} />
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Input')}>
          <div className="stack" style={{ gap: 10 }}>
            <select className="select" value={task} onChange={(e) => setTask(e.target.value)}>
              {TASKS.map((x) => (
                <option key={x} value={x}>
                  {x}
                </option>
              ))}
            </select>
            <textarea className="textarea" rows={10} value={input} onChange={(e) => setInput(e.target.value)} />
            <div>
              <button className="btn primary" disabled={busy || !input.trim()} onClick={() => void run()}>
                <Play size={13} /> {t('Run')}
              </button>
            </div>
          </div>
        </Panel>
        <Panel title={t('Answer')} sub={out ? `${out.elapsed_ms} ms · ${out.model}` : undefined}>
          {error ? <CommandError cmd="run_smart_regex" error={error} /> : null}
          {out ? <pre className="pre">{out.raw}</pre> : !error ? <div className="faint">{t('The raw answer appears here.')}</div> : null}
        </Panel>
      </div>
    </div>
  );
}
