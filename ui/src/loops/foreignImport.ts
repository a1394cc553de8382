// Other assistants' memory notes, brought in on request as a durable job: an
// import cut short by a crash runs again at the next start, and since a note's
// id follows its file and position, running it again saves no note twice. The
// new facts then get their search vectors from the re-embedding sweep.

import type { Invoke } from '../bridge';
import { realClock, type Clock } from '../queue/clock';
import type { Jobs } from './jobs';

export const FOREIGN_IMPORT_JOB_KIND = 'foreign-memory-import';

/** One job row per source: a second run of the same source takes its row over. */
export const foreignImportKey = (source: string) => `${FOREIGN_IMPORT_JOB_KIND}:${source}`;

export interface ForeignFile {
  name: string;
  bytes: number;
  text: string | null;
  refusal: string | null;
}

export interface ForeignReport {
  /** Notes saved as long-term facts. */
  saved: number;
  /** Files refused by the core or without a note. */
  left: number;
}

// A list item at the left margin: "- ", "* ", "+ " or "1. " / "1) ".
const ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:\s|$)/;

/**
 * The notes of another assistant's memory file, each as written (line breaks
 * and Markdown kept): paragraphs separated by blank lines, and each list item
 * at the left margin with the indented lines under it; lines before a block's
 * first item (a heading, an introduction) are a note of their own. Trimmed,
 * empty ones dropped.
 */
export function notesFromText(text: string): string[] {
  const notes: string[] = [];
  for (const block of text.split(/\r?\n\s*\r?\n/)) {
    let note: string[] = [];
    const flush = () => {
      const n = note.join('\n').trim();
      if (n) notes.push(n);
      note = [];
    };
    for (const line of block.split(/\r?\n/)) {
      if (ITEM.test(line)) flush();
      note.push(line.replace(/\s+$/, ''));
    }
    flush();
  }
  return notes;
}

/** A note brought in from another assistant: its id follows the file and position, so a second run replaces it. */
export function foreignNoteToSave(source: string, file: string, index: number, content: string, now: number) {
  return { id: `foreign:${source}:${file}:${index}`, content, kind: 'fact', topic_tags: `${source}/${file}`, source: 'imported', ts: now };
}

export interface ForeignImportDeps {
  invoke: Invoke;
  jobs: Pick<Jobs, 'register' | 'run'>;
  /** The re-embedding sweep that gives imported notes their vectors; it reports its own failures. */
  sweep: () => Promise<void>;
  clock?: Pick<Clock, 'now'>;
}

export function createForeignImport({ invoke, jobs, sweep, clock = realClock }: ForeignImportDeps) {
  // A page runs the import through its own call, which shows a refusal where it was asked for.
  const waiting = new Map<string, { call: Invoke; out: ForeignReport | null }>();

  /** Reads the source's files and saves each note; a note that cannot be saved leaves the others to be saved. */
  async function importSource(call: Invoke, source: string): Promise<ForeignReport> {
    const files = await call<ForeignFile[]>('foreign_memory_read', { source });
    let saved = 0;
    let left = 0;
    for (const f of files) {
      const notes = f.text === null ? [] : notesFromText(f.text);
      if (notes.length === 0) left++;
      for (const [i, note] of notes.entries()) {
        try {
          await call('db_save_long_term_fact', { fact: foreignNoteToSave(source, f.name, i, note, clock.now()) });
          saved++;
        } catch {
          // The caller's call shows the refusal; the note is simply not counted.
        }
      }
    }
    return { saved, left };
  }

  jobs.register(FOREIGN_IMPORT_JOB_KIND, async (payload, key) => {
    const source = (payload as { source?: unknown } | null)?.source;
    if (typeof source !== 'string' || source === '') throw `job ${key} names no assistant to bring notes in from`;
    const w = waiting.get(key);
    const out = await importSource(w?.call ?? invoke, source);
    if (w) w.out = out;
    await sweep();
  });

  return {
    /** Brings in one assistant's notes under the source's job row; what this run saved and left out. */
    async run(source: string, call: Invoke = invoke): Promise<ForeignReport> {
      const key = foreignImportKey(source);
      const w = { call, out: null as ForeignReport | null };
      waiting.set(key, w);
      try {
        await jobs.run(key, FOREIGN_IMPORT_JOB_KIND, { source });
      } finally {
        if (waiting.get(key) === w) waiting.delete(key);
      }
      if (!w.out) throw 'import: the import ended without a report';
      return w.out;
    },
  };
}

export type ForeignImport = ReturnType<typeof createForeignImport>;
