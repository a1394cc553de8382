// What became of an approved card's action, read from all the action-log rows
// of its latest action (the executor's and the core's): sent, done, failed and
// why, held back, may have gone, still under way, or never run because it was
// undone or stopped.

import { t } from '../../i18n';
import { refusalSentence } from '../../loops/refusal';
import { BOOKING, BOOKING_CONFIRMED, BOOKING_FAILED } from '../../loops/bookings';
import { HANDLER_LANE } from '../../sends/holdWindows';
import { bookingOf } from './cardCopy';
import type { Card } from '../../queue/record';
import { foldActions, RUN_STARTED_MS, type ActionLine, type ExecutorKind } from '../../sends/actionOutcome';
import type { HoldEnd } from '../../sends/holdQueue';

export interface OutcomeRow {
  classification: string | null;
  action_text?: string | null;
  card_id: string | null;
  ts: number;
  id?: number;
}

export type OutcomeState = 'done' | 'failed' | 'unsure' | 'held-back' | 'under-way' | 'undone' | 'not-run' | 'unknown';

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
const OWN_KINDS: Record<string, ExecutorKind[]> = {
  'act-noop': ['noop'],
  'web-send': ['web-send'],
  'mail-send': ['mail-send'],
  'form-fill': ['uia-fill'],
  'compose-draft': ['web-compose'],
};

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

function unsureText(kind: string, cutOff: boolean): string {
  switch (kind) {
    case 'mail-send':
      return t('It may have gone out: ask the recipient whether the email arrived before sending it again.');
    case 'web-send':
      return t('It may have gone out: look at the chat before sending it again.');
    default:
      return cutOff ? t('It was interrupted: it may or may not have been carried out.') : t('It may have gone out: look at the chat before sending it again.');
  }
}

/** What the card says of its latest action, by all of that action's rows. */
function fromLine(line: ActionLine<OutcomeRow>): CardOutcome {
  const send = line.kind === 'mail-send' || line.kind === 'web-send';
  switch (line.state) {
    case 'done':
      return { state: 'done', text: doneText(line.kind) };
    case 'partial':
      return line.kind === 'mail-send'
        ? { state: 'done', text: t('Sent. The email went out, but no copy could be filed in your Sent folder.') }
        : { state: 'done', text: t('Sent, but Korvane could not see it arrive in the chat.') };
    case 'failed': {
      const raw = /· NOT done: (.*)$/s.exec(line.outcome?.action_text ?? '')?.[1]?.trim();
      return { state: 'failed', text: t('Not sent: it failed.'), reason: raw ? refusalSentence(raw) : undefined, detail: raw };
    }
    case 'unsure':
      return { state: 'unsure', text: unsureText(line.kind, line.cutOff) };
    case 'held-back':
      return { state: 'held-back', text: t('Held back: nothing was sent.'), reason: heldBackReason(line.outcome?.action_text) };
    case 'under-way':
    case 'proposed':
      return { state: 'under-way', text: send ? t('Sending now. This says whether it went once that is known.') : t('Carrying it out now.') };
  }
}

/**
 * The outcome of an approved card with an action. `rows` are action-log rows
 * in any order; `ended` is how this session saw the card's hold end, which
 * speaks where no row was written (undone, stopped, refused before the
 * executor ran). `runStartedMs`: when this run's executor started.
 */
export function cardOutcome(
  card: Pick<Card, 'id' | 'handler' | 'handlerPayload'>,
  rows: readonly OutcomeRow[],
  ended: HoldEnd | null,
  runStartedMs: number = RUN_STARTED_MS,
): CardOutcome {
  if (card.handler === BOOKING) return bookingOutcome(card, rows);
  const kinds = card.handler ? OWN_KINDS[card.handler] : undefined;
  if (!kinds) return { state: 'unknown', text: t('Your approval is stored.') };
  const mine = rows.filter((r) => r.card_id === card.id);
  const lines = foldActions(mine, runStartedMs)
    .map((f) => f.action)
    .filter((a): a is ActionLine<OutcomeRow> => a !== null && kinds.includes(a.kind));
  const latest = lines[lines.length - 1];
  if (latest) return fromLine(latest);
  switch (ended?.kind) {
    case 'undone':
      return { state: 'undone', text: t('Undone. Nothing was sent.') };
    case 'stopped':
      return { state: 'undone', text: t('Cancelled by Stop. Nothing was sent.') };
    case 'paused':
      return { state: 'held-back', text: t('Held back: nothing was sent.'), reason: t('Everything was stopped at the time.') };
    case 'failed':
      return ended.mayHaveLeft
        ? { state: 'unsure', text: unsureText(kinds[0], false) }
        : { state: 'failed', text: t('Not sent: it failed.'), reason: refusalSentence(ended.error), detail: ended.error };
    case 'fired':
      // Fired, its rows not read yet.
      return { state: 'under-way', text: t('Carried out. Its result is being recorded.') };
  }
  // No row and no hold: its hold never fired.
  return card.handler && HANDLER_LANE[card.handler]
    ? { state: 'not-run', text: t('Nothing was sent: it was undone or stopped before it went out.') }
    : { state: 'unknown', text: t('Your approval is stored.') };
}

/** An approved booking: in the calendar, or refused by the store, by the row its approval wrote. */
function bookingOutcome(card: Pick<Card, 'id' | 'handlerPayload'>, rows: readonly OutcomeRow[]): CardOutcome {
  const row = rows
    .filter((r) => r.card_id === card.id && (r.classification === BOOKING_CONFIRMED || r.classification === BOOKING_FAILED))
    .sort((a, b) => a.ts - b.ts || (a.id ?? 0) - (b.id ?? 0))
    .pop();
  const booked = bookingOf(card);
  if (row?.classification === BOOKING_CONFIRMED) {
    return booked
      ? { state: 'done', text: t('Booked: {name} is in the calendar on {date} at {time}.', booked) }
      : { state: 'done', text: t('Booked: it is in the calendar.') };
  }
  if (row) {
    const raw = /NOT saved: (.*)$/s.exec(row.action_text ?? '')?.[1]?.trim();
    return { state: 'failed', text: t('Not booked: the calendar could not save it.'), reason: raw ? refusalSentence(raw) : undefined, detail: raw };
  }
  return { state: 'unknown', text: t('Your approval is stored.') };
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
