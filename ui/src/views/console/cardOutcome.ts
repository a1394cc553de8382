// What became of an approved card's action, read from the action log rows
// the executor wrote for that card once each outcome was known: sent, done,
// failed and why, held back, or never run because it was undone or stopped.

import { t } from '../../i18n';
import { refusalSentence } from '../../loops/refusal';
import { HANDLER_LANE } from '../../sends/holdWindows';
import type { Card } from '../../queue/record';
import type { HoldEnd } from '../../sends/holdQueue';

export interface OutcomeRow {
  classification: string | null;
  action_text?: string | null;
  card_id: string | null;
  ts: number;
  id?: number;
}

export type OutcomeState = 'done' | 'failed' | 'unsure' | 'held-back' | 'undone' | 'not-run' | 'unknown';

export interface CardOutcome {
  state: OutcomeState;
  /** The sentence the card shows. */
  text: string;
  /** Why, for a failure or a held-back action. */
  reason?: string;
  /** The failure as it came, for support. */
  detail?: string;
}

// The kinds whose rows speak for a card's own action (a compose-clear row is
// written under the compose card, for an undo).
const OWN_KINDS: Record<string, string[]> = {
  'act-noop': ['noop'],
  'web-send': ['web-send'],
  'mail-send': ['mail-send'],
  'form-fill': ['uia-fill'],
  'compose-draft': ['web-compose'],
};

/** The executor's row of one kind: "act_<kind>" with an optional outcome suffix. */
function readRow(row: OutcomeRow, kinds: readonly string[]): { kind: string; suffix: string } | null {
  const c = row.classification ?? '';
  for (const kind of kinds) {
    const base = `act_${kind}`;
    if (c === base) return { kind, suffix: '' };
    if (c.startsWith(`${base}_`)) {
      const suffix = c.slice(base.length + 1);
      if (['failed', 'blocked', 'indeterminate'].includes(suffix)) return { kind, suffix };
    }
  }
  return null;
}

function doneText(kind: string): string {
  switch (kind) {
    case 'mail-send':
      return t('Sent. The email went out.');
    case 'web-send':
      return t('Sent. The reply went out in the chat.');
    case 'web-compose':
      return t('Typed into the chat. It is not sent until you approve sending it.');
    case 'uia-fill':
      return t('Filled into the window. Forms shows each field.');
    default:
      return t('Done. This was practice, so nothing left this computer.');
  }
}

/**
 * The outcome of an approved card with an action. `rows` are action-log rows
 * in any order; `ended` is how this session saw the card's hold end, which
 * speaks where no row was written (undone, stopped, refused before the
 * executor ran).
 */
export function cardOutcome(card: Pick<Card, 'id' | 'handler'>, rows: readonly OutcomeRow[], ended: HoldEnd | null): CardOutcome {
  const kinds = card.handler ? OWN_KINDS[card.handler] : undefined;
  if (!kinds) return { state: 'unknown', text: t('Your approval is stored.') };
  let latest: { row: OutcomeRow; read: { kind: string; suffix: string } } | null = null;
  for (const row of rows) {
    if (row.card_id !== card.id) continue;
    const read = readRow(row, kinds);
    if (!read) continue;
    if (!latest || row.ts > latest.row.ts || (row.ts === latest.row.ts && (row.id ?? 0) > (latest.row.id ?? 0))) latest = { row, read };
  }
  if (latest) {
    const { row, read } = latest;
    switch (read.suffix) {
      case '':
        return { state: 'done', text: doneText(read.kind) };
      case 'failed': {
        const raw = /· NOT done: (.*)$/s.exec(row.action_text ?? '')?.[1]?.trim();
        return { state: 'failed', text: t('Not sent: it failed.'), reason: raw ? refusalSentence(raw) : undefined, detail: raw };
      }
      case 'indeterminate':
        return { state: 'unsure', text: t('It may have gone out: look at the chat before sending it again.') };
      case 'blocked':
        return { state: 'held-back', text: t('Held back: nothing was sent.'), reason: heldBackReason(row.action_text) };
    }
  }
  switch (ended?.kind) {
    case 'undone':
      return { state: 'undone', text: t('Undone. Nothing was sent.') };
    case 'stopped':
      return { state: 'undone', text: t('Cancelled by Stop. Nothing was sent.') };
    case 'paused':
      return { state: 'held-back', text: t('Held back: nothing was sent.'), reason: t('Everything was stopped at the time.') };
    case 'failed':
      return ended.mayHaveLeft
        ? { state: 'unsure', text: t('It may have gone out: look at the chat before sending it again.') }
        : { state: 'failed', text: t('Not sent: it failed.'), reason: refusalSentence(ended.error), detail: ended.error };
    case 'fired':
      // Fired, its row not read yet.
      return { state: 'unknown', text: t('Carried out. Its result is being recorded.') };
  }
  // No row and no hold: its hold never fired.
  return card.handler && HANDLER_LANE[card.handler]
    ? { state: 'not-run', text: t('Nothing was sent: it was undone or stopped before it went out.') }
    : { state: 'unknown', text: t('Your approval is stored.') };
}

function heldBackReason(text: string | null | undefined): string | undefined {
  const m = /held back \(([\w-]+)\)/.exec(text ?? '');
  switch (m?.[1]) {
    case 'paused':
      return t('Everything was stopped at the time.');
    case 'rate':
      return t('Too many messages went out in that minute.');
    default:
      return undefined;
  }
}
