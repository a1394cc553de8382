import { useState } from 'react';
import { Play } from 'lucide-react';
import { t } from '../../i18n';
import { Panel, ViewHeader } from '../../ui/components';
import { LocalAnswerPanel, useLocalTask } from '../../ui/localTask';

const TASKS = [
  'classify', 'redact_pii', 'extract_conversation', 'draft_reply', 'extract_identity_spans', 'classify_identity_term',
  'redact_residue', 'triage_message', 'extract_commitment', 'classify_card', 'classify_document', 'price_extract',
];

export function RouterLabView() {
  const [task, setTask] = useState('classify');
  const [input, setInput] = useState('');
  const lab = useLocalTask();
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
              <button className="btn primary" disabled={lab.busy || !input.trim()} onClick={() => void lab.run(task, input)}>
                <Play size={13} /> {t('Run')}
              </button>
            </div>
          </div>
        </Panel>
        <LocalAnswerPanel title={t('Answer')} waiting={t('The raw answer appears here.')} state={lab} />
      </div>
    </div>
  );
}
