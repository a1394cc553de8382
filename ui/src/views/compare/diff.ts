// Line and word comparison of two documents (longest common subsequence),
// and the list of changes the page steps through.

export type DiffLine = { op: 'same' | 'add' | 'del'; text: string };

// The part that differs, after the lines both documents share at the start
// and the end are set aside, may hold at most this many lines per side: the
// table of the comparison grows with the product of the two.
export const MAX_DIFF_LINES = 4000;
// Word comparison of one changed line; longer lines show as replaced whole.
const MAX_DIFF_WORDS = 2000;

export class TooLongToCompare extends Error {}

function lcsDiff(x: string[], y: string[]): DiffLine[] {
  const n = x.length;
  const m = y.length;
  const lcs: Uint32Array[] = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) lcs[i][j] = x[i] === y[j] ? lcs[i + 1][j + 1] + 1 : Math.max(lcs[i + 1][j], lcs[i][j + 1]);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) {
      out.push({ op: 'same', text: x[i] });
      i++;
      j++;
    } else if (lcs[i + 1][j] >= lcs[i][j + 1]) out.push({ op: 'del', text: x[i++] });
    else out.push({ op: 'add', text: y[j++] });
  }
  while (i < n) out.push({ op: 'del', text: x[i++] });
  while (j < m) out.push({ op: 'add', text: y[j++] });
  return out;
}

/** Compares two lists of lines; throws TooLongToCompare past the bound. */
export function diffLineLists(x: string[], y: string[]): DiffLine[] {
  let head = 0;
  while (head < x.length && head < y.length && x[head] === y[head]) head++;
  let tail = 0;
  while (tail < x.length - head && tail < y.length - head && x[x.length - 1 - tail] === y[y.length - 1 - tail]) tail++;
  const midX = x.slice(head, x.length - tail);
  const midY = y.slice(head, y.length - tail);
  if (midX.length > MAX_DIFF_LINES || midY.length > MAX_DIFF_LINES) throw new TooLongToCompare();
  const same = (text: string): DiffLine => ({ op: 'same', text });
  return [...x.slice(0, head).map(same), ...lcsDiff(midX, midY), ...x.slice(x.length - tail).map(same)];
}

export function diffLines(a: string, b: string): DiffLine[] {
  return diffLineLists(a.split('\n'), b.split('\n'));
}

export type Change = {
  kind: 'added' | 'removed' | 'changed';
  before: string[];
  after: string[];
  /** Index of the first line of the change in each document (where it would go, for an addition or removal). */
  beforeAt: number;
  afterAt: number;
};

/** Groups consecutive added and removed lines into the changes the page lists. */
export function changesOf(diff: DiffLine[]): Change[] {
  const out: Change[] = [];
  let i = 0;
  let j = 0;
  let cur: Change | null = null;
  for (const l of diff) {
    if (l.op === 'same') {
      cur = null;
      i++;
      j++;
      continue;
    }
    if (!cur) {
      cur = { kind: 'added', before: [], after: [], beforeAt: i, afterAt: j };
      out.push(cur);
    }
    if (l.op === 'del') {
      cur.before.push(l.text);
      i++;
    } else {
      cur.after.push(l.text);
      j++;
    }
    cur.kind = cur.before.length && cur.after.length ? 'changed' : cur.before.length ? 'removed' : 'added';
  }
  return out;
}

export type WordPart = { op: 'same' | 'add' | 'del'; text: string };

// Words and the white space between them; Chinese and Japanese, written
// without spaces, are compared character by character.
const WORD = /(\s+|[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}])/u;
function words(s: string): string[] {
  return s.split(WORD).filter(Boolean);
}

/** Word by word comparison of a changed passage; white space stays with the words. */
export function diffWords(a: string, b: string): WordPart[] {
  const x = words(a);
  const y = words(b);
  if (x.length > MAX_DIFF_WORDS || y.length > MAX_DIFF_WORDS) {
    return [
      { op: 'del', text: a },
      { op: 'add', text: b },
    ];
  }
  const parts: WordPart[] = lcsDiff(x, y);
  // A lone space kept between two changed words belongs to the change, so
  // a changed phrase reads as one removal and one addition.
  const out: WordPart[] = [];
  let del = '';
  let add = '';
  const flush = () => {
    if (del) out.push({ op: 'del', text: del });
    if (add) out.push({ op: 'add', text: add });
    del = add = '';
  };
  parts.forEach((p, k) => {
    const between = p.op === 'same' && /^\s+$/.test(p.text) && (del || add) && parts[k + 1] && parts[k + 1].op !== 'same';
    if (p.op === 'same' && !between) {
      flush();
      const last = out[out.length - 1];
      if (last && last.op === 'same') last.text += p.text;
      else out.push({ op: 'same', text: p.text });
      return;
    }
    if (p.op !== 'add') del += p.text;
    if (p.op !== 'del') add += p.text;
  });
  flush();
  return out;
}
