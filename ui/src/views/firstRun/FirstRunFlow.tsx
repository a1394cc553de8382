// The first-run steps over the window: the business, this computer and its AI
// files, and what can be brought in from before. Shown once at the first
// start; Skip and Finish both close them for good, Settings opens them again.

import { useEffect, useState } from 'react';
import { Download, Pause, Play } from 'lucide-react';
import { isShell, type Invoke } from '../../bridge';
import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import { haltedByStop } from '../../loops/modelDownloads';
import { fileBar, modelName, STATE_LABELS, type HardwareFit } from '../../loops/modelFiles';
import { CommandError, Loading, Pill, RefusalNotice } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { AdoptChoice, fileMessage, TransferFailure, useAdoptPick, useModelFiles } from '../../ui/ModelNeeded';
import { useCommand, useStore } from '../../ui/hooks';
import { bytesLabel, parseSetting } from '../../ui/format';
import { OlderMemories } from '../memory/OlderMemories';
import {
  BUSINESS_NAME_KEY,
  businessStepWrites,
  COMMON_CURRENCIES,
  CURRENCY_FACT,
  FIRST_RUN_DONE_KEY,
  FLOW_CONSENT_KEY,
  firstRun,
  firstRunPending,
  machineCheck,
  withConsent,
} from './firstRun';
import './firstRun.css';

type Step = 'business' | 'machine' | 'bring';
const STEPS: Step[] = ['business', 'machine', 'bring'];

/** Opens the steps at start when they were never finished or skipped. */
export function useFirstRunAtStart(invoke: Invoke): void {
  useEffect(() => {
    if (!isShell()) return;
    invoke<string | null>('db_get_setting', { key: FIRST_RUN_DONE_KEY })
      .then((value) => firstRunPending({ ok: true, value }))
      .catch(() => firstRunPending({ ok: false }))
      .then((pending) => {
        if (pending) firstRun.show();
      });
  }, [invoke]);
}

export function FirstRunFlow() {
  const open = useStore(firstRun.subscribe, firstRun.open);
  return open ? <FirstRunDialog /> : null;
}

function FirstRunDialog() {
  const s = useServices();
  const [step, setStep] = useState<Step>('business');
  const close = useRun();
  // Skip and Finish both mark the steps done; a refused write keeps them open with its reason.
  const finish = async (): Promise<boolean> => {
    if (!(await close.run('db_set_setting', { key: FIRST_RUN_DONE_KEY, valueJson: 'true' })).ok) return false;
    firstRun.hide();
    return true;
  };
  const index = STEPS.indexOf(step);
  return (
    <div className="first-run-backdrop">
      <div className="first-run" role="dialog" aria-modal="true" aria-labelledby="first-run-title" data-first-run={step}>
        <header className="first-run-head">
          <h1 id="first-run-title">{t('Welcome to Korvane')}</h1>
          <span className="faint">{t('Step {n} of {total}', { n: index + 1, total: STEPS.length })}</span>
        </header>
        <div className="first-run-body">
          {step === 'business' ? <BusinessStep onNext={() => setStep('machine')} /> : null}
          {step === 'machine' ? <MachineStep /> : null}
          {step === 'bring' ? <BringStep /> : null}
        </div>
        {close.shown}
        <footer className="first-run-foot">
          <button className="btn ghost" data-act="first-run-skip" disabled={close.busy} onClick={() => void finish()}>
            {t('Skip for now')}
          </button>
          <span className="spacer" />
          {index > 0 ? (
            <button className="btn" onClick={() => setStep(STEPS[index - 1])}>
              {t('Back')}
            </button>
          ) : null}
          {step === 'machine' ? (
            <button className="btn primary" data-act="first-run-next" onClick={() => setStep('bring')}>
              {t('Next')}
            </button>
          ) : null}
          {step === 'bring' ? (
            <button className="btn primary" data-act="first-run-finish" disabled={close.busy} onClick={() => void finish().then((done) => done && s.nav.go('today'))}>
              {t('Finish')}
            </button>
          ) : null}
        </footer>
      </div>
    </div>
  );
}

function BusinessStep({ onNext }: { onNext: () => void }) {
  const name = useCommand<string | null>('db_get_setting', { key: BUSINESS_NAME_KEY });
  const facts = useCommand<{ key: string; value: string }[]>('db_list_hard_facts');
  const [draftName, setDraftName] = useState<string | null>(null);
  const [draftCurrency, setDraftCurrency] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const r = useRun();
  const nameValue = draftName ?? parseSetting<string>(name.value) ?? '';
  const currencyValue = draftCurrency ?? facts.value?.find((f) => f.key === CURRENCY_FACT)?.value ?? '';

  const next = async () => {
    const plan = businessStepWrites(nameValue, currencyValue);
    if (!plan.ok) {
      setProblem(plan.problem);
      return;
    }
    setProblem(null);
    for (const w of plan.writes) if (!(await r.run(w.cmd, w.args)).ok) return;
    onNext();
  };

  return (
    <section className="stack" style={{ gap: 12 }}>
      <h2>{t('Your business')}</h2>
      <p className="muted">{t('Used in drafts and invoices.')}</p>
      <label className="stack" style={{ gap: 4 }}>
        <span className="label">{t('Business name')}</span>
        <input className="input" name="businessName" value={nameValue} onChange={(e) => setDraftName(e.target.value)} />
      </label>
      <label className="stack" style={{ gap: 4 }}>
        <span className="label">{t('Currency')}</span>
        <input className="input" name="currency" list="first-run-currencies" maxLength={3} value={currencyValue} placeholder="SGD" onChange={(e) => setDraftCurrency(e.target.value)} />
        <datalist id="first-run-currencies">
          {COMMON_CURRENCIES.map((c) => (
            <option key={c} value={c} />
          ))}
        </datalist>
        <span className="hint">{t('The three-letter code, such as SGD, MYR or USD.')}</span>
      </label>
      {problem ? <div className="refusal-inline">{problem}</div> : null}
      {r.shown}
      <div className="row">
        <span className="spacer" />
        <button className="btn primary" data-act="first-run-next" disabled={r.busy} onClick={() => void next()}>
          {t('Next')}
        </button>
      </div>
    </section>
  );
}

function MachineStep() {
  const s = useServices();
  const fit = useCommand<HardwareFit>('hardware_fit');
  // A transfer ended: the disk figures changed.
  const files = useModelFiles(fit.reload);
  const { busy, failure } = files;

  const adopt = useAdoptPick();

  const rows = (files.assets ?? []).filter((r) => r.base);
  const missing = rows.filter((r) => !r.present);
  const started = missing.some((r) => r.part_bytes > 0) || failure?.kind === 'download';
  const paused = failure?.kind === 'download' && /^(download: )?download cancelled/.test(failure.error);
  // A failure said above the button asks for Retry: the button says Retry.
  const failed = failure?.kind === 'download' && !paused && !haltedByStop(failure.error);
  const check = fit.value ? machineCheck(fit.value, files.assets, bytesLabel) : null;

  return (
    <section className="stack" style={{ gap: 12 }}>
      <h2>{t('This computer')}</h2>
      {fit.error ? <CommandError cmd="hardware_fit" error={fit.error} onRetry={fit.reload} /> : null}
      {check ? (
        <div className={`first-run-check ${check.tone}`} data-machine-check={fit.value?.verdict}>
          {check.lines.map((line) => (
            <p key={line}>{line}</p>
          ))}
        </div>
      ) : !fit.error ? (
        <Loading rows={2} />
      ) : null}
      {files.assetsError !== null && !files.assets ? (
        <CommandError cmd="check_required_assets" error={files.assetsError} onRetry={() => void s.modelFiles.refresh()} />
      ) : null}
      {rows.map((row) => {
        const bar = fileBar(row, files.acts[row.id]);
        const pct = bar.fraction === null ? null : Math.round(bar.fraction * 100);
        const finished = bar.state === 'installed' || bar.state === 'done';
        const message = fileMessage(row, files.acts, adopt.adoptedId);
        return (
          <div key={row.id} className="stack" style={{ gap: 4 }} data-first-run-asset={row.id} data-asset-state={bar.state}>
            <div className="row">
              <span className="label">{modelName(row)}</span>
              <span className="spacer" />
              <Pill tone={finished ? 'ok' : undefined}>{t(STATE_LABELS[bar.state])}</Pill>
              <span className="num faint">
                {finished ? bytesLabel(bar.total) : t('{done} of {total}', { done: bytesLabel(bar.done), total: bytesLabel(bar.total) })}
              </span>
            </div>
            <div className="meter" role="progressbar" aria-label={modelName(row)} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
              <div className={pct === null ? 'meter-fill unknown' : 'meter-fill'} style={pct === null ? undefined : { width: `${pct}%` }} />
            </div>
            {message ? (
              <div className="refusal-inline" data-asset-message={row.id}>
                {message}
              </div>
            ) : null}
            {!row.present ? <AdoptChoice row={row} disabled={busy !== null} onChoose={() => void adopt.choose(row)} /> : null}
          </div>
        );
      })}
      {failure?.kind === 'adopt' ? <TransferFailure files={files} adoptedRow={rows.find((r) => r.id === failure.scope) ?? null} /> : null}
      {failed ? <RefusalNotice cmd="download_assets" error={failure.error} /> : null}
      {paused ? <div className="muted">{t('What was already fetched is kept; the next download goes on from there.')}</div> : null}
      {adopt.shown}
      <div className="row">
        {busy === 'download' ? (
          <button className="btn" data-act="first-run-pause" onClick={() => s.modelFiles.cancel()}>
            <Pause size={13} /> {t('Pause')}
          </button>
        ) : missing.length > 0 ? (
          <button className="btn primary" data-act="first-run-download" disabled={busy !== null || !files.assets} onClick={() => void s.modelFiles.download('base')}>
            {started ? <Play size={13} /> : <Download size={13} />} {failed ? t('Retry') : started ? t('Resume') : t('Download')}
          </button>
        ) : files.assets ? (
          <span className="muted" data-first-run-files="ready">
            {t('The AI files are ready.')}
          </span>
        ) : null}
      </div>
    </section>
  );
}

function BringStep() {
  const r = useRun();
  // Bringing notes in from elsewhere is the operator's choice: it is recorded.
  const agreed = async (flow: string) => {
    const prev = await r.run<string | null>('db_get_setting', { key: FLOW_CONSENT_KEY });
    await r.run('db_set_setting', { key: FLOW_CONSENT_KEY, valueJson: withConsent(prev.ok ? prev.value : null, flow, Date.now()) });
  };
  return (
    <section className="stack" style={{ gap: 12 }}>
      <h2>{t('Bring in what you already have')}</h2>
      <p className="muted">{t('Nothing is brought in unless you press its button; the files are only read.')}</p>
      <OlderMemories onAgreed={agreed} />
      {r.shown}
    </section>
  );
}
