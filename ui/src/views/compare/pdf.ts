// The document viewer as Compare Docs uses it: open a PDF from bytes held in
// the page, read its text page by page in the viewer's worker, draw one page.
// Nothing of the document runs: no scripts, no forms, no links.

import type * as PdfLib from 'pdfjs-dist';
import type { PDFDocumentProxy, RenderTask } from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';
import { fileKind, linesOfTextItems, MAX_IMAGE_PIXELS, problemOfViewerError, PROBLEMS, renderScale, textLines, type TextItem } from './documents';

export type Viewer = typeof PdfLib;

export type ViewerData = { cMapUrl: string; standardFontDataUrl: string };

// Character maps and standard fonts are embedded beside the interface and
// served from its own origin.
export const EMBEDDED_DATA: ViewerData = { cMapUrl: '/assets/pdfjs/cmaps/', standardFontDataUrl: '/assets/pdfjs/standard_fonts/' };

/** Loads the viewer and points it at its worker, which is served from the interface's own files. */
export async function loadViewer(): Promise<Viewer> {
  const lib = await import('pdfjs-dist');
  lib.GlobalWorkerOptions.workerSrc = workerUrl;
  return lib;
}

export type OpenedPdf = { doc: PDFDocumentProxy; pageCount: number; hasScripts: boolean };

export async function openPdf(lib: Viewer, bytes: Uint8Array, data: ViewerData = EMBEDDED_DATA): Promise<OpenedPdf> {
  const task = lib.getDocument({
    data: bytes,
    cMapUrl: data.cMapUrl,
    cMapPacked: true,
    standardFontDataUrl: data.standardFontDataUrl,
    // Fonts a PDF does not embed come from the embedded standard fonts, not
    // from whatever this machine happens to have installed.
    useSystemFonts: false,
    // The page's policy allows no evaluation of strings as code.
    isEvalSupported: false,
    enableXfa: false,
    maxImageSize: MAX_IMAGE_PIXELS,
    verbosity: lib.VerbosityLevel.ERRORS,
  });
  const doc = await task.promise;
  // Scripts are only looked at, to tell the operator they were not run.
  const actions = await doc.getJSActions().catch(() => null);
  const hasScripts = !!actions && Object.keys(actions).length > 0;
  return { doc, pageCount: doc.numPages, hasScripts };
}

export type OpenedDocument = { kind: 'text'; lines: string[] } | { kind: 'pdf'; pdf: OpenedPdf } | { kind: 'problem'; sentence: string };

/** Opens a chosen file's bytes as plain text or, through the viewer, as a PDF; or says why it cannot be. */
export async function openDocument(bytes: Uint8Array, viewer: () => Promise<Viewer>, data: ViewerData = EMBEDDED_DATA): Promise<OpenedDocument> {
  const kind = fileKind(bytes);
  if (kind === 'neither') return { kind: 'problem', sentence: PROBLEMS.neither };
  if (kind === 'text') return { kind: 'text', lines: textLines(new TextDecoder().decode(bytes)) };
  let pdf: OpenedPdf;
  try {
    pdf = await openPdf(await viewer(), bytes, data);
  } catch (e) {
    return { kind: 'problem', sentence: problemOfViewerError(e) };
  }
  if (pdf.pageCount === 0) {
    void pdf.doc.destroy();
    return { kind: 'problem', sentence: PROBLEMS.empty };
  }
  return { kind: 'pdf', pdf };
}

export type PdfText = { lines: { text: string; page: number }[]; unreadable: number[] };

// How often the reading tells how far it got: each update repaints the page,
// which on a slow machine costs more than reading a page does.
export const PROGRESS_EVERY_MS = 500;

/**
 * Reads the text of every page, one page at a time so a long document never
 * has more than one page in flight; tells the page reached now and then;
 * stops early when cancelled.
 */
export async function readPdfText(
  doc: PDFDocumentProxy,
  onPage: (page: number) => void = () => {},
  cancelled: () => boolean = () => false,
  clock: () => number = () => performance.now(),
): Promise<PdfText | null> {
  const out: PdfText = { lines: [], unreadable: [] };
  let told = -Infinity;
  for (let n = 1; n <= doc.numPages; n++) {
    if (cancelled()) return null;
    const now = clock();
    if (now - told >= PROGRESS_EVERY_MS) {
      told = now;
      onPage(n);
    }
    try {
      const page = await doc.getPage(n);
      const content = await page.getTextContent();
      for (const text of linesOfTextItems(content.items as TextItem[])) out.lines.push({ text, page: n });
      page.cleanup();
    } catch {
      out.unreadable.push(n);
    }
  }
  return out;
}

/** Draws one page to fit a width; the task can be cancelled when another page is asked for. */
export async function drawPage(
  lib: Viewer,
  doc: PDFDocumentProxy,
  n: number,
  canvas: HTMLCanvasElement,
  fitWidth: number,
): Promise<RenderTask> {
  const page = await doc.getPage(n);
  const base = page.getViewport({ scale: 1 });
  const s = renderScale(base.width, base.height, fitWidth, window.devicePixelRatio || 1);
  const viewport = page.getViewport({ scale: s.deviceScale });
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  canvas.style.width = `${Math.floor(s.cssWidth)}px`;
  canvas.style.height = `${Math.floor(s.cssHeight)}px`;
  // Annotations are drawn as pictures only: no form fields, no links.
  return page.render({ canvas, viewport, annotationMode: lib.AnnotationMode.ENABLE });
}
