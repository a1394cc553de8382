import { describe, expect, it } from 'vitest';
import { dataUrlBase64, hamming, layoutBoxes, looksLikeDashboard, unchangedReason, type OcrBox } from './screenSeen';

const tile = (hash: string, mean: number) => hash + mean.toString(16).padStart(2, '0');
/** A tile signature of 48 tiles, all the same except those `edit` changes. */
const tiles = (edit: (i: number) => [string, number] | null = () => null, base: [string, number] = ['00000000000000ff', 0x80]) =>
  '8x6:' + Array.from({ length: 48 }, (_, i) => tile(...(edit(i) ?? base))).join('');
const D = '0000000000000000';

describe('picture change', () => {
  it('counts differing bits of 64-bit hashes', () => {
    expect(hamming('ffffffffffffffff', '0000000000000000')).toBe(64);
    expect(hamming('8000000000000001', '0000000000000000')).toBe(2);
  });

  it.each([
    ['first pass', null, { dhash: D, tiles: tiles() }, null],
    ['identical tiles', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles() }, 'no tile moved'],
    ['one tile hash 4 bits off', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles((i) => (i === 5 ? ['00000000000000f0', 0x80] : null)) }, 'no tile moved'],
    ['one tile hash 5 bits off', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles((i) => (i === 5 ? ['00000000000001f0', 0x80] : null)) }, null],
    ['the whole window dims alike', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles(() => null, ['00000000000000ff', 0x60]) }, 'no tile moved'],
    ['one tile brightens by 4 against the rest', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles((i) => (i === 7 ? ['00000000000000ff', 0x84] : null)) }, null],
    ['one tile brightens by 3', { dhash: D, tiles: tiles() }, { dhash: D, tiles: tiles((i) => (i === 7 ? ['00000000000000ff', 0x83] : null)) }, 'no tile moved'],
    ['tiles against no tiles', { dhash: D, tiles: '' }, { dhash: D, tiles: tiles() }, null],
    ['broken tile signature', { dhash: D, tiles: '8x6:zz' }, { dhash: D, tiles: '8x6:zz' }, null],
    ['difference hash 4 bits off', { dhash: D, tiles: '' }, { dhash: '000000000000000f', tiles: '' }, 'hamming ≤ 4'],
    ['difference hash 5 bits off', { dhash: D, tiles: '' }, { dhash: '000000000000001f', tiles: '' }, null],
    ['unreadable difference hash', { dhash: 'x', tiles: '' }, { dhash: 'x', tiles: '' }, null],
  ])('%s', (_n, last, now, reason) => expect(unchangedReason(last, now)).toBe(reason));
});

const box = (text: string, x: number, y: number, w = 40, h = 10, conf = 0.9): OcrBox => ({ text, x, y, w, h, conf });

describe('text layout', () => {
  it.each([
    ['no boxes', [], ''],
    ['one line read left to right', [box('world', 50, 0), box('hello', 0, 1)], 'hello world'],
    ['lines top to bottom', [box('second', 0, 20), box('first', 0, 0)], 'first\nsecond'],
    ['two columns, each read whole', [box('R1', 200, 0), box('L1', 0, 0), box('L2', 0, 20), box('R2', 200, 20)], 'L1\nL2\nR1\nR2'],
    ['blank and unplaced boxes left out', [box('  ', 0, 0), box('ok', 0, 20), box('nan', NaN, 0)], 'ok'],
  ])('%s', (_n, boxes, text) => expect(layoutBoxes(boxes)).toBe(text));
});

describe('metrics dashboard', () => {
  it.each([
    ['revenue with an amount', 'Revenue today $1,204', true],
    ['conversion with a percentage', 'Conversion 3.2 %', true],
    ['sessions with a euro amount', 'sessions 120 · €5', true],
    ['metric word without a number sign', 'Orders 12 today', false],
    ['amount without a metric word', 'Balance $40', false],
    ['a request word', 'Revenue $40, please confirm', false],
    ['a question', 'Revenue $40?', false],
    ['a dispute', 'Orders $40 disputed', false],
    ['an order number', 'Orders $40 order #1234', false],
    ['an invoice number', 'Report $40 invoice 77', false],
    ['a metric word inside another word', 'Reporter $40', false],
  ])('%s', (_n, text, dashboard) => expect(looksLikeDashboard(text.toLowerCase())).toBe(dashboard));
});

// Text boxes as the recogniser answers them for two windows, laid out and
// headed as a screen pass hands them to the filter: a message that asks to be
// paid beside folders named like metrics is no dashboard; a sales page is.
const ocr = (rows: [string, number, number, number, number][]): OcrBox[] => rows.map(([text, x, y, w, h]) => ({ text, x, y, w, h, conf: 0.98 }));
const MAIL = ocr([
  ['Inbox', 13, 17, 45, 18], ['From: Marta Kowalski', 200, 19, 151, 14], ['Orders', 16, 49, 51, 16],
  ['Subject: Invoice 2026-118', 200, 48, 186, 17], ['Reports', 14, 78, 59, 18],
  ['Hi Anna, please pay invoice 2026-118 ($1,234.50 with 5% late fee) by Friday.', 198, 96, 543, 21],
  ['Thank you, Marta', 199, 128, 124, 17],
]);
const SALES = ocr([
  ['Sales dashboard', 15, 17, 120, 17], ['Revenue today $1,204', 14, 57, 163, 18], ['Orders 38', 299, 57, 73, 17],
  ['Conversion 3.2%', 15, 97, 121, 17], ['Top product: Rye loaf', 299, 97, 155, 18],
]);

describe('metrics dashboard, from recognised text', () => {
  it.each([
    ['a mail window asking to be paid', MAIL, false],
    ['a sales dashboard', SALES, true],
  ])('%s', (_n, boxes, dashboard) => {
    const input = `App: Mail\nWindow title: Inbox\nVisible content (OCR):\n${layoutBoxes(boxes)}`;
    expect(looksLikeDashboard(input)).toBe(dashboard);
  });
});

describe('data URL', () => {
  it.each([
    ['a data URL', 'data:image/png;base64,iVBORw==', 'iVBORw=='],
    ['bare base64', 'iVBORw==', 'iVBORw=='],
  ])('gives the base64 text of %s, undecoded', (_n, url, base64) => expect(dataUrlBase64(url)).toBe(base64));
});
