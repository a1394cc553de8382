// Cutting user text by code point. A cut by UTF-16 unit can leave half of a
// surrogate pair, which the core refuses as invalid text, so every cut of the
// interface goes through these helpers.

/** Number of code points in `text`. */
export function codePointLength(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}

/** UTF-16 index just after the first `count` code points. */
function unitIndexAfter(text: string, count: number): number {
  let i = 0;
  let n = 0;
  while (i < text.length && n < count) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      i += d >= 0xdc00 && d <= 0xdfff ? 2 : 1;
    } else {
      i += 1;
    }
    n++;
  }
  return i;
}

/** The first `max` code points of `text` (the whole text when shorter). */
export function cutText(text: string, max: number): string {
  if (max <= 0) return '';
  if (text.length <= max) return text;
  return text.slice(0, unitIndexAfter(text, max));
}

/** The last `count` code points of `text`. */
export function lastCodePoints(text: string, count: number): string {
  if (count <= 0) return '';
  const total = codePointLength(text);
  if (count >= total) return text;
  return text.slice(unitIndexAfter(text, total - count));
}

/** `cutText` with an ellipsis when something was cut. */
export function clipText(text: string, max: number): string {
  if (codePointLength(text) <= max) return text;
  return cutText(text, Math.max(0, max - 1)) + '…';
}

export const MIDDLE_TRIMMED_LINE = '…(middle trimmed to fit)…';

/**
 * Keeps the first and the last quarter of a long text, joined by a marker line.
 * Texts under `minLength` code points come back unchanged.
 */
export function trimMiddle(text: string, minLength = 400): string {
  const n = codePointLength(text);
  if (n < minLength) return text;
  const q = Math.floor(n / 4);
  return cutText(text, q) + '\n' + MIDDLE_TRIMMED_LINE + '\n' + lastCodePoints(text, q);
}
