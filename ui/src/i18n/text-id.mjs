// The id of an English interface text: whitespace collapsed, FNV-1a 32 over the
// UTF-16 code units, base 36, last seven characters of the zero-padded form.
// Plain JavaScript so that the language build step and the check script share it.

export function normalizeText(text) {
  return text.replace(/\s+/g, ' ').trim();
}

export function textId(text) {
  const s = normalizeText(text);
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(36).padStart(7, '0').slice(-7);
}
