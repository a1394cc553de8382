import { useState } from 'react';
import { Download, EyeOff, Lock } from 'lucide-react';
import { saveMarkdown } from '../../documents/save';
import { useServices } from '../../app/context';
import { t } from '../../i18n';
import { Notice, Panel, ViewHeader } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { ModelNeeded, useModelInstalled } from '../../ui/ModelNeeded';
import { CHAT_MODEL } from '../../loops/modelDownloads';
import { LocalAnswerPanel, useLocalTask } from '../../ui/localTask';

const noCanary = () => () => {};

export function RedactView() {
  const s = useServices();
  const canary = s.canary();
  const canaryState = useStore(canary ? canary.subscribe : noCanary, () => canary?.state() ?? 'waiting');
  const [input, setInput] = useState('');
  const redact = useLocalTask();
  const locked = canaryState === 'failed';
  // Without the model nothing would be taken out: say so instead of offering the button.
  const noModel = useModelInstalled(CHAT_MODEL) === false;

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
      <div style={{ marginBottom: 16 }}>
        <ModelNeeded model={CHAT_MODEL} />
      </div>
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Original')}>
          <textarea className="textarea" rows={14} value={input} onChange={(e) => setInput(e.target.value)} placeholder={t('Paste the text to redact')} />
          <div className="row" style={{ marginTop: 10 }}>
            <button className="btn primary" disabled={redact.busy || locked || noModel || !input.trim()} onClick={() => void redact.run('redact_pii', input)}>
              {locked ? <Lock size={13} /> : <EyeOff size={13} />} {redact.busy ? t('Redacting…') : t('Redact')}
            </button>
            <span className="faint" style={{ fontSize: 'var(--fs-sm)' }}>
              {t('Runs on the local model on this computer')}
            </span>
          </div>
        </Panel>
        <div className="stack">
          <LocalAnswerPanel title={t('Redacted')} waiting={t('The redacted text appears here.')} state={redact} />
          {redact.out ? (
            <div className="row">
              <button
                className="btn small"
                data-save-redacted
                onClick={() =>
                  saveMarkdown(s.invoke, t('Redacted copy'), redact.out?.raw ?? '').then(
                    (path) => s.status.push('info', t('Saved to {path}', { path })),
                    (err) => s.status.failed(err),
                  )
                }
              >
                <Download size={13} /> {t('Save to Downloads')}
              </button>
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
