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
