// The local model files: what is installed, the download with its progress
// bars, and using a file the operator already has.

import { useState, type ReactNode } from 'react';
import { Download, X } from 'lucide-react';
import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import { CommandError, Loading, Notice, Panel, Pill } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { AdoptChoice, fileMessage, TransferFailure, useAdoptPick, useModelFiles } from '../../ui/ModelNeeded';
import { useAnchor, useCommand } from '../../ui/hooks';
import { bytesLabel } from '../../ui/format';
import {
  modelName,
  damagedText,
  fileBar,
  fitLine,
  leftoverCopies,
  STATE_LABELS,
  usableCandidates,
  type AdoptionCandidate,
  type AssetPresence,
  type HardwareFit,
  type ModelFileHealth,
} from '../../loops/modelFiles';

function FileRow({ row, bar, message, children }: { row: AssetPresence; bar: ReturnType<typeof fileBar>; message: string | null; children?: ReactNode }) {
  const pct = bar.fraction === null ? null : Math.round(bar.fraction * 100);
  const finished = bar.state === 'installed' || bar.state === 'done';
  const tone = finished ? 'ok' : bar.state === 'failed' || bar.state === 'damaged' ? 'danger' : undefined;
  return (
    <div className="form-row" data-asset={row.id} data-asset-state={bar.state}>
      <div>
        <div className="label">{modelName(row)}</div>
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
          aria-label={modelName(row)}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct ?? undefined}
          data-asset-bar={row.id}
        >
          <div className={pct === null ? 'meter-fill unknown' : 'meter-fill'} style={pct === null ? undefined : { width: `${pct}%` }} />
        </div>
        {message ? (
          <div className="refusal-inline" data-asset-message={row.id}>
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
  const fit = useCommand<HardwareFit>('hardware_fit');
  const probe = useCommand<AdoptionCandidate[]>('model_adoption_probe');
  const health = useCommand<ModelFileHealth>('model_file_health');
  const action = useRun();
  // What is on disk changed when a transfer ended: read the checks again.
  const files = useModelFiles(() => {
    fit.reload();
    probe.reload();
    health.reload();
  });
  const { acts, busy } = files;
  const anchor = useAnchor<HTMLDivElement>('model-files');

  const adopt = useAdoptPick();

  const [freed, setFreed] = useState<number | null>(null);
  const removeLeftover = async (c: AdoptionCandidate) => {
    const r = await action.run<number>('cleanup_stale_model', { path: c.path, assetId: c.asset_id });
    if (r.ok) setFreed(r.value);
    probe.reload();
  };

  const setAside = async () => {
    await action.run('quarantine_damaged_model');
    void s.modelFiles.refresh();
    health.reload();
  };

  const rows = files.assets ?? [];
  const adoptedRow = rows.find((r) => r.id === adopt.adoptedId) ?? null;
  const damaged = health.value ? damagedText(health.value) : null;
  const missing = rows.filter((r) => r.base && !r.present);
  const candidates = usableCandidates(probe.value ?? [], rows);
  const leftovers = leftoverCopies(probe.value ?? [], rows);
  const fitShown = fit.value ? fitLine(fit.value, bytesLabel) : null;

  return (
    <div ref={anchor} data-anchor="model-files">
    <Panel
      title={t('Model files')}
      sub={t('Downloaded once, then everything runs on this computer')}
      actions={
        busy === 'download' ? (
          <button className="btn small" data-act="cancel-download" onClick={() => s.modelFiles.cancel()}>
            <X size={13} /> {t('Cancel download')}
          </button>
        ) : (
          <button className="btn small primary" data-act="download" disabled={busy !== null || !files.assets || missing.length === 0} onClick={() => void s.modelFiles.download('base')}>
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
      <TransferFailure files={files} adoptedRow={adoptedRow} />
      {adopt.shown}
      {files.assetsError !== null && !files.assets ? (
        <CommandError cmd="check_required_assets" error={files.assetsError} onRetry={() => void s.modelFiles.refresh()} />
      ) : !files.assets ? (
        <Loading rows={2} />
      ) : (
        <div>
          {rows.map((row) => {
            const act = acts[row.id];
            return (
              <FileRow
                key={row.id}
                row={row}
                bar={fileBar(row, act, row.role === 'text' && damaged !== null)}
                message={fileMessage(row, acts, adopt.adoptedId)}
              >
                {!row.present ? <AdoptChoice row={row} disabled={busy !== null} onChoose={() => void adopt.choose(row)} /> : null}
                {candidates
                  .filter((c) => c.asset_id === row.id)
                  .map((c) => (
                    <div key={c.path} className="row" data-candidate={c.path}>
                      <span className="mono faint" style={{ flex: 1, overflowWrap: 'anywhere' }}>
                        {c.path}
                      </span>
                      <button
                        className="btn small"
                        disabled={busy !== null}
                        onClick={() => adopt.use(row, c.path)}
                      >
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
    </div>
  );
}
