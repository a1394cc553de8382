import { useState } from 'react';
import { EyeOff, Lock } from 'lucide-react';
import { useServices } from '../../app/context';
import { t } from '../../i18n';
import { Notice, Panel, ViewHeader } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { LocalAnswerPanel, useLocalTask } from '../../ui/localTask';

const noCanary = () => () => {};

export function RedactView() {
  const s = useServices();
  const canary = s.canary();
  const canaryState = useStore(canary ? canary.subscribe : noCanary, () => canary?.state() ?? 'waiting');
  const [input, setInput] = useState('');
  const redact = useLocalTask();
  const locked = canaryState === 'failed';

  return (
    <div className="view">
      <ViewHeader title={t('Redact')} sub={t('Remove names, numbers and addresses from a text before it goes anywhere.')} />
      {locked ? (
        <div style={{ marginBottom: 16 }}>
          <Notice tone="error" title={t('Redaction is locked for this session')}>
            {t('The local model ignored its output rules during the start-up check, so redaction stays closed until Korvane restarts.')}
          </Notice>
        </div>
      ) : null}
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Original')}>
          <textarea className="textarea" rows={14} value={input} onChange={(e) => setInput(e.target.value)} placeholder={t('Paste the text to redact')} />
          <div className="row" style={{ marginTop: 10 }}>
            <button className="btn primary" disabled={redact.busy || locked || !input.trim()} onClick={() => void redact.run('redact_pii', input)}>
              {locked ? <Lock size={13} /> : <EyeOff size={13} />} {redact.busy ? t('Redacting…') : t('Redact')}
            </button>
            <span className="faint" style={{ fontSize: 'var(--fs-sm)' }}>
              {t('Runs on the local model on this computer')}
            </span>
          </div>
        </Panel>
        <LocalAnswerPanel title={t('Redacted')} waiting={t('The redacted text appears here.')} state={redact} />
      </div>
    </div>
  );
}
