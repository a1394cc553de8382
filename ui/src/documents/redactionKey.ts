// The key of a redacted copy: which original text each placeholder stands
// for. The redaction keeps every character outside its placeholders, so the
// key is read back by walking the original along the redacted text.

const PLACEHOLDER = /(\[[A-Za-z]+\d*\])/;

export interface KeyRow {
  placeholder: string;
  /** Every original text this placeholder replaced, in order of first use. */
  originals: string[];
}

/**
 * The placeholders of `redacted` with what they replaced in `original`, in
 * order of first use; null when the two cannot be lined up (the model changed
 * text outside a placeholder) or can be lined up in more than one way (in
 * "Tan, Mei Ling, 9123 4567" as "[Person1], [Phone1]" the name may end at
 * either comma), so no key is better than a wrong one.
 */
export function redactionKey(original: string, redacted: string): KeyRow[] | null {
  const parts = redacted.split(PLACEHOLDER);
  // parts alternate: literal, placeholder, literal, …, literal.
  if (!original.startsWith(parts[0])) return null;
  // Ways to line up placeholder i and all after it from position pos: 0, 1 or 2 (two or more).
  const memo = new Map<string, { ways: number; end: number }>();
  const ways = (i: number, pos: number): { ways: number; end: number } => {
    if (i >= parts.length) return { ways: pos === original.length ? 1 : 0, end: -1 };
    const key = `${i}:${pos}`;
    const known = memo.get(key);
    if (known) return known;
    const next = parts[i + 1];
    const last = i + 2 >= parts.length;
    let found = { ways: 0, end: -1 };
    // Two placeholders side by side cannot be told apart.
    if (last || next !== '') {
      const ends = last
        ? original.endsWith(next) && original.length - next.length > pos
          ? [original.length - next.length]
          : []
        : occurrences(original, next, pos + 1);
      for (const end of ends) {
        if (original.slice(pos, end).trim() === '') continue;
        const rest = ways(i + 2, end + next.length);
        if (rest.ways === 0) continue;
        found = { ways: Math.min(2, found.ways + rest.ways), end: found.ways === 0 ? end : found.end };
        if (found.ways > 1) break;
      }
    }
    memo.set(key, found);
    return found;
  };
  const start = ways(1, parts[0].length);
  if (start.ways !== 1) return null;
  const rows = new Map<string, string[]>();
  let pos = parts[0].length;
  for (let i = 1; i < parts.length; i += 2) {
    const end = ways(i, pos).end;
    const value = original.slice(pos, end);
    const seen = rows.get(parts[i]) ?? [];
    if (!seen.includes(value)) seen.push(value);
    rows.set(parts[i], seen);
    pos = end + parts[i + 1].length;
  }
  return [...rows].map(([placeholder, originals]) => ({ placeholder, originals }));
}

/** Every index at or after `from` where `needle` starts. */
function occurrences(text: string, needle: string, from: number): number[] {
  const out: number[] = [];
  for (let at = text.indexOf(needle, from); at >= 0; at = text.indexOf(needle, at + 1)) out.push(at);
  return out;
}

/** The key as a Markdown document: a heading, a warning and one table row per placeholder. */
export function redactionKeyMarkdown(title: string, warning: string, heads: [string, string], rows: readonly KeyRow[]): string {
  const cell = (s: string) => s.replace(/\|/g, '\\|').replace(/\r?\n/g, ' ');
  const lines = [`# ${title}`, '', warning, '', `| ${heads[0]} | ${heads[1]} |`, '| --- | --- |'];
  for (const r of rows) lines.push(`| ${cell(r.placeholder)} | ${r.originals.map(cell).join(' / ')} |`);
  return lines.join('\n') + '\n';
}
