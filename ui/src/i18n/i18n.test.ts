import { afterEach, describe, expect, it } from 'vitest';
import { currentLang, localeTag, plural, setLanguage, t, textId, LANGUAGES } from './index';

afterEach(() => setLanguage('en'));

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
