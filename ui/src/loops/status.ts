// Status lines: short notices the frame shows in its status area.

import { errorText } from '../bridge/errors';
import { readRefusal } from './refusal';

export type Tone = 'info' | 'ok' | 'warn' | 'error';

export interface StatusLine {
  id: number;
  tone: Tone;
  text: string;
  /** A longer explanation, shown on demand. */
  detail?: string;
  /** The core's own text behind the line, for support: in the tooltip only. */
  support?: string;
  /** The line said again in the current language (a line that outlives a language change). */
  words?: () => { text: string; detail?: string };
  ts: number;
}

/** The line as the frame shows it now. */
export function lineWords(line: StatusLine): { text: string; detail?: string } {
  return line.words ? line.words() : { text: line.text, detail: line.detail };
}

export interface StatusOptions {
  detail?: string;
  support?: string;
  /** Removes the line after this long. */
  ttlMs?: number;
  /** Says the line in the language chosen when it shows, rather than once. */
  words?: () => { text: string; detail?: string };
}

export interface StatusLines {
  /** Adds a line; answers its id. */
  push(tone: Tone, text: string, opts?: StatusOptions): number;
  /** A failure in the operator's words, the core's text kept for the tooltip. */
  failed(err: unknown, tone?: Tone): void;
  list(): readonly StatusLine[];
  dismiss(id: number): void;
  subscribe(fn: () => void): () => void;
}

export function createStatusLines(
  now: () => number = Date.now,
  keep = 50,
  later: (fn: () => void, ms: number) => unknown = (fn, ms) => globalThis.setTimeout(fn, ms),
): StatusLines {
  let lines: StatusLine[] = [];
  let nextId = 1;
  const subs = new Set<() => void>();
  const notify = () => subs.forEach((fn) => fn());
  const dismiss = (id: number) => {
    if (!lines.some((l) => l.id === id)) return;
    lines = lines.filter((l) => l.id !== id);
    notify();
  };
  const push = (tone: Tone, text: string, opts: StatusOptions = {}) => {
    const id = nextId++;
    const line: StatusLine = { id, tone, text, ts: now() };
    if (opts.detail) line.detail = opts.detail;
    if (opts.support) line.support = opts.support;
    if (opts.words) line.words = opts.words;
    lines = [line, ...lines].slice(0, keep);
    notify();
    if (opts.ttlMs !== undefined) later(() => dismiss(id), opts.ttlMs);
    return id;
  };
  return {
    push,
    failed(err, tone = 'error') {
      const r = readRefusal(err);
      push(tone, r.sentence, { detail: r.hint ?? undefined, support: errorText(err) });
    },
    list: () => lines,
    dismiss,
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}
