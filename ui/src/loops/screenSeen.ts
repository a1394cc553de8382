// What a screen pass makes of a capture: whether its picture moved since the
// last pass, its text boxes laid out as lines, and whether the text is a
// metrics dashboard that never needs the operator.

import { hasWords } from '../queue/archetype';

export const HAMMING_THRESHOLD = 4;
export const BRIGHTNESS_SLACK = 3;

export interface Signature {
  dhash: string;
  tiles: string;
}

/** Bits that differ between two hex-written 64-bit hashes. */
export function hamming(a: string, b: string): number {
  let x = BigInt(`0x${a}`) ^ BigInt(`0x${b}`);
  let n = 0;
  while (x > 0n) {
    n += Number(x & 1n);
    x >>= 1n;
  }
  return n;
}

const TILE_SIG = /^8x6:(?:[0-9a-f]{18})+$/;
const HASH64 = /^[0-9a-f]{16}$/;

function tilesOf(sig: string): { hash: string; mean: number }[] {
  const out = [];
  for (let i = 4; i < sig.length; i += 18) out.push({ hash: sig.slice(i, i + 16), mean: parseInt(sig.slice(i + 16, i + 18), 16) });
  return out;
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

/**
 * Null when the picture moved (or cannot be compared), else the reason it is
 * the same. A tile moved when its hash differs in more than four bits or its
 * brightness shifted apart from the whole window's shift, so a screen that
 * only dims or brightens as a whole does not count as changed.
 */
export function unchangedReason(last: Signature | null, now: Signature): string | null {
  if (!last) return null;
  if (TILE_SIG.test(last.tiles) && TILE_SIG.test(now.tiles)) {
    const a = tilesOf(last.tiles);
    const b = tilesOf(now.tiles);
    if (a.length !== b.length) return null;
    const shifts = b.map((t, i) => t.mean - a[i].mean);
    const mid = median(shifts);
    const moved = b.some((t, i) => hamming(t.hash, a[i].hash) > HAMMING_THRESHOLD || Math.abs(shifts[i] - mid) > BRIGHTNESS_SLACK);
    return moved ? null : 'no tile moved';
  }
  if (last.tiles === '' && now.tiles === '' && HASH64.test(last.dhash) && HASH64.test(now.dhash)) {
    return hamming(last.dhash, now.dhash) > HAMMING_THRESHOLD ? null : `hamming ≤ ${HAMMING_THRESHOLD}`;
  }
  return null;
}

export interface OcrBox {
  text: string;
  x: number;
  y: number;
  w: number;
  h: number;
  conf: number;
}

/** A gap between columns is this many line heights wide; narrower gaps are spaces between words. */
const COLUMN_GAP_LINES = 4;

/**
 * The boxes as reading text: first split into columns where a wide vertical
 * band of the picture holds no box, then within a column into lines of boxes whose
 * vertical middles share a band, each line read left to right.
 */
export function layoutBoxes(boxes: readonly OcrBox[]): string {
  const usable = boxes.filter((b) => [b.x, b.y, b.w, b.h].every(Number.isFinite) && b.text.trim() !== '');
  const heights = usable.map((b) => b.h).sort((a, b) => a - b);
  const gap = COLUMN_GAP_LINES * (heights[heights.length >> 1] ?? 0);
  const columns: OcrBox[][] = [];
  for (const b of [...usable].sort((p, q) => p.x - q.x)) {
    const col = columns[columns.length - 1];
    const right = col ? Math.max(...col.map((c) => c.x + c.w)) : -Infinity;
    if (col && b.x - right < gap) col.push(b);
    else columns.push([b]);
  }
  const lines: string[] = [];
  for (const col of columns) {
    const rows: OcrBox[][] = [];
    for (const b of [...col].sort((p, q) => p.y + p.h / 2 - (q.y + q.h / 2))) {
      const row = rows[rows.length - 1];
      const mid = b.y + b.h / 2;
      if (row && row.some((r) => mid >= r.y && mid <= r.y + r.h)) row.push(b);
      else rows.push([b]);
    }
    for (const row of rows) lines.push(row.sort((p, q) => p.x - q.x).map((b) => b.text.trim()).join(' '));
  }
  return lines.join('\n');
}

export function meanConfidence(boxes: readonly OcrBox[]): number {
  return boxes.length === 0 ? 0 : boxes.reduce((n, b) => n + b.conf, 0) / boxes.length;
}

const METRIC_WORDS = [
  'revenue', 'order', 'orders', 'conversion', 'metrics', 'report', 'reports', 'dashboard', 'export csv', 'analytics',
  'sessions', 'clicks', 'impressions', 'top product',
];
const REQUEST_WORDS = ['overdue', 'unpaid', 'reply', 'respond', 'please', 'request', 'cancel', 'confirm', 'book', 'message', 'send', 'due'];

/** A metrics screen: a metric word with an amount or a percentage, and no sign that someone asks for something. */
export function looksLikeDashboard(input: string): boolean {
  const text = input.toLowerCase();
  if (!METRIC_WORDS.some((w) => hasWords(text, w))) return false;
  if (!/\p{Sc}\s?\d|\d\s?%/u.test(text)) return false;
  const asks =
    REQUEST_WORDS.some((w) => hasWords(text, w)) ||
    /(?<![\p{L}\p{N}_])disput/u.test(text) ||
    text.includes('?') ||
    /(?<![\p{L}\p{N}_])(?:order|invoice)\s*#?\s*\d/u.test(text);
  return !asks;
}

/**
 * The picture of a base64 data URL as the OCR command takes it: the base64
 * text itself, passed on without decoding (an array of numbers would cost the
 * core several characters and one parsed value per byte).
 */
export function dataUrlBase64(url: string): string {
  const comma = url.indexOf(',');
  return comma >= 0 ? url.slice(comma + 1) : url;
}
