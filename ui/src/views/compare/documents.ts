// What a chosen file is, the lines its text is compared by, and the sentence
// a document that cannot be read shows. No viewer and no React here.

import { msg } from '../../i18n';

export type FileKind = 'pdf' | 'text' | 'neither';

/** A PDF by its header (which may follow a little leading junk), otherwise text when it decodes as UTF-8. */
export function fileKind(bytes: Uint8Array): FileKind {
  const head = bytes.subarray(0, 1024);
  for (let i = 0; i + 5 <= head.length; i++) {
    if (head[i] === 0x25 && head[i + 1] === 0x50 && head[i + 2] === 0x44 && head[i + 3] === 0x46 && head[i + 4] === 0x2d) return 'pdf';
  }
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return 'neither';
  }
  // Control characters other than tab, line breaks and form feed mark a binary file.
  return /[\u0000-\u0008\u000b\u000e-\u001f\u007f]/.test(text) ? 'neither' : 'text';
}

/** A line of a PDF's text with the page that holds it. */
export type PageLine = { page: number };

/** The page holding line `at` of a PDF's lines (past the end, the last line's); null for a side that has no pages. */
export function pageOfLine(lines: readonly PageLine[] | null, at: number): number | null {
  if (!lines) return null;
  const line = lines[Math.min(at, lines.length - 1)];
  return line ? line.page : 1;
}

/**
 * The pages both sides show for a change: those that hold it. A comparison
 * opens at its first change, so one change on page 150 of 200 is in view.
 */
export function pagesAtChange(
  change: { beforeAt: number; afterAt: number },
  before: readonly PageLine[] | null,
  after: readonly PageLine[] | null,
  current: { before: number; after: number },
): { before: number; after: number } {
  return { before: pageOfLine(before, change.beforeAt) ?? current.before, after: pageOfLine(after, change.afterAt) ?? current.after };
}

/** The lines of a plain text, as compared. */
export function textLines(text: string): string[] {
  return text.replace(/^\ufeff/, '').split(/\r\n|\r|\n/);
}

export type TextItem = { str?: string; hasEOL?: boolean };

/**
 * The lines of one page from the viewer's text items: an item that ends a
 * line closes it; runs of white space become one space and blank lines go,
 * since a PDF's spacing is layout, not content.
 */
export function linesOfTextItems(items: TextItem[]): string[] {
  const out: string[] = [];
  let cur = '';
  const close = () => {
    const line = cur.replace(/\s+/g, ' ').trim();
    if (line) out.push(line);
    cur = '';
  };
  for (const item of items) {
    if (typeof item.str !== 'string') continue;
    cur += item.str;
    if (item.hasEOL) close();
  }
  close();
  return out;
}

// Canvas bounds: a page of extreme size or shape is drawn smaller rather
// than asking the web view for a canvas it cannot allocate.
export const MAX_CANVAS_PIXELS = 16_777_216;
export const MAX_CANVAS_SIDE = 8192;
// Images larger than this many pixels are left out by the viewer's worker
// instead of being decoded (a scanned A4 page at 600 dpi has 35 million).
export const MAX_IMAGE_PIXELS = 40_000_000;

/**
 * Scale for drawing a page of the given size (in PDF points) to fit a width
 * in CSS pixels on a screen of the given pixel ratio: the canvas scale in
 * device pixels and the shown size in CSS pixels, within the canvas bounds.
 */
export function renderScale(pageWidth: number, pageHeight: number, fitWidth: number, pixelRatio: number) {
  const w = Math.max(pageWidth, 1);
  const h = Math.max(pageHeight, 1);
  const css = Math.max(fitWidth, 1) / w;
  let device = css * Math.max(pixelRatio, 1);
  device = Math.min(device, MAX_CANVAS_SIDE / w, MAX_CANVAS_SIDE / h, Math.sqrt(MAX_CANVAS_PIXELS / (w * h)));
  const shown = Math.min(css, device);
  return { deviceScale: device, cssWidth: w * shown, cssHeight: h * shown };
}

export const PROBLEMS = {
  unreadable: msg('This file could not be read. It may have been moved or deleted.'),
  neither: msg('This file is neither a PDF nor plain text.'),
  password: msg('This PDF is protected by a password. Open a copy saved without the password.'),
  damaged: msg('This PDF is damaged or incomplete and could not be read.'),
  empty: msg('This PDF has no pages.'),
} as const;

/** The sentence for a viewer failure, by the name of the viewer's error. */
export function problemOfViewerError(error: unknown): string {
  const name = error && typeof error === 'object' && 'name' in error ? String((error as { name: unknown }).name) : '';
  return name === 'PasswordException' ? PROBLEMS.password : PROBLEMS.damaged;
}
