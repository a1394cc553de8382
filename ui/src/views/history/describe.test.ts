import { describe, expect, it } from 'vitest';
import { describeEntry, watcherLabel } from './describe';

describe('an action-log row in words', () => {
  it.each([
    ['card_proposed', 'mail:inbox', 'Reply to Tan', 'New card to approve: “Reply to Tan”', 'Email'],
    ['card_approved', 'ui:card-approve', 'Reply to Tan', 'You approved “Reply to Tan”', 'You'],
    ['card_rejected', 'ui:card-decide', null, 'You rejected a card', 'You'],
    ['card_snoozed', 'ui:card-decide', 'Invoice', 'You snoozed “Invoice”', 'You'],
    ['card_retired', 'system:card-retire', 'Invoice', '“Invoice” was withdrawn: its step was refused', 'Korvane'],
    ['act_fired_noop', 'practice:demo', 'Send invoice', 'Practice run of “Send invoice”: nothing was sent', 'Korvane'],
    ['act_noop', 'card:demo', null, 'A practice run: nothing was sent', 'Korvane'],
    ['act_fired_web-send', 'webchat:wa', 'Hi Mei', 'Carried out “Hi Mei”', 'Web chat'],
    ['act_failed_mail-send', null, 'Quote', 'Could not carry out “Quote”', 'Korvane'],
    ['act_web-send_failed', 'webchat:wa', null, 'Could not carry out an approved action', 'Web chat'],
    ['act_web-send_blocked', 'webchat:wa', 'Hi', 'Held back “Hi”: nothing was done', 'Web chat'],
    ['customer_forget_cascade', 'ui:forget', null, 'A customer was forgotten with everything kept about them', 'You'],
    ['window-gone', 'screen:till', null, 'Something went wrong: window gone', 'Screen watch'],
    ['new_message_seen', 'conv:42', null, 'New message seen', 'Chats'],
    [null, null, null, 'Something happened', 'Korvane'],
  ])('%s from %s', (classification, watcher, title, what, who) => {
    const d = describeEntry(classification, watcher, title);
    expect(d.what).toBe(what);
    expect(d.who).toBe(who);
  });

  it('never shows the raw watcher id as who', () => {
    expect(watcherLabel('mod:3f9a-77')).toBe('Automations');
    expect(watcherLabel('weird')).toBe('Korvane');
  });
});
