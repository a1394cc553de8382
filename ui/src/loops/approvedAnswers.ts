// Recognising the operator's approved answers in an outgoing text: the
// playbook's newest entries are read once per card, and a draft that carries
// one of their answers word for word, as whole words, says so.

import type { PlaybookEntry } from './recall';

/** How many playbook entries the check reads, newest first. */
export const APPROVED_ANSWERS_READ = 500;

// Case and runs of whitespace do not make an answer another answer.
const norm = (s: string) => s.normalize('NFC').replace(/\s+/gu, ' ').trim().toLocaleLowerCase();

// A letter or digit of a script written with spaces between words: beside
// another such character it continues a word ("Yes" in "yesterday"). Scripts
// written without spaces (Chinese, Japanese, Thai, …) have no such edge.
const WORD = /[\p{L}\p{N}\p{M}]/u;
const UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
const wordChar = (c: string | undefined) => c !== undefined && WORD.test(c) && !UNSPACED.test(c);

/** Whether `answer` stands in `said` as a whole: not the start, end or middle of a longer word. */
function standsWhole(said: string, answer: string): boolean {
  const first = String.fromCodePoint(answer.codePointAt(0)!);
  const last = [...answer].pop()!;
  for (let at = said.indexOf(answer); at >= 0; at = said.indexOf(answer, at + 1)) {
    const before = [...said.slice(0, at)].pop();
    const after = said.slice(at + answer.length) ? String.fromCodePoint(said.codePointAt(at + answer.length)!) : undefined;
    if (!(wordChar(before) && wordChar(first)) && !(wordChar(after) && wordChar(last))) return true;
  }
  return false;
}

/** The first entry whose whole answer the text contains, as whole words, or null. */
export function approvedAnswerIn(text: string, entries: readonly PlaybookEntry[]): PlaybookEntry | null {
  const said = norm(text);
  if (said === '') return null;
  for (const e of entries) {
    const answer = norm(typeof e?.answer === 'string' ? e.answer : '');
    if (answer !== '' && standsWhole(said, answer)) return e;
  }
  return null;
}
