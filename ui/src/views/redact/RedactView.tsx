import { useState } from 'react';
import { Download, EyeOff, Lock } from 'lucide-react';
import { saveMarkdown } from '../../documents/save';
import { redactionKey, redactionKeyMarkdown } from '../../documents/redactionKey';
import { useServices, type Services } from '../../ui/context';
import { t } from '../../i18n';
import { Notice, Panel, ViewHeader } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { ModelNeeded, useModelInstalled } from '../../ui/ModelNeeded';
import { CHAT_MODEL } from '../../loops/modelDownloads';
import { LocalAnswerPanel, useLocalTask } from '../../ui/localTask';

const noCanary = () => () => {};

/** Saves the redacted copy, then its key: what each placeholder stands for, kept apart from the copy. */
async function saveCopyAndKey(s: Services, original: string, redacted: string): Promise<void> {
  let copy: string;
  try {
    copy = await saveMarkdown(s.invoke, t('Redacted copy'), redacted);
  } catch (err) {
    s.status.failed(err);
    return;
  }
  const rows = redactionKey(original, redacted);
  if (rows === null) {
    s.status.push('warn', t('Saved to {path}', { path: copy }), {
      detail: t('No key was saved: the redaction changed text outside its placeholders, so which original each one stands for is not certain.'),
    });
    return;
  }
  const doc = redactionKeyMarkdown(
    t('Redaction key'),
    t('This key holds the personal data taken out of the redacted copy. Keep it on this computer and do not send it with the copy.'),
    [t('Placeholder'), t('Original')],
    rows,
  );
  try {
    const key = await saveMarkdown(s.invoke, t('Redaction key'), doc);
    s.status.push('info', t('Saved to {path}', { path: copy }), { detail: t('Its key: {path}', { path: key }) });
  } catch (err) {
    s.status.push('warn', t('Saved to {path}', { path: copy }), { detail: t('The key could not be saved.') });
    s.reportShown(err);
  }
}

export function RedactView() {
  const s = useServices();
  const canary = s.canary();
  const canaryState = useStore(canary ? canary.subscribe : noCanary, () => canary?.state() ?? 'waiting');
  const [input, setInput] = useState('');
  // The text the shown copy was made from: the key is read against it, not against later edits.
  const [source, setSource] = useState('');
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
            <button className="btn primary" disabled={redact.busy || locked || noModel || !input.trim()} onClick={() => {
                setSource(input);
                void redact.run('redact_pii', input);
              }}>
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
                onClick={() => void saveCopyAndKey(s, source, redact.out?.raw ?? '')}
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
