// Recognising the operator's approved answers in an outgoing text: the
// playbook's newest entries are read once per card, and a draft that carries
// one of their answers word for word says so.

import type { PlaybookEntry } from './recall';

/** How many playbook entries the check reads, newest first. */
export const APPROVED_ANSWERS_READ = 500;

// Case and runs of whitespace do not make an answer another answer.
const norm = (s: string) => s.normalize('NFC').replace(/\s+/gu, ' ').trim().toLocaleLowerCase();

/** The first entry whose whole answer the text contains, or null. */
export function approvedAnswerIn(text: string, entries: readonly PlaybookEntry[]): PlaybookEntry | null {
  const said = norm(text);
  if (said === '') return null;
  for (const e of entries) {
    const answer = norm(typeof e?.answer === 'string' ? e.answer : '');
    if (answer !== '' && said.includes(answer)) return e;
  }
  return null;
}
