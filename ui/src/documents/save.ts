// Saving documents into the operator's Downloads folder through the core.
// No React here: the views call these and show the path or the refusal.

import type { Invoke } from '../bridge';

export type { Invoke };

/** A new Markdown file in Downloads (never overwriting); the saved path. */
export function saveMarkdown(invoke: Invoke, fileName: string, content: string): Promise<string> {
  return invoke<string>('export_save_markdown', { fileName, content });
}

/**
 * Prints what the page shows now into a new PDF in Downloads. The page's
 * fonts must be in before the print, or the PDF falls back to other faces.
 */
export async function saveInvoicePdf(invoke: Invoke, fileName: string, fontsReady: Promise<unknown>): Promise<string> {
  await fontsReady;
  return invoke<string>('invoice_save_pdf', { fileName });
}

/** Opens the file manager at a PDF this run saved. */
export function showInvoicePdf(invoke: Invoke, path: string): Promise<void> {
  return invoke<void>('invoice_show_pdf', { path });
}

export interface MemoryFact {
  content: string;
  kind: string;
  source: string;
}

/** The remembered facts as one Markdown document. */
export function memoryMarkdown(title: string, facts: MemoryFact[]): string {
  const lines = [`# ${title}`, ''];
  for (const f of facts) {
    // One fact per list item: a line break inside a fact stays inside its item.
    lines.push(`- ${f.content.replace(/\r?\n/g, '\n  ')} (${f.kind}, ${f.source})`);
  }
  return lines.join('\n') + '\n';
}
