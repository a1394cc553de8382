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
 * text outside a placeholder), so no key is better than a wrong one.
 */
export function redactionKey(original: string, redacted: string): KeyRow[] | null {
  const parts = redacted.split(PLACEHOLDER);
  // parts alternate: literal, placeholder, literal, …, literal.
  if (!original.startsWith(parts[0])) return null;
  let pos = parts[0].length;
  const rows = new Map<string, string[]>();
  for (let i = 1; i < parts.length; i += 2) {
    const placeholder = parts[i];
    const next = parts[i + 1];
    let end: number;
    if (i + 2 >= parts.length) {
      // The last placeholder runs up to the text that ends the copy.
      if (!original.endsWith(next) || original.length - next.length <= pos) return null;
      end = original.length - next.length;
    } else {
      // Two placeholders side by side cannot be told apart.
      if (next === '') return null;
      end = original.indexOf(next, pos + 1);
      if (end < 0) return null;
    }
    const value = original.slice(pos, end);
    if (value.trim() === '') return null;
    const seen = rows.get(placeholder) ?? [];
    if (!seen.includes(value)) seen.push(value);
    rows.set(placeholder, seen);
    pos = end + next.length;
  }
  if (pos !== original.length) return null;
  return [...rows].map(([placeholder, originals]) => ({ placeholder, originals }));
}

/** The key as a Markdown document: a heading, a warning and one table row per placeholder. */
export function redactionKeyMarkdown(title: string, warning: string, heads: [string, string], rows: readonly KeyRow[]): string {
  const cell = (s: string) => s.replace(/\|/g, '\\|').replace(/\r?\n/g, ' ');
  const lines = [`# ${title}`, '', warning, '', `| ${heads[0]} | ${heads[1]} |`, '| --- | --- |'];
  for (const r of rows) lines.push(`| ${cell(r.placeholder)} | ${r.originals.map(cell).join(' / ')} |`);
  return lines.join('\n') + '\n';
}
