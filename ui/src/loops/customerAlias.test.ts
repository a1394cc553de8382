import { describe, expect, it } from 'vitest';
import { lookalikeCases as cases } from '../testing/lookalikeCases';
import { addressKey, addressShown, canonicalAlias, hidesIdentityCard, holdsAddressOrNumber, lookalikeFold } from './customerAlias';

// The same cases the core's rule is tested with, so both sides read a text alike.
describe('the look-alike rule shared with the core', () => {
  it.each(cases.fold.map((c) => [c.name, c.text, c.fold]))('folds: %s', (_name, text, want) => {
    expect(lookalikeFold(text)).toBe(want);
  });
  it.each(cases.card.map((c) => [c.name, c.text, c.card] as const))('identity-card number: %s', (_name, text, want) => {
    expect(hidesIdentityCard(text)).toBe(want);
  });
});

describe('mail addresses', () => {
  it.each([
    ['the same address, however cased', 'Ann@Clients.test ', 'ann@clients.test', true],
    ['a zero-width space is someone else', 'ann\u200b@clients.test', 'ann@clients.test', false],
    ['a soft hyphen is someone else', 'ann@cli\u00adents.test', 'ann@clients.test', false],
    ['a full-width letter is someone else', 'ａnn@clients.test', 'ann@clients.test', false],
    ['a Cyrillic letter is someone else', 'ann@cli\u0435nts.test', 'ann@clients.test', false],
    // The mail parser keeps a no-break, ideographic or line-separator blank inside an address.
    ['a no-break space is someone else', 'ann\u00a0@clients.test', 'ann@clients.test', false],
    ['an ideographic space is someone else', 'ann\u3000@clients.test', 'ann@clients.test', false],
    ['a line separator is someone else', 'ann@clients\u2028.test', 'ann@clients.test', false],
  ])('%s', (_name, a, b, same) => {
    expect(addressKey(a) === addressKey(b)).toBe(same);
    expect(canonicalAlias('handle', a) === canonicalAlias('handle', b)).toBe(same);
  });

  it.each([
    ['plain', 'ann@clients.test', 'ann@clients.test'],
    ['zero-width space', 'ann\u200b@clients.test', 'ann⟨U+200B⟩@clients.test'],
    ['soft hyphen', 'ann@cli\u00adents.test', 'ann@cli⟨U+00AD⟩ents.test'],
    ['Cyrillic look-alike', 'ann@cli\u0435nts.test', 'ann@cli⟨U+0435⟩nts.test'],
    ['beyond the basic plane', 'ann@\u{1d41c}.test', 'ann@⟨U+1D41C⟩.test'],
  ])('shown as it really is: %s', (_name, address, shown) => {
    expect(addressShown(address)).toBe(shown);
  });
});

describe('a text that is no one\'s name', () => {
  it.each([
    ['an address', 'ann@clients.test', true],
    ['a name with an address', 'Ann Lee <ann@clients.test>', true],
    ['an address with a hidden character', 'ann\u200b@clients.test', true],
    ['an address with blanks around its @', 'ann @ clients.test', true],
    ['an address with a no-break space', 'ann\u00a0@clients.test', true],
    ['a phone number', '+65 9123 4567', true],
    ['a phone number in disguise', '9123\u034f4567', true],
    ['an identity-card number', 'S1234567D', true],
    ['a name', 'Ann Lee', false],
    ['a name with a short number', 'Shop 123', false],
    ['a handle', '@annlee', false],
    ['an @ between words', 'Tea @ Home', false],
    ['a business name with a number', '7-Eleven', false],
    ['a name with a year', 'Studio 54, since 1998', false],
  ])('%s', (_name, text, want) => {
    expect(holdsAddressOrNumber(text)).toBe(want);
  });
});
