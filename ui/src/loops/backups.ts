// Bringing a backup back, and the copies a restore leaves behind: what the
// staging report shows beside the live store, how the core's refusals read,
// the one-time notice after a restart, the second copy's last result, and
// the card through which a set-aside copy is removed.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { formatDate, plural, t } from '../i18n';
import type { Admit, CardQueue } from '../queue/queue';
import type { Card } from '../queue/record';
import type { ReportError } from './errorReports';

export const LAST_RESTORE_KEY = 'backup_last_restore_v1';
export const OFFSITE_KEY = 'backup_offsite_v1';
export const DESTINATION_KEY = 'backup_destination_v1';
export const SET_ASIDE_REMOVE = 'set-aside-remove';

export interface BackupFileEntry {
  file: string;
  bytes: number;
  modified_ms: number;
}

export interface BackupCandidate {
  path: string;
  bytes: number;
  modified_ms: number;
  source: string;
}

export interface StagedRestoreReport {
  staged_file: string;
  sha256: string;
  bytes: number;
  snapshot_ms: number;
  source: string;
  schema_version: number;
  customers: number;
  conversations: number;
  cards: number;
  memory: number;
  quotes: number;
  live_customers: number;
  live_conversations: number;
  live_cards: number;
  live_memory: number;
  live_quotes: number;
  live_error: string;
}

export const COUNTED = ['customers', 'conversations', 'cards', 'memory', 'quotes'] as const;
export type Counted = (typeof COUNTED)[number];

export interface CountRow {
  what: Counted;
  backup: number;
  /** null when the live store could not be read. */
  live: number | null;
}

/** The five counts of the backup beside the live store's, in the report's order. */
export function countRows(r: StagedRestoreReport): CountRow[] {
  const unreadable = r.live_error !== '';
  return COUNTED.map((what) => ({ what, backup: r[what], live: unreadable ? null : r[`live_${what}`] }));
}

/**
 * The refusals of staging the operator can act on: another restore is already
 * armed (withdraw it first), or the backup is from a newer version.
 */
export type StageRefusal = 'armed' | 'newer' | 'other';

export function stageRefusal(err: unknown): StageRefusal {
  const text = errorText(err);
  if (text.includes('already waiting to be put back')) return 'armed';
  if (/^(restore: )?newer-schema/.test(text)) return 'newer';
  return 'other';
}

/** A settings value that holds a JSON object; null for anything else. */
function settingObject(valueJson: string | null | undefined): Record<string, unknown> | null {
  if (typeof valueJson !== 'string') return null;
  try {
    const v: unknown = JSON.parse(valueJson);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export interface RestoreNotice {
  kind: string;
  text: string;
  at_ms: number;
  seen: boolean;
  snapshot_ms: number;
  set_aside_ms: number;
  /** Held sends that came with the backup and were dropped rather than sent. */
  sends_dropped: number;
}

/** The stored notice of the last restore when it has not been shown yet. */
export function unseenNotice(valueJson: string | null | undefined): RestoreNotice | null {
  const n = readNotice(valueJson);
  return n && !n.seen ? n : null;
}

/** The stored notice of the last restore, shown or not. */
export function readNotice(valueJson: string | null | undefined): RestoreNotice | null {
  const o = settingObject(valueJson);
  if (!o) return null;
  if (typeof o.seen !== 'boolean' || typeof o.kind !== 'string' || typeof o.text !== 'string') return null;
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return {
    kind: o.kind,
    text: o.text,
    at_ms: num(o.at_ms),
    seen: o.seen,
    snapshot_ms: num(o.snapshot_ms),
    set_aside_ms: num(o.set_aside_ms),
    sends_dropped: num(o.sends_dropped),
  };
}

export type NoticeTexts = (n: RestoreNotice) => { tone: 'ok' | 'warn'; text: string };

/** The outcome of the restore this start applied, in the operator's language. */
export function restoreNoticeText(n: RestoreNotice): { tone: 'ok' | 'warn'; text: string } {
  const day = (ms: number) => formatDate(ms, { dateStyle: 'long', timeZone: 'UTC' });
  switch (n.kind) {
    case 'restore_completed': {
      const text = t('Restored from your backup made {date}. What was here before is kept in the backups folder. Nothing was thrown away.', { date: day(n.snapshot_ms) });
      if (n.sends_dropped <= 0) return { tone: 'ok', text };
      // A send in flight never comes back with a backup: said, so the operator can start it again.
      const dropped = plural('An approved send from the backup was not sent.', '{n} approved sends from the backup were not sent.', n.sends_dropped);
      return { tone: 'warn', text: `${text} ${dropped}` };
    }
    case 'restore_refused':
      return { tone: 'warn', text: t('That restore didn’t happen. Nothing was changed. Your data is exactly as it was.') };
    case 'restore_rolled_back':
      return { tone: 'warn', text: t('That restore didn’t happen. What was here before was put back. Nothing was lost.') };
    case 'restore_put_back_older':
      return {
        tone: 'warn',
        text: t('That restore didn’t happen. Korvane put back the copy of your data it saved on {date}. Have a look and check it holds what you expect.', { date: day(n.set_aside_ms) }),
      };
    default:
      return { tone: 'warn', text: n.text };
  }
}


/**
 * Shows the last restore's outcome once: the notice is written back as seen
 * before it shows, so a failed write shows it again next time rather than losing it.
 */
export async function showRestoreNoticeOnce(
  invoke: Invoke,
  show: (tone: 'ok' | 'warn', text: string, again: () => string) => void,
  texts: NoticeTexts,
): Promise<RestoreNotice | null> {
  const n = unseenNotice(await invoke<string | null>('db_get_setting', { key: LAST_RESTORE_KEY }));
  if (!n) return null;
  const seen = { ...n, seen: true };
  await invoke('db_set_setting', { key: LAST_RESTORE_KEY, valueJson: JSON.stringify(seen) });
  const { tone, text } = texts(n);
  // Said again in whatever language is chosen while the line shows.
  show(tone, text, () => texts(n).text);
  return n;
}

export interface OffsiteStatus {
  folder: string;
  ok: boolean;
  file: string;
  landed_ms: number;
  attempt_ms: number;
  error: string;
  error_kind: string;
  same_disk: boolean;
}

/** The second copy's last result, or null when none was recorded or it cannot be read. */
export function readOffsite(valueJson: string | null | undefined): OffsiteStatus | null {
  const o = settingObject(valueJson);
  if (!o) return null;
  const s = (x: unknown) => (typeof x === 'string' ? x : '');
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return {
    folder: s(o.folder),
    ok: o.ok === true,
    file: s(o.file),
    landed_ms: n(o.landed_ms),
    attempt_ms: n(o.attempt_ms),
    error: s(o.error),
    error_kind: s(o.error_kind),
    same_disk: o.same_disk === true,
  };
}

/** The chosen folder as the setting keeps it: trimmed; an empty text clears it. */
export function destinationValue(folder: string): string {
  return JSON.stringify(folder.trim());
}

export interface SetAsideCardTexts {
  title: string;
  subtitle: string;
  body: string[];
  stakes: string[];
}

/** Removing a set-aside copy deletes the operator's data as it was before a restore: it goes through a card. */
export function proposeSetAsideRemoval(admit: Admit, entry: BackupFileEntry, texts: SetAsideCardTexts) {
  return admit({
    kind: 'decision',
    title: texts.title,
    subtitle: texts.subtitle,
    body: texts.body,
    source: { kind: 'manual', ref: `setaside-${entry.file}` },
    hash: `set-aside-remove:${entry.file}`,
    handler: SET_ASIDE_REMOVE,
    handlerPayload: { file: entry.file },
    stakes: texts.stakes,
    stakesTone: 'attention',
  });
}

export function setAsideFileOf(card: Card): string | null {
  const p = card.handlerPayload;
  if (!p || typeof p !== 'object' || Array.isArray(p)) return null;
  const file = (p as Record<string, unknown>).file;
  return typeof file === 'string' && file ? file : null;
}

/** Approving the card removes the copy; the core checks the name again. */
export function registerSetAsideRemoval(deps: {
  queue: Pick<CardQueue, 'registerHandler'>;
  invoke: Invoke;
  report: ReportError;
  onRemoved?: (file: string) => void;
  /** The operator's line when the copy could not be removed. */
  failed?: (file: string, error: string) => void;
}): void {
  deps.queue.registerHandler(SET_ASIDE_REMOVE, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const file = setAsideFileOf(card);
      if (!file) {
        deps.report('db', `set-aside card ${card.id} names no file; nothing was removed`);
        return;
      }
      try {
        await deps.invoke('db_remove_set_aside', { file });
        deps.onRemoved?.(file);
      } catch (err) {
        deps.report('db', err);
        deps.failed?.(file, errorText(err));
      }
    },
  });
}
