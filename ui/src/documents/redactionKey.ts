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
  if (parts.length === 1) return original === parts[0] ? [] : null;
  // Where each literal after a placeholder starts, lined up as early as it
  // can be and as late as it can be: every lining up lies between the two,
  // so the key is certain only when they are the same.
  const early = earliestStarts(original, parts);
  if (!early) return null;
  const late = latestStarts(original, parts);
  if (!late || late.some((at, j) => at !== early[j])) return null;
  const rows = new Map<string, string[]>();
  let pos = parts[0].length;
  for (let i = 1, j = 0; i < parts.length; i += 2, j++) {
    const value = original.slice(pos, early[j]);
    const seen = rows.get(parts[i]) ?? [];
    if (!seen.includes(value)) seen.push(value);
    rows.set(parts[i], seen);
    pos = early[j] + parts[i + 1].length;
  }
  return [...rows].map(([placeholder, originals]) => ({ placeholder, originals }));
}

const blank = /\s/;

/**
 * The start of each literal after a placeholder, each as early as it can be,
 * every placeholder standing for some text that is not only blanks; null when
 * the copy cannot be lined up with the original.
 */
function earliestStarts(original: string, parts: readonly string[]): number[] | null {
  const starts: number[] = [];
  let pos = parts[0].length;
  for (let i = 1; i < parts.length; i += 2) {
    const next = parts[i + 1];
    // What the placeholder stands for must reach past its first non-blank.
    let q = pos;
    while (q < original.length && blank.test(original[q])) q++;
    let at: number;
    if (i + 2 >= parts.length) {
      // The last placeholder runs up to the text that ends the copy.
      at = original.length - next.length;
      if (!original.endsWith(next) || at <= q) return null;
    } else {
      // Two placeholders side by side cannot be told apart.
      if (next === '') return null;
      at = original.indexOf(next, q + 1);
      if (at < 0) return null;
    }
    starts.push(at);
    pos = at + next.length;
  }
  return starts;
}

/** The same starts, each as late as it can be, walking back from the end. */
function latestStarts(original: string, parts: readonly string[]): number[] | null {
  const n = (parts.length - 1) / 2;
  const starts = new Array<number>(n);
  let at = original.length - parts[parts.length - 1].length;
  starts[n - 1] = at;
  for (let j = n - 2; j >= 0; j--) {
    const literal = parts[2 * j + 2];
    // The placeholder after this literal must take in the last non-blank before the next literal.
    let q = at - 1;
    while (q >= 0 && blank.test(original[q])) q--;
    const latest = q - literal.length;
    if (latest < 0) return null;
    at = original.lastIndexOf(literal, latest);
    if (at < 0) return null;
    starts[j] = at;
  }
  return starts;
}

/** The key as a Markdown document: a heading, a warning and one table row per placeholder. */
export function redactionKeyMarkdown(title: string, warning: string, heads: [string, string], rows: readonly KeyRow[]): string {
  const cell = (s: string) => s.replace(/\|/g, '\\|').replace(/\r?\n/g, ' ');
  const lines = [`# ${title}`, '', warning, '', `| ${heads[0]} | ${heads[1]} |`, '| --- | --- |'];
  for (const r of rows) lines.push(`| ${cell(r.placeholder)} | ${r.originals.map(cell).join(' / ')} |`);
  return lines.join('\n') + '\n';
}
