import { describe, expect, it, vi } from 'vitest';
import { cardOutcome, type OutcomeRow } from './cardOutcome';
import { refusalSentence } from '../../loops/refusal';
import { createCardQueue } from '../../queue/queue';
import { CARD_ACTION_TEXTS, registerCardActions } from '../../sends/cardActions';
import { createExecutor, operatorText, type ExecResult } from '../../sends/executor';
import { createHoldQueue, type HoldEnd } from '../../sends/holdQueue';
import { fakeCore, pinClock } from '../../testing/fakeCore';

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

describe('a card whose hold ended before its rows are read', () => {
  pinClock(1_700_000_000_000);

  // Before its rows are read, the card says what became of it by how its hold
  // ended: that carries the core's reason, not the operator's line made of it.
  it('a held mail send the core refuses ends its hold with the core\'s reason, which the card gives', async () => {
    const refusal = 'mail: not-configured: no mailbox is set up yet. Add your mail account in Settings';
    const core = fakeCore({
      db_list_pending_sends: () => [],
      act_approve: () => 'token-1',
      mail_send: () => {
        throw refusal;
      },
    });
    const ends = new Map<string, HoldEnd>();
    const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify: vi.fn(), laneHoldMs: () => 10_000, ended: (ref, e) => void ends.set(ref, e) });
    const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
    // Worded for the operator, as the window does.
    const texts = () => ({ ...CARD_ACTION_TEXTS, notDone: (r: ExecResult) => operatorText(r) ?? (r.status === 'failed' ? refusalSentence(r.error) : 'not done') });
    registerCardActions({ queue: q, holds, executor: createExecutor({ invoke: core.invoke, isPaused: () => false }), holdMs: () => 10_000, policy: () => null, texts });
    const handlerPayload = { account: 'op@shop.test', to: 'ann@example.test', subject: 'Re: Friday', text: 'See you at ten.' };
    const { id } = q.claimAdd()({ kind: 'reply', title: 'Send', hash: 'mail-refused', source: { kind: 'conv', ref: 'conv-1' }, handler: 'mail-send', handlerPayload }) as { id: string };
    await q.setStatus(id, 'approved');
    const card = q.get(id)!;
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(ends.get(card.id)).toEqual({ kind: 'failed', error: refusal, mayHaveLeft: false });
    expect(cardOutcome(card, [], ends.get(card.id) ?? null)).toMatchObject({ state: 'failed', reason: 'No mailbox is set up yet.', detail: refusal });
  });
});
