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
      return text.replace(/^@+/, '').replace(SPACES, '').toLowerCase();
    case 'name':
      return text.replace(SPACES, ' ').toLowerCase();
  }
}
