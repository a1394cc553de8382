// How a command's rejection reads to the operator: the core's own text, turned
// into a sentence where the text is one the operator cannot act on as written
// (a store constraint, an argument error), and whether trying again can help.

import { errorKind, errorText, type ErrorKind } from '../bridge/errors';
import { t } from '../i18n';

export interface Refusal {
  /** What the operator reads first. */
  sentence: string;
  /** The core's text as it came, for a detail line; null when the sentence is that text. */
  detail: string | null;
  /** True when the same call may succeed later unchanged (a peer that is down, a busy store). */
  retry: boolean;
}

// Kinds whose failures come from something outside that may come back.
const PASSING: ReadonlySet<ErrorKind> = new Set<ErrorKind>([
  'local-model', 'cloud-model', 'kitchen', 'embedding', 'mcp', 'mcp-offline', 'mcp-throttled',
  'mcp-signin-timeout', 'web', 'window', 'ocr', 'uia', 'download', 'mail-unreachable', 'mail-throttled', 'provider',
]);

/** The core's sentence-like texts that the operator needs in other words; first match wins. */
const SENTENCES: { test: RegExp; say: (m: RegExpExecArray) => string; retry?: boolean }[] = [
  { test: /UNIQUE constraint failed: shifts\.staff_id, shifts\.date/, say: () => t('This person already has a shift on that day. Open that shift to change it.') },
  { test: /database is (locked|busy)|SQLITE_BUSY/i, say: () => t('The data file is busy. Try again in a moment.'), retry: true },
  { test: /^db not initialized/, say: () => t('Korvane’s data file did not open when it started, so nothing can be read or saved. Close Korvane and start it again.') },
  { test: /^customer refused: empty display name/, say: () => t('Give the customer a name.') },
  { test: /^alias refused: empty canonical value/, say: () => t('Type a phone number, chat handle or name.') },
  { test: /^alias refused: NRIC-shaped/, say: () => t('An identity card number is never kept as a way to know a customer.') },
  { test: /^alias refused: this (phone|handle|name) already belongs/, say: (m) => aliasTaken(m[1]) },
  { test: /^alias refused: customer is merged|^link refused: customer is merged/, say: () => t('This customer was merged into another one. Use that customer instead.') },
  { test: /^alias refused: no such customer|^link refused: no such customer|^merge refused: (winner|loser) does not exist/, say: () => t('This customer is no longer on record.') },
  { test: /^merge refused: a customer cannot merge into itself|^decline refused: a pair needs two distinct/, say: () => t('Choose two different customers.') },
  { test: /^merge refused: (winner|loser) is already merged/, say: () => t('One of the two customers was already merged into another one.') },
  { test: /^link refused: no such \w+ row/, say: () => t('That record is no longer there.') },
  { test: /^shell not available/, say: () => t('This works only inside the Korvane window.') },
  { test: /^Command \S+ not found$/, say: () => t('This part of Korvane is not in this version yet.') },
  {
    test: /^invalid args `|^command \S+ missing required key|^state not managed/,
    say: () => t('Korvane sent this request in a form the core does not accept. This is a fault in Korvane, not something you did.'),
  },
];

function aliasTaken(kind: string): string {
  switch (kind) {
    case 'phone':
      return t('This phone number already belongs to another customer.');
    case 'handle':
      return t('This chat handle already belongs to another customer.');
    default:
      return t('This name already belongs to another customer.');
  }
}

/** The text without the kind word and the store's own "sqlite: " lead. */
function bare(text: string, kind: ErrorKind | null): string {
  let s = kind ? text.slice(kind.length + 1).trimStart() : text;
  if (s.startsWith('sqlite: ')) s = s.slice(8);
  return s;
}

function capitalised(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s;
}

export function readRefusal(err: unknown): Refusal {
  const text = errorText(err);
  const kind = errorKind(text);
  const core = bare(text, kind);
  for (const rule of SENTENCES) {
    const m = rule.test.exec(core);
    if (m) return { sentence: rule.say(m), detail: text, retry: rule.retry ?? false };
  }
  // "send refused: …", "alias refused: …": the core said no, and says it again to the same call.
  const saidNo = /^[\w-]+ refused:/.test(core);
  const retry = !saidNo && (kind !== null ? PASSING.has(kind) : !/not allowed|invalid|unknown/i.test(core));
  return { sentence: capitalised(core) || t('Korvane could not do this.'), detail: core === text ? null : text, retry };
}
