import { describe, expect, it } from 'vitest';
import { memoryMarkdown, saveInvoicePdf, saveMarkdown, type Invoke } from './save';

function fakeInvoke(log: string[], answer: unknown): Invoke {
  return (async (cmd: string, args?: Record<string, unknown>) => {
    log.push(`${cmd} ${JSON.stringify(args)}`);
    return answer;
  }) as Invoke;
}

describe('documents', () => {
  it('saves Markdown and invoices through their commands', async () => {
    const log: string[] = [];
    expect(await saveMarkdown(fakeInvoke(log, '/d/notes.md'), 'notes', '# x')).toBe('/d/notes.md');
    expect(log).toEqual(['export_save_markdown {"fileName":"notes","content":"# x"}']);
  });

  it('prints the invoice only after the fonts are in', async () => {
    const log: string[] = [];
    let release!: () => void;
    const fonts = new Promise<void>((r) => (release = () => r()));
    const saving = saveInvoicePdf(fakeInvoke(log, '/d/Invoice 1.pdf'), 'Invoice 1', fonts);
    await Promise.resolve();
    expect(log).toEqual([]);
    release();
    expect(await saving).toBe('/d/Invoice 1.pdf');
    expect(log).toEqual(['invoice_save_pdf {"fileName":"Invoice 1"}']);
  });

  it('keeps a fact with line breaks inside its list item', () => {
    expect(
      memoryMarkdown('Memory', [
        { content: 'Closed on Sundays', kind: 'fact', source: 'chat' },
        { content: 'Two lines\nsecond', kind: 'note', source: 'manual' },
      ]),
    ).toBe('# Memory\n\n- Closed on Sundays (fact, chat)\n- Two lines\n  second (note, manual)\n');
  });
});
