/** Up to two initials of a contact's name for its avatar ("?" when there are none). */
export function initials(source: string, separators: RegExp = /\s+/u): string {
  const letters = source
    .split(separators)
    .filter(Boolean)
    .slice(0, 2)
    .map((w) => Array.from(w)[0] ?? '')
    .join('')
    .toUpperCase();
  return letters || '?';
}
