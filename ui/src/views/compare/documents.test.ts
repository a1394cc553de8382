import { describe, expect, it } from 'vitest';
import { fileKind, linesOfTextItems, MAX_CANVAS_PIXELS, MAX_CANVAS_SIDE, problemOfViewerError, PROBLEMS, renderScale, textLines } from './documents';

const bytes = (s: string) => new TextEncoder().encode(s);

describe('what a chosen file is', () => {
  const cases: { name: string; data: Uint8Array; want: ReturnType<typeof fileKind> }[] = [
    { name: 'a PDF', data: bytes('%PDF-1.7\n...'), want: 'pdf' },
    { name: 'a PDF after leading junk', data: bytes('\r\n\r\n%PDF-1.4\n'), want: 'pdf' },
    { name: 'plain text', data: bytes('Quote 42\nTotal: 200\n'), want: 'text' },
    { name: 'text in other scripts', data: bytes('报价单\n見積書\n'), want: 'text' },
    { name: 'an empty file', data: new Uint8Array(), want: 'text' },
    { name: 'a PNG picture', data: new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13]), want: 'neither' },
    { name: 'bytes that are not UTF-8', data: new Uint8Array([0x66, 0xff, 0xfe, 0x41]), want: 'neither' },
    { name: 'UTF-8 with NUL bytes', data: bytes('a\u0000b'), want: 'neither' },
  ];
  it.each(cases)('$name', ({ data, want }) => expect(fileKind(data)).toBe(want));
});

describe('the lines compared', () => {
  it('splits plain text on every kind of line break and drops a byte-order mark', () => {
    expect(textLines('\ufeffa\r\nb\rc\nd')).toEqual(['a', 'b', 'c', 'd']);
  });

  it('joins the viewer text items of a line and drops layout spacing', () => {
    expect(
      linesOfTextItems([
        { str: 'Terms', hasEOL: false },
        { str: '   ', hasEOL: false },
        { str: 'and conditions', hasEOL: true },
        {},
        { str: '', hasEOL: true },
        { str: 'Payment  due\tin 30 days', hasEOL: true },
        { str: 'last line without end' },
      ]),
    ).toEqual(['Terms and conditions', 'Payment due in 30 days', 'last line without end']);
  });
});

describe('the size a page is drawn at', () => {
  const cases = [
    { name: 'a letter page on a plain screen', w: 612, h: 792, fit: 612, ratio: 1 },
    { name: 'a letter page on a dense screen', w: 612, h: 792, fit: 600, ratio: 2 },
    { name: 'a very long strip', w: 10, h: 14400, fit: 600, ratio: 1 },
    { name: 'a huge square', w: 14400, h: 14400, fit: 600, ratio: 3 },
    { name: 'a page with no size', w: 0, h: 0, fit: 600, ratio: 1 },
  ];
  it.each(cases)('$name stays within the canvas bounds and the width asked', ({ w, h, fit, ratio }) => {
    const s = renderScale(w, h, fit, ratio);
    const pw = Math.max(w, 1) * s.deviceScale;
    const ph = Math.max(h, 1) * s.deviceScale;
    expect(pw).toBeLessThanOrEqual(MAX_CANVAS_SIDE);
    expect(ph).toBeLessThanOrEqual(MAX_CANVAS_SIDE);
    expect(pw * ph).toBeLessThanOrEqual(MAX_CANVAS_PIXELS * 1.0001);
    expect(s.cssWidth).toBeLessThanOrEqual(fit + 1e-9);
    expect(s.cssWidth).toBeGreaterThan(0);
  });

  it('draws an ordinary page sharp at the width asked', () => {
    const s = renderScale(612, 792, 600, 2);
    expect(s.cssWidth).toBeCloseTo(600);
    expect(s.deviceScale).toBeCloseTo((600 / 612) * 2);
  });
});

describe('the sentence of a document the viewer cannot open', () => {
  const cases = [
    { name: 'a password', error: { name: 'PasswordException', message: 'No password given' }, want: PROBLEMS.password },
    { name: 'a broken structure', error: { name: 'InvalidPDFException', message: 'Invalid PDF structure.' }, want: PROBLEMS.damaged },
    { name: 'anything else', error: new Error('boom'), want: PROBLEMS.damaged },
    { name: 'a thrown string', error: 'boom', want: PROBLEMS.damaged },
  ];
  it.each(cases)('$name', ({ error, want }) => expect(problemOfViewerError(error)).toBe(want));
});
