// The notice a page that runs on a local model shows while that model is not
// on this computer: what is missing in plain words, and a button that starts
// its download, or shows the one that runs, or says why the last one stopped.

import { useEffect, useState } from 'react';
import { Download, FileInput, X } from 'lucide-react';
import { useServices } from './context';
import { t } from '../i18n';
import { CHAT_MODEL, SEARCH_MODEL, type ModelFilesState } from '../loops/modelDownloads';
import { fileBar, modelName, modelsFolderOf, rightFileText, type Activities, type AssetPresence } from '../loops/modelFiles';
import { bytesLabel } from './format';
import { RefusalNotice } from './components';
import { useRun } from './forms';
import { useStore } from './hooks';

export type NeededModel = typeof CHAT_MODEL | typeof SEARCH_MODEL;

/**
 * The model files, read afresh when the page opens; `onEnded` runs once a
 * download or adoption ends, when what is on disk has changed.
 */
export function useModelFiles(onEnded: () => void): ModelFilesState {
  const s = useServices();
  const files = useStore(s.modelFiles.subscribe, s.modelFiles.state);
  useEffect(() => {
    void s.modelFiles.refresh();
  }, [s]);
  const [seenBusy, setSeenBusy] = useState(files.busy);
  if (files.busy !== seenBusy) {
    setSeenBusy(files.busy);
    if (files.busy === null) onEnded();
  }
  return files;
}

/** Whether the model's file is installed: null until known (or when it cannot be read). */
export function useModelInstalled(id: NeededModel): boolean | null {
  const s = useServices();
  const files = useStore(s.modelFiles.subscribe, s.modelFiles.state);
  useEffect(() => {
    void s.modelFiles.refresh();
  }, [s]);
  const row = files.assets?.find((r) => r.id === id);
  return row ? row.present : null;
}

export function ModelNeeded({ model }: { model: NeededModel }) {
  const s = useServices();
  const files = useStore(s.modelFiles.subscribe, s.modelFiles.state);
  const installed = useModelInstalled(model);
  const row = files.assets?.find((r) => r.id === model);
  if (!row || installed !== false) return null;

  const act = files.acts[model];
  const downloading = files.busy === 'download' && act?.phase === 'downloading';
  const bar = fileBar(row, act);
  const pct = bar.fraction === null ? null : Math.round(bar.fraction * 100);
  const f = files.failure;
  const failure = f?.kind === 'download' && (f.scope === model || f.scope === 'base') && !downloading ? f : null;
  const size = bytesLabel(row.approx_bytes);
  const chat = model === CHAT_MODEL;

  return (
    <div className="notice warn model-needed" data-model-needed={model} data-model-state={downloading ? 'downloading' : failure ? 'failed' : 'missing'}>
      <Download size={16} />
      <div className="stack" style={{ gap: 8, flex: 1, minWidth: 0 }}>
        <div>
          <div className="notice-title">
            {chat ? t('This needs the local model, which is not on this computer yet.') : t('Searching needs the search model, which is not on this computer yet.')}
          </div>
          <div className="notice-text">{t('It is downloaded once ({size}); then it runs here and nothing you type leaves this computer.', { size })}</div>
        </div>
        {downloading ? (
          <div className="stack" style={{ gap: 4 }}>
            <div className="row">
              <span className="faint">{t('Downloading… {done} of {total}', { done: bytesLabel(bar.done), total: bytesLabel(bar.total) })}</span>
              <span className="spacer" />
              <button className="btn small ghost" data-act="cancel-download" onClick={() => s.modelFiles.cancel()}>
                <X size={13} /> {t('Cancel download')}
              </button>
            </div>
            <div className="meter" role="progressbar" aria-label={modelName(row)} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct ?? undefined}>
              <div className={pct === null ? 'meter-fill unknown' : 'meter-fill'} style={pct === null ? undefined : { width: `${pct}%` }} />
            </div>
          </div>
        ) : failure ? (
          <>
            <RefusalNotice inline cmd="download_assets" error={failure.error} onRetry={files.busy === null ? () => void s.modelFiles.retry() : undefined} />
            {/* Offline, the way on is a file the operator already has: Model files takes it. */}
            <div className="row">
              <button className="btn small ghost" data-act="model-files" onClick={() => s.nav.go('settings', 'model-files')}>
                {t('Model files in Settings')}
              </button>
            </div>
          </>
        ) : (
          <div className="row">
            <button className="btn small primary" data-act="get-model" disabled={files.busy !== null} onClick={() => void s.modelFiles.download(model)}>
              <Download size={13} /> {chat ? t('Download the local model') : t('Download the search model')}
            </button>
            <button className="btn small ghost" data-act="model-files" onClick={() => s.nav.go('settings', 'model-files')}>
              {t('Model files in Settings')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

/** Using a model file that is already on this computer: the file dialog, then the adoption. */
export function useAdoptPick() {
  const s = useServices();
  const pick = useRun();
  // The row of the last adoption, so its refusal can name the file that works.
  const [adoptedId, setAdoptedId] = useState<string | null>(null);
  const choose = async (row: AssetPresence) => {
    setAdoptedId(row.id);
    const picked = await pick.run<string | null>('pick_model_file', { title: t('Choose the file for {name}', { name: modelName(row) }) });
    if (picked.ok && typeof picked.value === 'string' && picked.value) await s.modelFiles.adopt(row.id, picked.value);
  };
  const use = (row: AssetPresence, path: string) => {
    setAdoptedId(row.id);
    void s.modelFiles.adopt(row.id, path);
  };
  return { adoptedId, choose, use, shown: pick.shown };
}

/**
 * What a file's row says after its transfer stopped: the reason it carries,
 * and after a refused adoption, the one file that works (said here only).
 */
export function fileMessage(row: AssetPresence, acts: Activities, adoptedId: string | null): string | null {
  const act = acts[row.id];
  if (act?.phase !== 'failed' || !act.message) return null;
  return adoptedId === row.id ? `${act.message} ${rightFileText(row, bytesLabel)}` : act.message;
}

/**
 * The failure of the last transfer, once, above the files: nothing for an
 * adoption whose file already says why; for an adoption, never a Retry.
 */
export function TransferFailure({ files, adoptedRow }: { files: ModelFilesState; adoptedRow: AssetPresence | null }) {
  const s = useServices();
  const f = files.failure;
  if (!f) return null;
  if (f.kind === 'download') {
    return (
      <div data-download-failure="download">
        <RefusalNotice cmd="download_assets" error={f.error} onRetry={files.busy === null ? () => void s.modelFiles.retry() : undefined} />
      </div>
    );
  }
  if (files.acts[f.scope]?.phase === 'failed' && files.acts[f.scope]?.message) return null;
  return (
    <div data-download-failure="adopt">
      <RefusalNotice cmd="adopt_model" error={f.error} hint={adoptedRow ? rightFileText(adoptedRow, bytesLabel) : undefined} />
    </div>
  );
}

/** The way to a file already on this computer, for a model that is not installed. */
export function AdoptChoice({ row, disabled, onChoose }: { row: AssetPresence; disabled: boolean; onChoose: () => void }) {
  return (
    <div className="stack" style={{ gap: 4 }}>
      <div className="row">
        <button className="btn small ghost" data-act="adopt-pick" disabled={disabled} onClick={onChoose}>
          <FileInput size={13} /> {t('Use a file I already have…')}
        </button>
      </div>
      {row.path ? (
        <span className="hint" data-adopt-hint={row.id}>
          {t('A file named {file} in {folder} is used as it is, without choosing it here.', { file: row.file, folder: modelsFolderOf(row.path) })}
        </span>
      ) : null}
    </div>
  );
}
