// The mailbox's own status sentence as the Email page shows it: the core's
// sentence for the account and its password, worded for the operator.

import { msg, t } from '../../i18n';

export interface MailStatusFlags {
  configured: boolean;
  has_password: boolean;
  password_unknown: boolean;
  detail: string;
}

/** The core's status sentence with a capital and a full stop; empty when it gave none. */
export function statusSentence(detail: string): string {
  const d = detail.trim();
  if (!d) return '';
  const first = d[0].toUpperCase() + d.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// The core's sentences, said in the operator's language; one it does not know shows as it came.
const SAID: [RegExp, string][] = [
  [/^your mailbox is set up/i, msg('Your mailbox is set up. The password is kept in this computer’s own credential store, so it never goes into a backup.')],
  [/credential store did not answer/i, msg('This computer’s credential store did not answer, so whether a password is saved is unknown.')],
  [/no password is stored yet/i, msg('The mailbox details are saved, but no password is stored yet.')],
  [/not for these mail servers/i, msg('A password is saved, but not for these mail servers. Enter the password again.')],
  [/^no mailbox is set up yet/i, msg('No mailbox is set up yet.')],
  [/stored mail account could not be read/i, msg('The saved mailbox details could not be read. Enter them again.')],
  [/stored mail account is not usable/i, msg('The saved mailbox details cannot be used. Enter them again.')],
];

/** The status sentence in the chosen language. */
export function statusWords(detail: string): string {
  const d = detail.trim();
  for (const [test, text] of SAID) if (test.test(d)) return t(text);
  return statusSentence(d);
}

/**
 * What the page says about the account: the status sentence, and whether it
 * asks for something. A credential store that did not answer is not a missing
 * password: only a stored account without one is called missing.
 */
export function mailStatusLine(st: MailStatusFlags): { text: string; tone: 'ok' | 'warn'; passwordMissing: boolean } {
  const passwordMissing = st.configured && !st.has_password && !st.password_unknown;
  const tone = st.configured && st.has_password ? 'ok' : 'warn';
  return { text: statusWords(st.detail), tone, passwordMissing };
}
