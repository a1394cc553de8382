// The document viewer itself (its build for this Node), on PDFs the tests write.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { deflateSync } from 'node:zlib';
import { beforeAll, describe, expect, it } from 'vitest';
import { PROBLEMS } from './documents';
import { makePdf } from './pdf.fixtures';
import { openDocument, openPdf, readPdfText, type Viewer, type ViewerData } from './pdf';

const pkg = path.resolve(__dirname, '../../../node_modules/pdfjs-dist');
const data: ViewerData = { cMapUrl: path.join(pkg, 'cmaps') + '/', standardFontDataUrl: path.join(pkg, 'standard_fonts') + '/' };
let lib: Viewer;

beforeAll(async () => {
  lib = (await import('pdfjs-dist/legacy/build/pdf.mjs')) as unknown as Viewer;
  lib.GlobalWorkerOptions.workerSrc = pathToFileURL(path.join(pkg, 'legacy/build/pdf.worker.mjs')).href;
});

// What the page shows for a file: the sentence of a problem, or the text read.
async function read(bytes: Uint8Array) {
  const opened = await openDocument(bytes.slice(), async () => lib, data);
  if (opened.kind === 'problem') return { problem: opened.sentence };
  if (opened.kind === 'text') return { problem: null, lines: opened.lines };
  const text = await readPdfText(opened.pdf.doc);
  await opened.pdf.doc.destroy();
  return { problem: null, pdf: opened.pdf, text };
}

describe('reading PDFs', () => {
  it('reads the lines of each page with their page number', async () => {
    const r = await read(makePdf({ pages: [{ lines: ['Quote 42', 'Total (net): 200'] }, { lines: ['Thank you'] }] }));
    expect(r.problem).toBeNull();
    expect(r.text?.lines).toEqual([
      { text: 'Quote 42', page: 1 },
      { text: 'Total (net): 200', page: 1 },
      { text: 'Thank you', page: 2 },
    ]);
    expect(r.pdf?.hasScripts).toBe(false);
  });

  it('reads Chinese text in a font the file does not embed, through the character maps', async () => {
    const r = await read(makePdf({ pages: [{ cjk: true, lines: ['报价单', '交货期十天'] }] }));
    expect(r.text?.lines.map((l) => l.text)).toEqual(['报价单', '交货期十天']);
  });
});

describe('opening a chosen file', () => {
  it('takes a text file as its lines, whatever its name', async () => {
    expect(await read(new TextEncoder().encode('Quote 42\r\nTotal 200'))).toEqual({ problem: null, lines: ['Quote 42', 'Total 200'] });
  });
});

describe('bad input gives a sentence or a bounded result', () => {
  const good = makePdf({ pages: [{ lines: ['one'] }, { lines: ['two'] }, { lines: ['three'] }] });
  const cases: { name: string; bytes: Uint8Array; problem: string }[] = [
    { name: 'not a PDF', bytes: new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0xff]), problem: PROBLEMS.neither },
    { name: 'a PDF header and nothing else', bytes: new TextEncoder().encode('%PDF-1.7\n'), problem: PROBLEMS.damaged },
    { name: 'a PDF header before garbage', bytes: new TextEncoder().encode('%PDF-1.7\n' + 'x'.repeat(4000)), problem: PROBLEMS.damaged },
    { name: 'truncated before its first page', bytes: good.slice(0, 200), problem: PROBLEMS.damaged },
    { name: 'truncated half way', bytes: good.slice(0, good.length / 2), problem: PROBLEMS.damaged },
    { name: 'truncated in its trailer', bytes: good.slice(0, good.length - 30), problem: PROBLEMS.damaged },
    { name: 'no pages', bytes: makePdf({ pages: [] }), problem: PROBLEMS.empty },
    { name: 'encrypted with a password', bytes: makePdf({ pages: [{ lines: ['secret'] }], encrypted: true }), problem: PROBLEMS.password },
  ];
  it.each(cases)('$name', async ({ bytes, problem }) => {
    expect((await read(bytes)).problem).toBe(problem);
  });

  it('a PDF with scripts is read and says so; the scripts are not run', async () => {
    const r = await read(makePdf({ pages: [{ lines: ['form'] }], script: "app.alert('hello')" }));
    expect(r.problem).toBeNull();
    expect(r.pdf?.hasScripts).toBe(true);
    expect(r.text?.lines.map((l) => l.text)).toEqual(['form']);
  });

  it('a thousand pages are read one page at a time', async () => {
    const pages = Array.from({ length: 1000 }, (_, i) => ({ lines: [`page ${i + 1}`] }));
    const pdf = await openPdf(lib, makePdf({ pages }), data);
    let inFlight = 0;
    let most = 0;
    const getPage = pdf.doc.getPage.bind(pdf.doc);
    pdf.doc.getPage = async (n: number) => {
      most = Math.max(most, ++inFlight);
      try {
        return await getPage(n);
      } finally {
        inFlight--;
      }
    };
    // A clock that moves 200 ms a page: the page reached is told every third page.
    let now = 0;
    const seen: number[] = [];
    const text = await readPdfText(pdf.doc, (n) => seen.push(n), () => false, () => (now += 200));
    expect(most).toBe(1);
    expect(seen).toEqual(Array.from({ length: 334 }, (_, i) => 1 + 3 * i));
    expect(text?.lines).toHaveLength(1000);
    expect(text?.lines.at(-1)).toEqual({ text: 'page 1000', page: 1000 });
    // Reading stops when the operator opens something else.
    let asked = 0;
    expect(await readPdfText(pdf.doc, () => {}, () => ++asked > 3)).toBeNull();
    expect(asked).toBe(4);
    await pdf.doc.destroy();
  });

  it('a 30,000 by 30,000 picture is left out, and the page text still reads', async () => {
    const side = 30_000;
    const image = { width: side, height: side, data: deflateSync(new Uint8Array((side / 8) * side), { level: 9 }) };
    const pdf = await openPdf(lib, makePdf({ pages: [{ image, lines: ['under the picture'] }] }), data);
    const page = await pdf.doc.getPage(1);
    const ops = await page.getOperatorList();
    expect(ops.fnArray).not.toContain(lib.OPS.paintImageXObject);
    expect(ops.fnArray).toContain(lib.OPS.showText);
    expect((await readPdfText(pdf.doc))?.lines.map((l) => l.text)).toEqual(['under the picture']);
    await pdf.doc.destroy();
  });
});
