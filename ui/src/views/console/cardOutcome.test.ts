import { describe, expect, it } from 'vitest';
import { cardOutcome, type OutcomeRow } from './cardOutcome';
import type { HoldEnd } from '../../sends/holdQueue';

const row = (classification: string, ts: number, action_text = '', card_id = 'c1'): OutcomeRow => ({ classification, action_text, card_id, ts });

describe('what became of an approved card', () => {
  it.each<{ name: string; handler: string; rows: OutcomeRow[]; ended?: HoldEnd; state: string; says: RegExp; reason?: RegExp }>([
    { name: 'an email that went out', handler: 'mail-send', rows: [row('act_mail-send', 1), row('act_sent_mail-send', 2)], state: 'done', says: /^Sent\. The email went out/ },
    { name: 'a chat reply that went out', handler: 'web-send', rows: [row('act_web-send', 1), row('act_sent_web-send', 2)], state: 'done', says: /^Sent\. The reply went out in the chat/ },
    { name: 'a practice card', handler: 'act-noop', rows: [row('act_noop', 1), row('act_fired_noop', 2)], state: 'done', says: /nothing left this computer/ },
    { name: 'a send still under way', handler: 'mail-send', rows: [row('act_mail-send', 2)], state: 'under-way', says: /^Sending now/ },
    {
      name: 'an email the server refused, with why',
      handler: 'mail-send',
      rows: [row('act_mail-send_failed', 2, 'mail-send submit approved reply · NOT done: paused (panic-stop)')],
      state: 'failed',
      says: /^Not sent: it failed/,
      reason: /halted/,
    },
    { name: 'a send that may have left', handler: 'web-send', rows: [row('act_web-send_indeterminate', 2)], state: 'unsure', says: /may have gone out/ },
    { name: 'a send held back by the rate limit', handler: 'web-send', rows: [row('act_web-send_blocked', 2, 'web-send x · held back (rate), nothing was done')], state: 'held-back', says: /Held back/, reason: /Too many/ },
    {
      name: 'a later success after a failure',
      handler: 'mail-send',
      rows: [row('act_mail-send', 6), row('act_sent_mail-send', 7), row('act_mail-send', 1), row('act_mail-send_failed', 2, '· NOT done: x')],
      state: 'done',
      says: /^Sent/,
    },
    { name: 'rows of another card or kind say nothing of this one', handler: 'mail-send', rows: [row('act_mail-send', 2, '', 'c2'), row('act_noop', 3)], state: 'not-run', says: /Nothing was sent/ },
    { name: 'undone in this run', handler: 'mail-send', rows: [], ended: { kind: 'undone' }, state: 'undone', says: /^Undone/ },
    { name: 'cancelled by Stop', handler: 'web-send', rows: [], ended: { kind: 'stopped' }, state: 'undone', says: /Stop/ },
    { name: 'refused before the executor ran', handler: 'web-send', rows: [], ended: { kind: 'failed', error: 'Held send refused by your do-not-send list' }, state: 'failed', says: /^Not sent/ },
    { name: 'a card whose action is only a decision', handler: 'quote-paid', rows: [], state: 'unknown', says: /approval is stored/ },
  ])('$name', ({ handler, rows, ended, state, says, reason }) => {
    const out = cardOutcome({ id: 'c1', handler }, rows, ended ?? null, 0);
    expect(out.state).toBe(state);
    expect(out.text).toMatch(says);
    if (reason) expect(out.reason).toMatch(reason);
  });
});
