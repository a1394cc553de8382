// The canonical form of an alias: two mentions of one phone number, handle or
// name must compare equal in the customer register.

export type AliasKind = 'phone' | 'handle' | 'name';

const SPACES = /[\s\u00a0\u3000]+/gu;

export function canonicalAlias(kind: AliasKind, raw: string): string {
  const text = raw.normalize('NFKC').trim();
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
