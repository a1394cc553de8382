// The canonical form of an alias the operator types: two mentions of one phone
// number, handle or name must compare equal in the customer register.

import { canonicalAlias } from '../../loops/customerAlias';

export { canonicalAlias, type AliasKind } from '../../loops/customerAlias';

/** One alias as the search sees it. */
export interface KnownAs {
  kind: string;
  value: string;
  raw: string | null;
}

/**
 * Whether a customer answers to what the operator typed in the search: part of the
 * name, of any alias as stored or as first written, or the digits of a phone number.
 */
export function customerMatches(displayName: string, aliases: readonly KnownAs[], query: string): boolean {
  const q = query.normalize('NFKC').trim().toLowerCase();
  if (!q) return true;
  const texts = [displayName, ...aliases.flatMap((a) => [a.value, a.raw ?? ''])].map((x) => x.normalize('NFKC').toLowerCase());
  if (texts.some((x) => x.includes(q))) return true;
  const handle = canonicalAlias('handle', q);
  if (handle && aliases.some((a) => a.kind === 'handle' && a.value.includes(handle))) return true;
  const digits = q.replace(/\D+/g, '');
  // A few digits alone match too much; three is the shortest run anyone types to find a number.
  return digits.length >= 3 && digits.length === q.replace(/[\s()+\-.]+/g, '').length && aliases.some((a) => a.kind === 'phone' && a.value.includes(digits));
}

/** An alias as the operator wrote it (the stored form when nothing was kept of that), and the stored form for a hover. */
export function aliasShown(a: KnownAs): { text: string; stored: string | undefined } {
  const raw = a.raw?.trim();
  return raw ? { text: raw, stored: raw === a.value ? undefined : a.value } : { text: a.value, stored: undefined };
}
