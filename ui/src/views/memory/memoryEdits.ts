// What the Memory page sends to the core: pure builders, kept apart from the view so they can be tested.

/** A fact saved by the operator: tier "user_saved", kept without a vector when embedding failed. */
export function factToSave(content: string, embedding: number[] | null, now: number, id?: string) {
  return {
    id: id ?? `mem-${now}-${Math.floor(Math.random() * 1e6)}`,
    content,
    kind: 'fact',
    source: 'user_saved',
    ts: now,
    ...(embedding && embedding.length > 0 ? { embedding } : {}),
  };
}

/** Key and value trimmed; nothing to set when either is empty. */
export function hardFactToSet(key: string, value: string) {
  const k = key.trim();
  const v = value.trim();
  if (!k || !v) return null;
  return { key: k, value: v, source: 'user_command' };
}

export function playbookToSave(theme: string, answer: string, now: number) {
  return { theme, answer, ts: now };
}

/** The notes of another assistant's memory file: paragraphs separated by blank lines, trimmed, empty ones dropped. */
export function notesFromText(text: string): string[] {
  return text
    .split(/\r?\n\s*\r?\n/)
    .map((n) => n.trim())
    .filter((n) => n.length > 0);
}

/** A note brought in from another assistant: its id follows the file and position, so a second run replaces it. */
export function foreignNoteToSave(source: string, file: string, index: number, content: string, now: number) {
  return { id: `foreign:${source}:${file}:${index}`, content, kind: 'fact', topic_tags: `${source}/${file}`, source: 'imported', ts: now };
}
