// The mailbox's own status sentence as the Email page shows it: the core's
// sentence for the account and its password, worded for the operator.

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

/**
 * What the page says about the account: the status sentence, and whether it
 * asks for something. A credential store that did not answer is not a missing
 * password: only a stored account without one is called missing.
 */
export function mailStatusLine(st: MailStatusFlags): { text: string; tone: 'ok' | 'warn'; passwordMissing: boolean } {
  const passwordMissing = st.configured && !st.has_password && !st.password_unknown;
  const tone = st.configured && st.has_password ? 'ok' : 'warn';
  return { text: statusSentence(st.detail), tone, passwordMissing };
}
