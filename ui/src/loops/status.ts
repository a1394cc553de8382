// Status lines: short notices the frame shows in its status area.

export type Tone = 'info' | 'ok' | 'warn' | 'error';

export interface StatusLine {
  id: number;
  tone: Tone;
  text: string;
  ts: number;
}

export interface StatusLines {
  push(tone: Tone, text: string): void;
  list(): readonly StatusLine[];
  dismiss(id: number): void;
  subscribe(fn: () => void): () => void;
}

export function createStatusLines(now: () => number = Date.now, keep = 50): StatusLines {
  let lines: StatusLine[] = [];
  let nextId = 1;
  const subs = new Set<() => void>();
  const notify = () => subs.forEach((fn) => fn());
  return {
    push(tone, text) {
      lines = [{ id: nextId++, tone, text, ts: now() }, ...lines].slice(0, keep);
      notify();
    },
    list: () => lines,
    dismiss(id) {
      lines = lines.filter((l) => l.id !== id);
      notify();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}
