// The local model files: what is installed, the download with its progress
// bars, and using a file the operator already has.

import { useState, type ReactNode } from 'react';
import { Download, FileInput, X } from 'lucide-react';
import { useServices } from '../../app/context';
import { newChannel } from '../../bridge';
import { t } from '../../i18n';
import { CommandError, Notice, Panel, Pill, Result } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { bytesLabel } from '../format';
import {
  applyAdoptRecord,
  applyDownloadRecord,
  damagedText,
  failActive,
  fileBar,
  fitLine,
  leftoverCopies,
  STATE_LABELS,
  usableCandidates,
  type Activities,
  type AdoptionCandidate,
  type AdoptRecord,
  type AssetPresence,
  type DownloadRecord,
  type HardwareFit,
  type ModelFileHealth,
} from './modelFiles';

function FileRow({ row, bar, message, children }: { row: AssetPresence; bar: ReturnType<typeof fileBar>; message: string | null; children?: ReactNode }) {
  const pct = bar.fraction === null ? null : Math.round(bar.fraction * 100);
  const finished = bar.state === 'installed' || bar.state === 'done';
  const tone = finished ? 'ok' : bar.state === 'failed' || bar.state === 'damaged' ? 'danger' : undefined;
  return (
    <div className="form-row" data-asset={row.id} data-asset-state={bar.state}>
      <div>
        <div className="label">{row.display_name}</div>
        <div className="hint">{row.role === 'embedding' ? t('Finds related notes and past conversations') : t('Reads, sorts and drafts messages')}</div>
      </div>
      <div className="stack" style={{ gap: 6 }}>
        <div className="row">
          <Pill tone={tone}>{t(STATE_LABELS[bar.state])}</Pill>
          <span className="spacer" />
          <span className="num faint" data-asset-bytes={row.id}>
            {finished ? bytesLabel(bar.total) : t('{done} of {total}', { done: bytesLabel(bar.done), total: bytesLabel(bar.total) })}
            {pct !== null && !finished ? ` · ${pct}%` : ''}
          </span>
        </div>
        <div
          className={`meter ${tone ?? ''}`}
          role="progressbar"
          aria-label={row.display_name}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct ?? undefined}
          data-asset-bar={row.id}
        >
          <div className={pct === null ? 'meter-fill unknown' : 'meter-fill'} style={pct === null ? undefined : { width: `${pct}%` }} />
        </div>
        {message ? (
          <div className="status-line error" data-asset-message={row.id} data-selectable>
            {message}
          </div>
        ) : null}
        {children}
      </div>
    </div>
  );
}

export function ModelFilesPanel() {
  const s = useServices();
  const assets = useCommand<AssetPresence[]>('check_required_assets');
  const fit = useCommand<HardwareFit>('hardware_fit');
  const probe = useCommand<AdoptionCandidate[]>('model_adoption_probe');
  const health = useCommand<ModelFileHealth>('model_file_health');
  const [acts, setActs] = useState<Activities>({});
  const [busy, setBusy] = useState<'download' | 'adopt' | null>(null);
  const action = useRun();

  const reload = () => {
    assets.reload();
    fit.reload();
    probe.reload();
    health.reload();
  };

  // One transfer at a time: its records update the bars, its failure marks the
  // file it was on and shows the core's text.
  const transfer = async <R,>(kind: 'download' | 'adopt', cmd: string, args: Record<string, unknown>, apply: (a: Activities, rec: R) => Activities, start: (a: Activities) => Activities) => {
    setBusy(kind);
    setActs(start);
    const ch = newChannel<R>();
    ch.onmessage = (rec) => setActs((a) => apply(a, rec));
    const done = await action.run(cmd, { ...args, onProgress: ch });
    if (!done.ok) setActs((a) => failActive(a, done.error));
    setBusy(null);
    reload();
  };

  const download = () => transfer<DownloadRecord>('download', 'download_assets', { scope: 'base' }, applyDownloadRecord, () => ({}));

  const adopt = (assetId: string, path: string) =>
    transfer<AdoptRecord>('adopt', 'adopt_model', { path, assetId }, (a, rec) => applyAdoptRecord(a, assetId, rec), (a) => {
      const next = { ...a };
      delete next[assetId];
      return next;
    });

  const chooseAndAdopt = async (row: AssetPresence) => {
    const picked = await action.run<string | null>('pick_model_file', { title: t('Choose the file for {name}', { name: row.display_name }) });
    if (picked.ok && typeof picked.value === 'string' && picked.value) await adopt(row.id, picked.value);
  };

  const [freed, setFreed] = useState<number | null>(null);
  const removeLeftover = async (c: AdoptionCandidate) => {
    const r = await action.run<number>('cleanup_stale_model', { path: c.path, assetId: c.asset_id });
    if (r.ok) setFreed(r.value);
    probe.reload();
  };

  const setAside = async () => {
    await action.run('quarantine_damaged_model');
    reload();
  };

  const rows = assets.value ?? [];
  const damaged = health.value ? damagedText(health.value) : null;
  const missing = rows.filter((r) => r.base && !r.present);
  const candidates = usableCandidates(probe.value ?? [], rows);
  const leftovers = leftoverCopies(probe.value ?? [], rows);
  const fitShown = fit.value ? fitLine(fit.value, bytesLabel) : null;

  return (
    <Panel
      title={t('Model files')}
      sub={t('Downloaded once, then everything runs on this computer')}
      actions={
        busy === 'download' ? (
          <button className="btn small" data-act="cancel-download" onClick={() => void s.invoke('cancel_download').catch(() => {})}>
            <X size={13} /> {t('Cancel download')}
          </button>
        ) : (
          <button className="btn small primary" data-act="download" disabled={busy !== null || !assets.value || missing.length === 0} onClick={() => void download()}>
            <Download size={13} /> {t('Download')}
          </button>
        )
      }
    >
      {fit.error ? <CommandError cmd="hardware_fit" error={fit.error} onRetry={fit.reload} /> : null}
      {fitShown ? (
        fitShown.tone === 'warn' ? (
          <Notice tone="warn" title={t('This computer may struggle')}>
            <span data-fit={fit.value?.verdict}>{fitShown.text}</span>
          </Notice>
        ) : (
          <div className="hint" data-fit={fit.value?.verdict}>
            {fitShown.text}
          </div>
        )
      ) : null}
      <Result cmd="check_required_assets" state={assets} rows={2}>
        {(list) => (
          <div>
            {list.map((row) => {
              const act = acts[row.id];
              return (
                <FileRow
                  key={row.id}
                  row={row}
                  bar={fileBar(row, act, row.role === 'text' && damaged !== null)}
                  message={act?.phase === 'failed' ? act.message : null}
                >
                  {!row.present ? (
                    <div className="row">
                      <button className="btn small ghost" data-act="adopt-pick" disabled={busy !== null} onClick={() => void chooseAndAdopt(row)}>
                        <FileInput size={13} /> {t('Use a file I already have…')}
                      </button>
                    </div>
                  ) : null}
                  {candidates
                    .filter((c) => c.asset_id === row.id)
                    .map((c) => (
                      <div key={c.path} className="row" data-candidate={c.path}>
                        <span className="mono faint" style={{ flex: 1, overflowWrap: 'anywhere' }}>
                          {c.path}
                        </span>
                        <button className="btn small" disabled={busy !== null} onClick={() => void adopt(row.id, c.path)}>
                          {t('Use this file')}
                        </button>
                      </div>
                    ))}
                  {leftovers
                    .filter((c) => c.asset_id === row.id)
                    .map((c) => (
                      <div key={c.path} className="row" data-leftover={c.path}>
                        <span className="faint" style={{ flex: 1, overflowWrap: 'anywhere' }}>
                          {t('A leftover copy takes {size}: {path}', { size: bytesLabel(c.bytes), path: c.path })}
                        </span>
                        <button className="btn small" disabled={busy !== null || action.busy} onClick={() => void removeLeftover(c)}>
                          {t('Remove it')}
                        </button>
                      </div>
                    ))}
                </FileRow>
              );
            })}
          </div>
        )}
      </Result>
      {damaged ? (
        <Notice tone="warn" title={t('The chat model file looks damaged')}>
          <div className="stack" style={{ gap: 8 }} data-health="damaged">
            <span>{t('{reason} Set it aside and download it again, or use a good copy.', { reason: damaged })}</span>
            <div className="row">
              <button className="btn small" data-act="set-aside" disabled={busy !== null} onClick={() => void setAside()}>
                {t('Set it aside')}
              </button>
            </div>
          </div>
        </Notice>
      ) : null}
      {freed !== null ? <div className="hint">{t('{size} freed.', { size: bytesLabel(freed) })}</div> : null}
      {action.shown}
    </Panel>
  );
}
