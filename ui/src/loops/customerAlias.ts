// The canonical form of an alias: two mentions of one phone number, handle or
// name must compare equal in the customer register.

export type AliasKind = 'phone' | 'handle' | 'name';

const SPACES = /[\s\u00a0\u3000]+/gu;
/** Invisible formatting (direction marks, zero-width spaces and joiners, byte-order marks). */
const INVISIBLE = /\p{Cf}+/gu;
const DASHES = /\p{Pd}/gu;
const DIGIT = /\p{Nd}/u;

/** The digit a decimal digit of any script stands for: each script's digits run 0 to 9 in ten code points. */
function asciiDigit(ch: string): string {
  let cp = ch.codePointAt(0)!;
  let steps = 0;
  while (DIGIT.test(String.fromCodePoint(cp - 1))) {
    cp -= 1;
    steps += 1;
  }
  return String(steps % 10);
}

// Cyrillic and Greek letters drawn like Latin ones (the core folds the same ones).
const LOOKALIKES: Record<string, string> = {
  '\u0405': 'S', '\u0406': 'I', '\u0408': 'J', '\u0410': 'A', '\u0412': 'B', '\u0415': 'E', '\u041a': 'K',
  '\u041c': 'M', '\u041d': 'H', '\u041e': 'O', '\u0420': 'P', '\u0421': 'C', '\u0422': 'T', '\u0423': 'Y',
  '\u0425': 'X', '\u04ae': 'Y', '\u04c0': 'I', '\u0500': 'D', '\u050c': 'G', '\u051a': 'Q', '\u051c': 'W',
  '\u0430': 'a', '\u0435': 'e', '\u043e': 'o', '\u0440': 'p', '\u0441': 'c', '\u0443': 'y', '\u0445': 'x',
  '\u0455': 's', '\u0456': 'i', '\u0458': 'j', '\u04bb': 'h', '\u04cf': 'l', '\u0501': 'd', '\u051b': 'q',
  '\u051d': 'w',
  '\u0391': 'A', '\u0392': 'B', '\u0395': 'E', '\u0396': 'Z', '\u0397': 'H', '\u0399': 'I', '\u039a': 'K',
  '\u039c': 'M', '\u039d': 'N', '\u039f': 'O', '\u03a1': 'P', '\u03a4': 'T', '\u03a5': 'Y', '\u03a7': 'X',
  '\u03dc': 'F',
  '\u03b1': 'a', '\u03b9': 'i', '\u03ba': 'k', '\u03bd': 'v', '\u03bf': 'o', '\u03c1': 'p', '\u03c5': 'u',
  '\u03c7': 'x',
};
/** Characters that print as nothing: format and combining marks, default-ignorables (joiners, variation selectors, Hangul fillers), controls, the Braille blank. */
const HIDDEN = /[\p{Cf}\p{Mn}\p{Me}\p{Cc}\p{Default_Ignorable_Code_Point}\u2800]/u;

/**
 * The text as a reader takes it in, the same rule as the core's: compatibility
 * forms folded, invisible characters dropped, every white space (vertical tab,
 * U+0085 and the line separators included) a blank, every script's digits as
 * 0-9, every dash a hyphen, Cyrillic and Greek look-alike letters as Latin.
 * Identity checks look at this; identities themselves are never folded.
 */
export function lookalikeFold(text: string): string {
  let out = '';
  for (const ch of text.normalize('NFKC')) {
    if (/\p{White_Space}/u.test(ch)) out += ' ';
    else if (HIDDEN.test(ch)) continue;
    else if (/\p{Nd}/u.test(ch)) out += ch >= '0' && ch <= '9' ? ch : asciiDigit(ch);
    else if (/\p{Pd}/u.test(ch) || ch === '\u2212') out += '-';
    else out += LOOKALIKES[ch] ?? ch;
  }
  return out;
}

/** Whether a folded text, stripped to ASCII letters and digits, is an identity-card number. */
const cardShaped = (folded: string): boolean => /^[FGMST]\d{7}[A-Z]$/i.test(folded.replace(/[^A-Za-z0-9]+/g, ''));

/** Whether the text, folded and stripped to ASCII letters and digits, is an identity-card number. */
export function hidesIdentityCard(text: string): boolean {
  return cardShaped(lookalikeFold(text));
}

/** Whether the text holds a mail address or a phone number, however written: such a text is no one's name. */
export function holdsAddressOrNumber(text: string): boolean {
  // Blanks around the "@" do not hide an address from a reader.
  const folded = lookalikeFold(text).replace(/\s*@\s*/g, '@');
  return /[^\s@<>()"',;:]+@[^\s@<>()"',;:]+\.[^\s@<>()"',;:]/.test(folded) || /\d(?:[\s().\-/]*\d){6}/.test(folded) || cardShaped(folded);
}

/** The form a mail address is known by: as received, trimmed and lower-cased, never folded; a look-alike address is someone else. */
export const addressKey = (address: string): string => address.trim().toLowerCase();

/**
 * Whether an alias text is a mail address rather than a chat handle ("@name"):
 * text before an "@". A blank inside does not make it a handle to be squeezed,
 * since the mail parser keeps no-break and other Unicode blanks in an address.
 */
const isAddress = (text: string): boolean => /^[^@]+@/.test(text.trim());

/**
 * A mail address as it really is: a mailbox address this program reads or
 * answers is printable ASCII, so any other character in one (invisible, a
 * compatibility form or a look-alike) is written out as ⟨U+XXXX⟩.
 */
export function addressShown(address: string): string {
  let out = '';
  for (const ch of address) {
    const cp = ch.codePointAt(0)!;
    out += cp >= 0x20 && cp <= 0x7e ? ch : `⟨U+${cp.toString(16).toUpperCase().padStart(4, '0')}⟩`;
  }
  return out;
}

/** The text as shown: compatibility forms folded and invisible formatting dropped. */
export function visibleText(raw: string): string {
  return raw.normalize('NFKC').replace(INVISIBLE, '').trim();
}

/** The text as compared: as shown, with every script's digits as 0-9 and every dash as a hyphen. */
export function plainText(raw: string): string {
  return visibleText(raw).replace(/\p{Nd}/gu, (d) => (d >= '0' && d <= '9' ? d : asciiDigit(d))).replace(DASHES, '-');
}

export function canonicalAlias(kind: AliasKind, raw: string): string {
  const text = plainText(raw);
  switch (kind) {
    case 'phone': {
      const plus = text.startsWith('+') ? '+' : '';
      return plus + text.replace(/\D+/g, '');
    }
    case 'handle':
      // A mail address is the one identity compared as received (see addressKey).
      if (isAddress(raw)) return addressKey(raw);
      return text.replace(/^@+/, '').replace(SPACES, '').toLowerCase();
    case 'name':
      return text.replace(SPACES, ' ').toLowerCase();
  }
}
