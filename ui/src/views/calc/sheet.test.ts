import { describe, expect, it } from 'vitest';
import { evaluateSheet, fillTemplate, invoiceLines, readParams, sheetLines, sheetResult, type LineResult } from './sheet';

const values = (body: string) => evaluateSheet(body).map((r: LineResult) => (r.kind === 'value' ? r.value : r.kind === 'error' ? `!${r.reason}${r.word ? `:${r.word}` : ''}` : null));

describe('a sheet worked out line by line', () => {
  it.each([
    ['named price times hours', 'price = 40\nhours = 3\nprice * hours', [40, 3, 120]],
    ['x between numbers is times, a leading + goes on from above', '3 x 40\n+ delivery 15', [120, 135]],
    ['words around numbers are labels, two numbers side by side are times', 'Labour 3 hours at 40', [120]],
    ['names with spaces become one word', 'unit price = 12.5\nqty = 4\nunit_price * qty', [12.5, 4, 50]],
    ['a name is used case-blind', 'Rate = 20\nRATE * 2', [20, 40]],
    ['precedence and brackets', '2 + 3 * 4\n(2 + 3) * 4\n2 ^ 3 ^ 2', [14, 20, 512]],
    ['side by side is times', 'h = 3\n2 (3 + 4)\n40 h', [3, 14, 120]],
    ['thousands commas and currency signs', '$1,200 + 300', [1500]],
    ['a percentage on its own, and added to an amount', '15%\n200 + 10%\n200 - 25%', [0.15, 220, 150]],
    ['total adds up the block above', '120\n35\ntotal\n\n7\ntotal', [120, 35, 155, null, 7, 7]],
    ['a carried line replaces the one it went on from in the total', '100\n* 2\n50\ntotal', [100, 200, 50, 250]],
    ['named values are inputs, not part of the total', 'price = 40\nhours = 3\nprice * hours\n+ 10\ntotal', [40, 3, 120, 130, 130]],
    ['ans is the line above', '12\nans / 4', [12, 3]],
    ['functions', 'round(2.345, 2)\nmax(3, 9, 4)\nceil(2.1)', [2.35, 9, 3]],
    ['a name used before it is given', 'price * hours\nprice = 4', ['!unknown:price', 4]],
    ['dividing by nothing', '5 / 0\n5 / (2 - 2)', ['!divide', '!divide']],
    ['unbalanced brackets and stray signs', '(2 + 3\n2 +\n4 )', ['!syntax', '!syntax', '!syntax']],
    ['comments and blank lines have no result', '# labour\n40 // rate\n\n', [null, 40, null, null]],
    ['unicode times and minus signs', '6 × 7\n10 − 4\n9 ÷ 3', [42, 6, 3]],
  ])('%s', (_, body, want) => {
    expect(values(body)).toEqual(want);
  });

  it('gives the last value as the sheet result', () => {
    expect(sheetResult(evaluateSheet('price = 40\nhours = 3\nprice * hours\n\n# done'))).toBe(120);
    expect(sheetResult(evaluateSheet('# nothing yet'))).toBeNull();
  });

  it('names the value of a line that gives a name', () => {
    expect(evaluateSheet('price = 40')[0]).toEqual({ kind: 'value', value: 40, name: 'price' });
  });
});

describe('templates', () => {
  it('reads params and skips what is not a parameter', () => {
    expect(readParams('[{"name":"price","label":"Price","value":40},{"label":"no name"},7]')).toEqual([{ name: 'price', label: 'Price', value: '40' }]);
    expect(readParams('not json')).toEqual([]);
    expect(readParams('{"name":"x"}')).toEqual([]);
  });

  it('fills each parameter line and leaves the rest, and blank values keep the template value', () => {
    const body = 'price = 40\nhours = 1\n  fee = 5\nprice * hours + fee';
    expect(fillTemplate(body, { price: '55', hours: ' 3 ', fee: '' })).toBe('price = 55\nhours = 3\n  fee = 5\nprice * hours + fee');
  });
});

describe('a sheet as its invoice lists it', () => {
  it('keeps every line that holds something, with its own amount', () => {
    const body = 'price = 40\nhours = 3\n\nprice * hours\n+ materials 0\ntotal';
    expect(sheetLines(body).map((l) => [l.text, l.result.kind === 'value' ? l.result.value : l.result.kind])).toEqual([
      ['price = 40', 40],
      ['hours = 3', 3],
      ['price * hours', 120],
      ['+ materials 0', 120],
      ['total', 120],
    ]);
  });

  it.each([
    ['a closing total, once under its own Total row', 'a = 40\nb = 50\ntotal', ['a = 40', 'b = 50']],
    ['a closing Sum in capitals', 'a = 40\nSUM', ['a = 40']],
    ['a total in the middle stays', 'a = 40\ntotal\n+ 10', ['a = 40', 'total', '+ 10']],
    ['no total line', 'price * 2', ['price * 2']],
  ])('lists %s', (_name, body, want) => {
    expect(invoiceLines(body).map((l) => l.text)).toEqual(want);
  });

  it('keeps a line that works out to nothing or to an error, with its text', () => {
    expect(sheetLines('# labour\nprice * hours').map((l) => [l.text, l.result.kind])).toEqual([
      ['# labour', 'none'],
      ['price * hours', 'error'],
    ]);
  });
});

