// The canonical form of an alias the operator types: two mentions of one phone
// number, handle or name must compare equal in the customer register.

import { addressShown, canonicalAlias } from '../../loops/customerAlias';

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

/** Whether a kept writing is a writing of the alias itself, not a label met beside it (a name a stranger chose). */
function writes(a: KnownAs, raw: string): boolean {
  if (a.kind !== 'phone' && a.kind !== 'handle' && a.kind !== 'name') return raw === a.value;
  if (canonicalAlias(a.kind, raw) === a.value) return true;
  // A chat name kept as that chat's handle: the channel, a colon, the name.
  return a.kind === 'handle' && a.value.endsWith(`:${canonicalAlias('name', raw)}`);
}

/**
 * An alias as the operator wrote it (the stored form when nothing was kept of
 * that, or what was kept is not a writing of it), and the stored form for a
 * hover. A mail address shows what is hidden in it.
 */
export function aliasShown(a: KnownAs): { text: string; stored: string | undefined } {
  const raw = a.raw?.trim();
  const written = raw && writes(a, raw) ? raw : a.value;
  const text = a.kind === 'handle' && a.value.includes('@') ? addressShown(written) : written;
  return { text, stored: text === a.value ? undefined : a.value };
}
