// The local model files for the whole interface: which are installed, the one
// download or adoption that runs at a time with its progress, and the last
// failure, kept (with Retry) until the operator acts on it, whichever page
// they are on. A download halted by Stop goes on by itself after Resume.

import type { Channel, Invoke } from '../bridge';
import { errorKind, errorText } from '../bridge/errors';
import {
  applyAdoptRecord,
  applyDownloadRecord,
  failActive,
  type Activities,
  type AdoptRecord,
  type AssetPresence,
  type DownloadRecord,
  type FileActivity,
} from './modelFiles';

/** The catalog ids of the two local models. */
export const CHAT_MODEL = 'gemma-4-e2b';
export const SEARCH_MODEL = 'nomic-embed';

export interface DownloadFailure {
  kind: 'download' | 'adopt';
  /** The scope to fetch again on Retry (for a download); the file it was for (for an adoption). */
  scope: string;
  /** The core's text, kind word included. */
  error: string;
}

export interface ModelFilesState {
  /** The last reading of check_required_assets; null before the first. */
  assets: AssetPresence[] | null;
  assetsError: string | null;
  /** What the current or last transfer said, per file. */
  acts: Activities;
  busy: 'download' | 'adopt' | null;
  /** The scope of the running download. */
  scope: string | null;
  failure: DownloadFailure | null;
}

export interface ModelDownloads {
  state(): ModelFilesState;
  subscribe(fn: () => void): () => void;
  /** Reads which files are installed. */
  refresh(): Promise<void>;
  /** Starts a download of the scope (a catalog id or "base"); shows the running one when busy. */
  download(scope: string): Promise<void>;
  /** Fetches the failed scope again. */
  retry(): Promise<void>;
  cancel(): void;
  adopt(assetId: string, path: string): Promise<void>;
  /** True or false once known; null before the first reading. */
  installed(id: string): boolean | null;
}

export interface ModelDownloadsDeps {
  invoke: Invoke;
  channel: <T>() => Channel<T>;
  /** Registers work to take up again once the core has resumed. */
  onResumed: (fn: () => void) => void;
  report: (err: unknown) => void;
}

/** A failure the panic stop caused: the core kept the partial file and the download goes on after Resume. */
export function haltedByStop(error: string): boolean {
  return /^(download: )?paused \(panic-stop\)/.test(error);
}


export function createModelDownloads({ invoke, channel, onResumed, report }: ModelDownloadsDeps): ModelDownloads {
  let state: ModelFilesState = { assets: null, assetsError: null, acts: {}, busy: null, scope: null, failure: null };
  const subs = new Set<() => void>();
  const set = (next: Partial<ModelFilesState>) => {
    state = { ...state, ...next };
    subs.forEach((fn) => fn());
  };

  async function refresh(): Promise<void> {
    let assets: AssetPresence[];
    try {
      assets = await invoke<AssetPresence[]>('check_required_assets');
    } catch (err) {
      set({ assetsError: errorText(err) });
      return;
    }
    // What is on disk wins over what the last transfer said: a file put in place
    // since (copied in by hand, or by another window) ends its old refusal.
    const acts: Record<string, FileActivity> = { ...state.acts };
    for (const r of assets) if (r.present && acts[r.id]?.phase === 'failed') delete acts[r.id];
    const failure = state.failure && state.busy === null && failureSettled(state.failure, assets) ? null : state.failure;
    set({ assets, assetsError: null, acts, failure });
  }

  async function transfer<R>(kind: 'download' | 'adopt', cmd: string, args: Record<string, unknown>, apply: (a: Activities, rec: R) => Activities, acts: Activities, scope: string | null) {
    set({ busy: kind, scope, acts, failure: null });
    const heard = new Set<string>();
    const ch = channel<R>();
    ch.onmessage = (rec) => {
      const id = (rec as { id?: unknown }).id;
      if (typeof id === 'string') heard.add(id);
      set({ acts: apply(state.acts, rec) });
    };
    try {
      await invoke(cmd, { ...args, onProgress: ch });
    } catch (err) {
      const text = errorText(err);
      // The failure is shown once, for the whole transfer: the files keep only their
      // state (and an adoption's own reason). A file the core never got to is back to
      // what is on disk.
      const next: Record<string, FileActivity> = {};
      for (const [id, a] of Object.entries(failActive(state.acts, text))) {
        if (kind === 'download' && id in acts && !heard.has(id) && a.phase === 'failed') continue;
        next[id] = a.phase === 'failed' && (kind === 'download' || a.message === text) ? { ...a, message: null } : a;
      }
      set({ acts: next, failure: { kind, scope: scope ?? 'base', error: text } });
      if (!haltedByStop(text)) report(err);
    } finally {
      set({ busy: null, scope: null });
      await refresh();
    }
  }

  async function download(scope: string): Promise<void> {
    if (state.busy !== null) return;
    // A file of the scope that is not installed shows as starting at once.
    const start: Record<string, Activities[string]> = {};
    for (const row of state.assets ?? []) {
      if (!row.present && (scope === 'base' ? row.base : row.id === scope || row.pack === scope)) {
        start[row.id] = { phase: 'downloading', done: row.part_bytes, total: row.approx_bytes, message: null };
      }
    }
    await transfer<DownloadRecord>('download', 'download_assets', { scope }, applyDownloadRecord, start, scope);
  }

  onResumed(() => {
    const f = state.failure;
    if (f?.kind === 'download' && haltedByStop(f.error) && state.busy === null) void download(f.scope);
  });

  return {
    state: () => state,
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    refresh,
    download,
    retry: () => (state.failure?.kind === 'download' ? download(state.failure.scope) : Promise.resolve()),
    cancel() {
      invoke('cancel_download').catch((err) => report(err));
    },
    adopt(assetId, path) {
      if (state.busy !== null) return Promise.resolve();
      const acts = { ...state.acts };
      delete acts[assetId];
      return transfer<AdoptRecord>('adopt', 'adopt_model', { path, assetId }, (a, rec) => applyAdoptRecord(a, assetId, rec), acts, assetId);
    },
    installed(id) {
      const row = state.assets?.find((r) => r.id === id);
      return row ? row.present : null;
    },
  };
}

/** Whether every file the failed transfer was for is on disk now. */
function failureSettled(f: DownloadFailure, assets: AssetPresence[]): boolean {
  const rows = assets.filter((r) => (f.scope === 'base' ? r.base : r.id === f.scope || r.pack === f.scope));
  return rows.length > 0 && rows.every((r) => r.present);
}

/** A record's failure text names its kind only sometimes; the refusal reader wants it. */
export function recordFailure(message: string): string {
  return errorKind(message) !== null ? message : `download: ${message}`;
}
