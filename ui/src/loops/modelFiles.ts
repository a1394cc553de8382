// What the Model files panel shows for each local model file: whether it is
// installed, how far a download or an adoption has gone, and why one stopped.
// Pure, so the panel only renders it.

import { msg, t } from '../i18n';

/** One row of check_required_assets. */
export interface AssetPresence {
  id: string;
  display_name: string;
  role: string;
  base: boolean;
  pack: string | null;
  present: boolean;
  on_disk_bytes: number;
  approx_bytes: number;
  part_bytes: number;
  /** The file that works: its name, where it is published, and its place in the models folder. */
  file: string;
  url: string;
  path: string;
}

/** A model file's name for the operator: what it is for, not the catalog's developer note. */
export function modelName(row: Pick<AssetPresence, 'id' | 'display_name'>): string {
  switch (row.id) {
    case 'gemma-4-e2b':
      return t('Gemma 4 E2B, the chat model');
    case 'nomic-embed':
      return t('Nomic Embed v1.5, the search model');
    default:
      return row.display_name.replace(/\s*\([^)]*\)\s*$/, '');
  }
}

/** The model the local server runs, by what it is for: its id (and the server's port) are for support only. */
export function runningModelName(id: string): string {
  return /^gemma-4-e2b/i.test(id) ? modelName({ id: 'gemma-4-e2b', display_name: '' }) : t('The chat model ({file})', { file: id });
}

/** The reply of hardware_fit. */
export interface HardwareFit {
  verdict: 'fits' | 'low-ram' | 'over-budget' | 'low-disk';
  free_ram_mb: number;
  min_ram_mb: number;
  stack_est_mb: number;
  stack_budget_mb: number;
  free_disk_bytes: number;
  disk_known: boolean;
  need_bytes: number;
}

/** One message on the onProgress channel of download_assets. */
export interface DownloadRecord {
  id: string;
  phase: 'progress' | 'done' | 'error';
  downloaded: number;
  total: number;
  path: string | null;
  message: string | null;
}

/** One message on the onProgress channel of adopt_model. */
export interface AdoptRecord {
  phase: 'checking' | 'copying' | 'confirming' | 'refused' | 'done';
  done_bytes: number;
  total_bytes: number;
  verdict: string;
  reason: string;
  family: string;
}

/** One candidate file of model_adoption_probe. */
export interface AdoptionCandidate {
  path: string;
  bytes: number;
  source: string;
  asset_id: string;
  verdict: string;
  family: string;
  reason: string;
  in_place: boolean;
}

/** The reply of model_file_health (the installed chat model file). */
export interface ModelFileHealth {
  verdict: 'ok' | 'unverified' | 'damaged' | 'variant' | 'missing';
  bytes: number;
  expected_bytes: number;
  is_pinned_name: boolean;
  deaths: number;
  memory_stops: number;
  reason: string;
}

/** Why the chat model file is called damaged; null when it is not. */
export function damagedText(h: ModelFileHealth): string | null {
  if (h.verdict !== 'damaged') return null;
  return h.reason === 'wrong-size'
    ? t('Its size is not the size of the pinned file.')
    : t('Its content does not match its pinned fingerprint.');
}

export type FilePhase = 'downloading' | 'checking' | 'copying' | 'confirming' | 'done' | 'failed';

/** What the current (or last) transfer of one file said. */
export interface FileActivity {
  phase: FilePhase;
  done: number;
  total: number;
  /** Why it stopped, in the operator's words or the core's. */
  message: string | null;
}

export type Activities = Readonly<Record<string, FileActivity>>;

export function applyDownloadRecord(acts: Activities, rec: DownloadRecord): Activities {
  const before = acts[rec.id];
  switch (rec.phase) {
    case 'progress':
      return { ...acts, [rec.id]: { phase: 'downloading', done: rec.downloaded, total: rec.total, message: null } };
    case 'done': {
      // The done record carries no byte counts: keep the last ones so the bar ends full.
      const total = before?.total ?? 0;
      return { ...acts, [rec.id]: { phase: 'done', done: total, total, message: null } };
    }
    case 'error':
      return { ...acts, [rec.id]: { phase: 'failed', done: before?.done ?? 0, total: before?.total ?? 0, message: rec.message } };
    default:
      return acts;
  }
}

// The family key the core sends is a piece cut from the chosen file's name
// ("gemma-from" for gemma-from-a-friend.gguf): never shown as the model's name.
const REFUSALS: Record<string, string> = {
  'not-usable': msg('This file is not one of the files this model can use.'),
  'other-variant': msg('This file is another variant of the model, not the one Korvane needs.'),
  'different-size': msg('This file is a build of the right model, but its size is not the one Korvane needs.'),
  'different-content': msg('The content of this file does not match its pinned fingerprint. Nothing was installed.'),
};

export function adoptRefusalText(rec: Pick<AdoptRecord, 'reason'>): string {
  return t(REFUSALS[rec.reason] ?? REFUSALS['not-usable']);
}

export function applyAdoptRecord(acts: Activities, assetId: string, rec: AdoptRecord): Activities {
  switch (rec.phase) {
    case 'checking':
    case 'copying':
    case 'confirming':
      return { ...acts, [assetId]: { phase: rec.phase, done: rec.done_bytes, total: rec.total_bytes, message: null } };
    case 'done':
      return { ...acts, [assetId]: { phase: 'done', done: rec.total_bytes, total: rec.total_bytes, message: null } };
    case 'refused':
      return { ...acts, [assetId]: { phase: 'failed', done: rec.done_bytes, total: rec.total_bytes, message: adoptRefusalText(rec) } };
    default:
      return acts;
  }
}

/** A call that ended with an error after its last record: the file it was on failed. */
export function failActive(acts: Activities, text: string): Activities {
  const next: Record<string, FileActivity> = { ...acts };
  for (const [id, a] of Object.entries(acts)) {
    if (a.phase !== 'done' && a.phase !== 'failed') next[id] = { ...a, phase: 'failed', message: a.message ?? text };
  }
  return next;
}

export interface FileBar {
  /** 0..1; null while the size is unknown. */
  fraction: number | null;
  done: number;
  total: number;
  state: 'installed' | 'damaged' | 'partial' | 'missing' | FilePhase;
}

/**
 * The bar of one file: the running transfer when there is one, else what is on disk.
 * A file the health check calls damaged is never shown as installed.
 */
export function fileBar(row: AssetPresence, act: FileActivity | undefined, damaged = false): FileBar {
  // A download reports a file already in place as done, damaged or not.
  if (act && act.phase !== 'failed' && !(act.phase === 'done' && damaged && row.present)) {
    // A finished file is measured on disk once the presence is read again.
    const total = act.phase === 'done' && row.present ? row.on_disk_bytes : act.total || row.approx_bytes;
    const fraction = act.phase === 'done' ? 1 : total > 0 ? Math.min(1, act.done / total) : null;
    return { fraction, done: act.phase === 'done' ? total : act.done, total, state: act.phase };
  }
  if (row.present) return { fraction: 1, done: row.on_disk_bytes, total: row.on_disk_bytes, state: damaged ? 'damaged' : 'installed' };
  if (row.part_bytes > 0) {
    const total = row.approx_bytes;
    return { fraction: total > 0 ? Math.min(1, row.part_bytes / total) : null, done: row.part_bytes, total, state: act ? 'failed' : 'partial' };
  }
  return { fraction: 0, done: 0, total: row.approx_bytes, state: act ? 'failed' : 'missing' };
}

export const STATE_LABELS: Record<FileBar['state'], string> = {
  installed: msg('Installed'),
  damaged: msg('Damaged'),
  partial: msg('Partly downloaded'),
  missing: msg('Not downloaded'),
  downloading: msg('Downloading'),
  checking: msg('Checking the file'),
  copying: msg('Copying'),
  confirming: msg('Checking the copy'),
  done: msg('Installed'),
  failed: msg('Stopped'),
};

/** Whether the machine can run the local models, in one line. */
export function fitLine(fit: HardwareFit, size: (n: number) => string): { tone: 'ok' | 'warn'; text: string } {
  switch (fit.verdict) {
    case 'low-ram':
      return {
        tone: 'warn',
        text: t('Only {free} MB of memory is free; the local models need at least {min} MB.', { free: fit.free_ram_mb, min: fit.min_ram_mb }),
      };
    case 'over-budget':
      return {
        tone: 'warn',
        text: t('The local models would take {est} MB of memory, more than the {budget} MB allowed.', { est: fit.stack_est_mb, budget: fit.stack_budget_mb }),
      };
    case 'low-disk':
      return {
        tone: 'warn',
        text: t('Not enough free disk space: {need} is needed and {free} is free.', { need: size(fit.need_bytes), free: size(fit.free_disk_bytes) }),
      };
    default:
      return fit.need_bytes > 0
        ? { tone: 'ok', text: t('This computer can run the local models. The download needs {need} of disk space.', { need: size(fit.need_bytes) }) }
        : { tone: 'ok', text: t('This computer can run the local models.') };
  }
}

/** Which file an adoption accepts and what the check compares: said whenever a file is refused. */
export function rightFileText(row: Pick<AssetPresence, 'file' | 'url' | 'approx_bytes'>, size: (n: number) => string): string {
  const bytes = row.approx_bytes.toLocaleString('en-US');
  const which = row.url
    ? t('The file that works is {file}, exactly {size} ({bytes} bytes), published at {url}.', { file: row.file, size: size(row.approx_bytes), bytes, url: row.url })
    : t('The file that works is {file}, exactly {size} ({bytes} bytes).', { file: row.file, size: size(row.approx_bytes), bytes });
  return `${which} ${t('The check compares the file’s type, name and size, then its SHA-256 fingerprint with the one Korvane has pinned.')}`;
}

/** The folder a model file is used from as it is, without choosing it. */
export function modelsFolderOf(path: string): string {
  const i = path.lastIndexOf('/');
  return i > 0 ? path.slice(0, i) : path;
}

/** Files of the probe that may be a missing model as it is, not yet in place. */
export function usableCandidates(found: AdoptionCandidate[], rows: AssetPresence[]): AdoptionCandidate[] {
  const missing = new Set(rows.filter((r) => !r.present).map((r) => r.id));
  return found.filter((c) => c.verdict === 'unchecked' && !c.in_place && missing.has(c.asset_id));
}

/**
 * Copies left in the staging folder for a model that is already in place
 * (an interrupted adoption or an earlier download): the operator may remove them.
 */
export function leftoverCopies(found: AdoptionCandidate[], rows: AssetPresence[]): AdoptionCandidate[] {
  const present = new Set(rows.filter((r) => r.present).map((r) => r.id));
  return found.filter((c) => c.source === 'staging' && !c.in_place && present.has(c.asset_id) && /\.gguf$/i.test(c.path));
}
