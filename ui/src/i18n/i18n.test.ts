import { afterEach, describe, expect, it } from 'vitest';
import { currentLang, formatDate, formatNumber, formatTime, localeTag, plural, setClock, setLanguage, t, textId, LANGUAGES } from './index';

afterEach(() => {
  setClock(null);
  return setLanguage('en');
});

describe('text ids', () => {
  it.each([
    ['Today', '1sawk0u'],
    ['Approvals', '1m405m7'],
    ['  Today\n', '1sawk0u'],
    ['Approvals\t ', '1m405m7'],
  ])('%j has id %s', (text, id) => {
    expect(textId(text)).toBe(id);
  });

  it('collapses inner whitespace before hashing', () => {
    expect(textId('Compare   Docs')).toBe(textId('Compare Docs'));
    expect(textId('Compare\nDocs')).toBe(textId('Compare Docs'));
  });

  it('is always seven characters of base 36', () => {
    for (const s of ['', 'a', 'Settings', '日本語', '😀']) expect(textId(s)).toMatch(/^[0-9a-z]{7}$/);
  });
});

describe('languages', () => {
  it('shows Filipino texts once its chunk is loaded, English for anything untranslated', async () => {
    expect(t('Today')).toBe('Today');
    await setLanguage('fil');
    expect(currentLang()).toBe('fil');
    expect(t('Today')).toBe('Ngayon');
    expect(t('Approvals')).toBe('Pag-apruba');
    expect(t('A text nobody translated')).toBe('A text nobody translated');
  });

  it('fills placeholders after translation', () => {
    expect(t('Loaded {count} rows from {source}', { count: 3, source: 'db' })).toBe('Loaded 3 rows from db');
    expect(t('Keeps {unknown} as written')).toBe('Keeps {unknown} as written');
  });

  it('uses the singular only when the rule says one and the count is 1', async () => {
    const card = (n: number) => plural('1 card to approve', '{n} cards to approve', n);
    expect(card(1)).toBe('1 card to approve');
    expect(card(0)).toBe('0 cards to approve');
    expect(card(2)).toBe('2 cards to approve');
    expect(card(1.5)).toBe('1.5 cards to approve');
  });

  it.each([
    ['en', 'en-US'],
    ['ms', 'ms-SG'],
    ['id', 'id-ID'],
    ['vi', 'vi-VN'],
    ['fil', 'fil-PH'],
    ['th', 'th-TH-u-ca-gregory-nu-latn'],
    ['ta', 'ta-SG'],
    ['zh-Hans', 'zh-Hans-SG'],
    ['zh-Hant', 'zh-Hant-TW'],
  ] as const)('%s formats dates and numbers as %s', (lang, tag) => {
    expect(localeTag(lang)).toBe(tag);
  });

  it('loads every language chunk', async () => {
    for (const l of LANGUAGES) {
      await setLanguage(l.code);
      expect(currentLang()).toBe(l.code);
    }
  });
});

describe('formatters kept between calls', () => {
  // A formatter built for one language or clock must not answer for another.
  const noon = new Date(2026, 0, 5, 13, 7).getTime();
  it('follow a change of language', async () => {
    expect(formatNumber(1234.5)).toBe('1,234.5');
    await setLanguage('vi');
    expect(formatNumber(1234.5)).toBe(new Intl.NumberFormat('vi-VN').format(1234.5));
    expect(formatDate(noon, { month: 'long' })).toBe(new Intl.DateTimeFormat('vi-VN', { month: 'long' }).format(noon));
  });
  it('follow a change of clock and of options', () => {
    setClock('24');
    expect(formatTime(noon)).toBe('13:07');
    setClock('12');
    expect(formatTime(noon)).toMatch(/^1:07\sPM$/);
    expect(formatDate(noon, { year: 'numeric' })).toBe('2026');
    expect(formatDate(noon, { month: 'long' })).toBe('January');
  });
});
