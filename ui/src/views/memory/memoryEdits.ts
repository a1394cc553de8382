// What the Memory page sends to the core: pure builders, kept apart from the view so they can be tested.
import { t } from '../../i18n';

/** What an edit keeps of the entry it changes. */
export interface EditedFact {
  id: string;
  kind: string;
  topic_tags?: string | null;
  importance: number;
  created_ms: number;
}

/**
 * A fact saved by the operator: tier "user_saved", kept without a vector
 * when embedding failed. An edit keeps the entry's id, kind, topic tags,
 * importance and creation time; only its text (and vector) change.
 */
export function factToSave(content: string, embedding: number[] | null, now: number, edited?: EditedFact) {
  return {
    id: edited?.id ?? `mem-${now}-${Math.floor(Math.random() * 1e6)}`,
    content,
    kind: edited?.kind ?? 'fact',
    ...(edited?.topic_tags != null ? { topic_tags: edited.topic_tags } : {}),
    source: 'user_saved',
    ts: edited?.created_ms ?? now,
    ...(edited ? { importance: edited.importance } : {}),
    ...(embedding && embedding.length > 0 ? { embedding } : {}),
  };
}

/** The memory list grows by this many entries at a time. */
export const FACTS_PAGE = 200;

/** More entries may exist when a list came back full. */
export const mayHaveMore = (shown: number, limit: number) => shown >= limit;

export type EmbeddingNote = 'missing' | 'down' | 'reading' | 'ready' | 'installed' | null;

/**
 * What the Memory page says about the embedding model: not installed, not
 * answering, reading saved entries now, or ready; null while nothing is known.
 */
export function embeddingNote(modelPresent: boolean | null, server: 'unknown' | 'ready' | 'down', sweeping: boolean): EmbeddingNote {
  if (modelPresent === false) return 'missing';
  if (server === 'down') return 'down';
  if (sweeping) return 'reading';
  if (server === 'ready') return 'ready';
  return modelPresent ? 'installed' : null;
}

/** Key and value trimmed; nothing to set when either is empty. */
export function hardFactToSet(key: string, value: string) {
  const k = key.trim();
  const v = value.trim();
  if (!k || !v) return null;
  return { key: k, value: v, source: 'user_command' };
}

export function playbookToSave(theme: string, answer: string, now: number) {
  return { theme, answer, ts: now };
}

/** Where a remembered fact came from, in words; null when there is nothing worth saying. */
export function factOrigin(source: string): string | null {
  switch (source) {
    case 'user_saved':
    case 'user_command':
      return t('Saved by you');
    case 'episode':
      return t('Learned from a card you approved');
    case 'imported':
      return t('Brought in from older memories');
    default:
      return null;
  }
}
