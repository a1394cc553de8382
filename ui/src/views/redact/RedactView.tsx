import { useState } from 'react';
import { EyeOff, Lock } from 'lucide-react';
import { errorText } from '../../bridge/errors';
import { useServices } from '../../app/context';
import { t } from '../../i18n';
import { CommandError, Notice, Panel, ViewHeader } from '../../ui/components';
import { useStore } from '../../ui/hooks';

interface SmartRegexResult {
  task: string;
  raw: string;
  elapsed_ms: number;
  model: string;
}

const noCanary = () => () => {};

export function RedactView() {
  const s = useServices();
  const canary = s.canary();
  const canaryState = useStore(canary ? canary.subscribe : noCanary, () => canary?.state() ?? 'waiting');
  const [input, setInput] = useState('');
  const [out, setOut] = useState<SmartRegexResult | null>(null);
  const [error, setError] = useState<{ cmd: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const locked = canaryState === 'failed';

  async function run() {
    setBusy(true);
    setError(null);
    setOut(null);
    try {
      await s.localModel.ensureReady();
    } catch (err) {
      setError({ cmd: 'run_smart_regex', text: errorText(err) });
      setBusy(false);
      return;
    }
    try {
      setOut(await s.invoke<SmartRegexResult>('run_smart_regex', { task: 'redact_pii', input, patient: true }));
    } catch (err) {
      setError({ cmd: 'run_smart_regex', text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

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
            <button className="btn primary" disabled={busy || locked || !input.trim()} onClick={() => void run()}>
              {locked ? <Lock size={13} /> : <EyeOff size={13} />} {busy ? t('Redacting…') : t('Redact')}
            </button>
            <span className="faint" style={{ fontSize: 'var(--fs-sm)' }}>
              {t('Runs on the local model on this computer')}
            </span>
          </div>
        </Panel>
        <Panel title={t('Redacted')} sub={out ? `${out.elapsed_ms} ms · ${out.model}` : undefined}>
          {error ? <CommandError cmd={error.cmd} error={error.text} /> : null}
          {out ? <pre className="pre">{out.raw}</pre> : !error ? <div className="faint">{t('The redacted text appears here.')}</div> : null}
        </Panel>
      </div>
    </div>
  );
}
