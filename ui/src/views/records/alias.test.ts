import { describe, expect, it } from 'vitest';
import { aliasShown, canonicalAlias, customerMatches } from './alias';

describe('alias canonical form', () => {
  it.each([
    { kind: 'phone', raw: ' +65 9123-4567 ', want: '+6591234567' },
    { kind: 'phone', raw: '(09) 123 4567', want: '091234567' },
    { kind: 'phone', raw: '＋６５ ９１２３ ４５６７', want: '+6591234567' },
    { kind: 'handle', raw: '@MeiLing_88 ', want: 'meiling_88' },
    { kind: 'name', raw: '  Mei   LING ', want: 'mei ling' },
    { kind: 'name', raw: 'Tan\u3000Ah Kow', want: 'tan ah kow' },
  ] as const)('$kind "$raw"', ({ kind, raw, want }) => {
    expect(canonicalAlias(kind, raw)).toBe(want);
  });
});

describe('customer search', () => {
  const anna = [
    { kind: 'handle', value: 'annab', raw: '@AnnaB' },
    { kind: 'phone', value: '+6591234567', raw: '+65 9123 4567' },
  ];
  it.each([
    ['part of the name', 'tan', true],
    ['a handle as stored', 'annab', true],
    ['a handle as written', '@AnnaB', true],
    ['part of a handle', 'anna', true],
    ['digits of the phone, spaced', '9123 45', true],
    ['the phone as written', '+65 9123 4567', true],
    ['digits that are not hers', '555', false],
    ['two digits not in any text', '72', false],
    ['something else', 'bob', false],
    ['nothing typed', '  ', true],
  ])('%s', (_, query, want) => {
    expect(customerMatches('Anna Tan', anna, query)).toBe(want);
  });
});

describe('an alias on the customer page', () => {
  it.each([
    ['a name as written, not lower-cased', { kind: 'name', value: 'lim wei', raw: 'Lim Wei' }, { text: 'Lim Wei', stored: 'lim wei' }],
    ['a phone number with its spaces', { kind: 'phone', value: '87654321', raw: '8765 4321' }, { text: '8765 4321', stored: '87654321' }],
    ['written as stored: no hover', { kind: 'handle', value: 'annab', raw: 'annab' }, { text: 'annab', stored: undefined }],
    ['nothing kept of the writing', { kind: 'phone', value: '+6591234567', raw: null }, { text: '+6591234567', stored: undefined }],
    ['a blank writing', { kind: 'phone', value: '+6591234567', raw: '  ' }, { text: '+6591234567', stored: undefined }],
    ['a chat name kept as its handle', { kind: 'handle', value: 'whatsapp:mei ling', raw: 'Mei Ling' }, { text: 'Mei Ling', stored: 'whatsapp:mei ling' }],
    // Text a stranger chose, kept beside the way they are known, is not shown as that way.
    ['a chosen name beside an address', { kind: 'handle', value: 't-1@odd.test', raw: 'ann@clients.test' }, { text: 't-1@odd.test', stored: undefined }],
    ['a chosen name beside a number', { kind: 'phone', value: '+6591234567', raw: 'Ann Lee' }, { text: '+6591234567', stored: undefined }],
    ['an address with a hidden character', { kind: 'handle', value: 'ann\u200b@clients.test', raw: 'ann\u200b@clients.test' }, { text: 'ann⟨U+200B⟩@clients.test', stored: 'ann\u200b@clients.test' }],
  ])('%s', (_name, alias, want) => {
    expect(aliasShown(alias)).toEqual(want);
  });
});
