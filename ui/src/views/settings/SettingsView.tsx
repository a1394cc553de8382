import { useEffect, useState } from 'react';
import { FlaskConical, Minus, Plus } from 'lucide-react';
import { useServices } from '../../ui/context';
import { local, LOCAL } from '../../loops/storage';
import { errorText } from '../../bridge/errors';
import { LANGUAGES, isLang, msg, setClock, setLanguage, t, currentLang, type Lang } from '../../i18n';
import type { ServerStatus } from '../../loops/localModel';
import { CommandError, KeyValues, Panel, Pill, RefusalNotice, Result, Segmented, Switch, ViewHeader } from '../../ui/components';
import { useCommand, useStore } from '../../ui/hooks';
import { parseSetting } from '../../ui/format';
import { useRun } from '../../ui/forms';
import { BackupsPanel } from './BackupsPanel';
import { ModelFilesPanel } from './ModelFilesPanel';
import { firstRun } from '../firstRun/firstRun';
import { runningModelName } from '../../loops/modelFiles';
import { HOLD_SETTING_KEY, HOLD_STEPS_SECONDS, LANES, stepHold, type Lane } from '../../sends/holdWindows';

interface MemStatus {
  avail_mb: number;
  used_pct: number;
  cap_pct: number;
  over_cap: boolean;
}

function Display() {
  const s = useServices();
  const consoleOn = useStore(s.consoleMode.subscribe, s.consoleMode.get);
  const [clock, setClockState] = useState(local.getItem(LOCAL.clock) ?? '');
  const zoom = useStore(s.zoom.subscribe, s.zoom.factor);
  const [langError, setLangError] = useState<unknown>(null);
  return (
    <Panel title={t('Language and display')}>
      <div className="form-row">
        <div>
          <div className="label">{t('Language')}</div>
          <div className="hint">{t('Dates and numbers follow the language.')}</div>
        </div>
        <div>
          <select
            className="select"
            value={currentLang()}
            onChange={async (e) => {
              const v = e.target.value;
              if (!isLang(v)) return;
              setLangError(null);
              try {
                await setLanguage(v as Lang);
                local.setItem(LOCAL.lang, v);
              } catch (err) {
                setLangError(err);
              }
            }}
          >
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
          {langError !== null ? <RefusalNotice inline error={langError} /> : null}
        </div>
      </div>
      <div className="form-row">
        <div className="label">{t('Clock')}</div>
        <Segmented
          value={clock}
          onChange={(v) => {
            setClockState(v);
            if (v === '12' || v === '24') local.setItem(LOCAL.clock, v);
            else local.removeItem(LOCAL.clock);
            setClock(v === '12' || v === '24' ? v : null);
          }}
          options={[
            { value: '', label: t('Automatic') },
            { value: '12', label: t('12-hour') },
            { value: '24', label: t('24-hour') },
          ]}
        />
      </div>
      <div className="form-row">
        <div>
          <div className="label">{t('Zoom')}</div>
          <div className="hint">{t('Ctrl and + or − also change it; Ctrl and 0 resets.')}</div>
        </div>
        <div className="row">
          <button className="btn small icon-btn" aria-label={t('Smaller')} onClick={() => s.zoom.handleKey({ key: '-', ctrlKey: true, metaKey: false })}>
            <Minus size={13} />
          </button>
          <span className="num" style={{ width: 48, textAlign: 'center' }}>
            {Math.round(zoom * 100)}%
          </span>
          <button className="btn small icon-btn" aria-label={t('Larger')} onClick={() => s.zoom.handleKey({ key: '+', ctrlKey: true, metaKey: false })}>
            <Plus size={13} />
          </button>
          <button className="btn small ghost" onClick={() => s.zoom.handleKey({ key: '0', ctrlKey: true, metaKey: false })}>
            {t('Reset')}
          </button>
        </div>
      </div>
      <div className="form-row">
        <div>
          <div className="label">{t('Console mode')}</div>
          <div className="hint">{t('Shows tools for checking how Korvane routes and classifies.')}</div>
        </div>
        <div className="row">
          <Switch checked={consoleOn} onChange={(v) => s.setConsoleMode(v)} label={t('Console mode')} />
          {consoleOn ? (
            <button className="btn small" onClick={() => s.nav.go('lab')}>
              <FlaskConical size={13} /> {t('Open Router Lab')}
            </button>
          ) : null}
        </div>
      </div>
    </Panel>
  );
}

function Business() {
  const name = useCommand<string | null>('db_get_setting', { key: 'business_name_v1' });
  const [draft, setDraft] = useState<string | null>(null);
  const action = useRun();
  const value = draft ?? parseSetting<string>(name.value) ?? '';
  return (
    <Panel title={t('Business')}>
      <div className="form-row">
        <div>
          <div className="label">{t('Business name')}</div>
          <div className="hint">{t('Used in drafts and invoices.')}</div>
        </div>
        <div className="stack" style={{ gap: 8 }}>
          {name.error ? <CommandError cmd="db_get_setting" error={name.error} onRetry={name.reload} /> : null}
          <div className="row">
            <input className="input" style={{ flex: 1 }} value={value} onChange={(e) => setDraft(e.target.value)} />
            <button
              className="btn"
              disabled={draft === null}
              onClick={async () => {
                if ((await action.run('db_set_setting', { key: 'business_name_v1', valueJson: JSON.stringify(value.trim()) })).ok) {
                  setDraft(null);
                  name.reload();
                }
              }}
            >
              {t('Save')}
            </button>
          </div>
          {action.shown}
        </div>
      </div>
      <div className="form-row">
        <div>
          <div className="label">{t('First steps')}</div>
        </div>
        <div>
          <button className="btn" data-act="first-run-open" onClick={() => firstRun.show()}>
            {t('Go through the first steps again')}
          </button>
        </div>
      </div>
    </Panel>
  );
}

const LANE_LABELS: Record<Lane, { label: string; hint: string }> = {
  'web-send': { label: msg('Chat replies'), hint: msg('Replies sent in a web chat app') },
  'mail-send': { label: msg('Email replies'), hint: msg('Replies sent from your mailbox') },
  'uia-fill': { label: msg('Form fills'), hint: msg('Fields typed into another program') },
  practice: { label: msg('Practice cards'), hint: msg('Nothing leaves this computer') },
};

function HoldWindows() {
  const s = useServices();
  const [secs, setSecs] = useState(() => s.approvals.holdSeconds());
  const action = useRun();
  const change = async (lane: Lane, dir: 1 | -1) => {
    const next = { ...secs, [lane]: stepHold(secs[lane], dir) };
    if (!(await action.run('db_set_setting', { key: HOLD_SETTING_KEY, valueJson: JSON.stringify(next) })).ok) return;
    s.approvals.setHoldSeconds(next);
    setSecs(next);
  };
  const first = HOLD_STEPS_SECONDS[0];
  const last = HOLD_STEPS_SECONDS[HOLD_STEPS_SECONDS.length - 1];
  return (
    <Panel title={t('Hold before acting')} sub={t('How long an approved action waits, so you can still undo it')}>
      {LANES.map((lane) => (
        <div key={lane} className="form-row">
          <div>
            <div className="label">{t(LANE_LABELS[lane].label)}</div>
            <div className="hint">{t(LANE_LABELS[lane].hint)}</div>
          </div>
          <div className="row">
            <button className="btn small icon-btn" aria-label={t('Shorter')} disabled={secs[lane] <= first} onClick={() => void change(lane, -1)}>
              <Minus size={13} />
            </button>
            <span className="num" style={{ minWidth: 56, textAlign: 'center', fontWeight: 560 }} data-hold-lane={lane}>
              {t('{n} s', { n: secs[lane] })}
            </span>
            <button className="btn small icon-btn" aria-label={t('Longer')} disabled={secs[lane] >= last} onClick={() => void change(lane, 1)}>
              <Plus size={13} />
            </button>
          </div>
        </div>
      ))}
      {action.shown}
    </Panel>
  );
}

function LocalModel() {
  const s = useServices();
  const [status, setStatus] = useState<{ value?: ServerStatus; error?: string }>({});
  const mem = useCommand<MemStatus>('mem_status');
  const action = useRun();
  const load = () => s.localModel.status().then((value) => setStatus({ value }), (err) => setStatus({ error: errorText(err) }));
  useEffect(() => void load(), []); // eslint-disable-line react-hooks/exhaustive-deps
  const st = status.value;
  return (
    <Panel title={t('Local model')} sub={t('The model that runs on this computer')}>
      <div className="grid cols-2">
        <div>
          {status.error ? (
            <CommandError cmd="server_status" error={status.error} onRetry={load} />
          ) : (
            <KeyValues
              items={[
                [t('State'), st ? st.running ? <Pill tone="ok">{t('Running')}</Pill> : <Pill>{t('Not running')}</Pill> : '…'],
                [t('Model'), st?.active_model_id ? runningModelName(st.active_model_id) : null],
              ]}
            />
          )}
          <div className="row" style={{ marginTop: 12 }}>
            <button className="btn small" onClick={async () => { await action.run('start_local_server'); void load(); }}>
              {t('Start')}
            </button>
            <button className="btn small" onClick={async () => { await action.run('stop_local_server'); void load(); }}>
              {t('Stop')}
            </button>
          </div>
        </div>
        <div>
          <Result cmd="mem_status" state={mem} rows={2}>
            {(m) => (
              <KeyValues
                items={[
                  [t('Free memory'), `${m.avail_mb.toLocaleString()} MB`],
                  [t('Memory in use'), `${Math.round(m.used_pct)}%`],
                  [t('Limit'), m.over_cap ? <Pill tone="warn">{t('Over the limit')}</Pill> : `${Math.round(m.cap_pct)}%`],
                ]}
              />
            )}
          </Result>
        </div>
      </div>
      {action.shown ? <div style={{ marginTop: 12 }}>{action.shown}</div> : null}
    </Panel>
  );
}

export function SettingsView() {
  return (
    <div className="view narrow">
      <ViewHeader title={t('Settings')} />
      <div className="stack">
        <Display />
        <Business />
        <HoldWindows />
        <BackupsPanel />
        <ModelFilesPanel />
        <LocalModel />
      </div>
    </div>
  );
}
