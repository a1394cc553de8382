import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { welcomeCard } from '../../queue/record';
import { describeEntry, describeRow, tookLabel, watcherLabel } from './describe';

describe('an action-log row in words', () => {
  it.each([
    // The card kernel.
    ['card_proposed', 'watcher:mail:inbox', 'Reply to Tan', 'New card to approve: “Reply to Tan”', 'Email'],
    ['card_approved', 'ui:card-approve', 'Reply to Tan', 'You approved “Reply to Tan”', 'You'],
    ['card_rejected', 'ui:card-decide', null, 'You rejected a card', 'You'],
    ['card_snoozed', 'ui:card-decide', 'Invoice', 'You snoozed “Invoice”', 'You'],
    ['card_retired', 'system:card-retire', 'Invoice', '“Invoice” was withdrawn: its step was refused', 'Korvane'],
    ['act_fired_noop', 'practice:demo', 'Send invoice', 'Practice run of “Send invoice”: nothing was sent', 'Approvals'],
    ['act_failed_mail-send', null, 'Quote', 'Could not carry out “Quote”', 'Email'],
    // The native actions of the core.
    ['act_fired_web-composer', 'watcher:webchat:wa', 'Hi Mei', 'Typed the approved reply of “Hi Mei” into the chat, not sent yet', 'Web chat'],
    ['act_cleared_web-composer', 'watcher:webchat:wa', null, 'Took a typed reply back out of the chat', 'Web chat'],
    ['act_sent_web-send', 'conv:42', 'Hi Mei', 'Sent “Hi Mei” in the chat', 'Chats'],
    ['act_sent_partial_mail-send', 'watcher:mail:inbox', 'Quote', 'Sent an approved email, but no copy could be filed in Sent', 'Email'],
    ['act_fired_uia-fill', 'watcher:screen:till', 'Delivery', 'Filled in the form for “Delivery”', 'Screen watch'],
    ['act_cleared_uia-fill', 'watcher:screen:till', 'Delivery', 'Emptied the fields of a filled form again', 'Screen watch'],
    // The interface's own action rows, read alone: the first only says it started.
    ['act_noop', 'card:demo', null, 'Carrying out an approved action…', 'Approvals'],
    ['act_web-send', 'webchat:wa', 'Hi', 'Sending “Hi”…', 'Web chat'],
    ['act_web-send_failed', 'webchat:wa', null, 'Could not carry out an approved action', 'Web chat'],
    ['act_web-send_blocked', 'webchat:wa', 'Hi', 'Held back “Hi”: nothing was done', 'Web chat'],
    ['act_mcp_proposed', 'mcp:files', null, 'A request to a connected service waits as a card for your approval: nothing ran yet', 'MCP Connections'],
    ['act_mcp_done', 'mcp:files', null, 'Called a connected service you approved', 'MCP Connections'],
    // Upkeep rows of the core.
    ['customer_forget_cascade', 'spine:forget', null, 'A customer was forgotten with everything kept about them', 'You'],
    ['provider_write_allowed', 'system:provider-write', null, 'The coding agent ran a step you approved', 'Agents'],
    ['memory_retired_unused', 'system:retention', null, 'Retired a memory not used for a long time', 'Memory'],
    ['restore_refused', 'system:migration', null, 'A restore did not happen; nothing was changed', 'Korvane'],
    ['web_recycle_deferred_compose_hold', 'web-recycle:whatsapp', null, 'Waited with refreshing the chat page: a typed reply is still in its box', 'Web chat'],
    // Watchers' passes.
    ['window-gone', 'screen:till', null, 'The watched window is gone', 'Screen watch'],
    ['unchanged-pixels', 'screen:till', null, 'Checked: nothing new', 'Screen watch'],
    ['offline', 'mail:inbox', null, 'Could not be reached', 'Email'],
    ['signed-out', 'mail:inbox', null, 'Signed out: sign in again to go on', 'Email'],
    ['carded', 'webchat:telegram', null, 'Made a card for you to review', 'Web chat'],
    // An automation's own words.
    ['new_message_seen', 'mod:42', null, 'New message seen', 'Automations'],
    [null, null, null, 'Something happened', 'Korvane'],
  ])('%s from %s', (classification, watcher, title, what, who) => {
    const d = describeEntry(classification, watcher, title);
    expect(d.what).toBe(what);
    expect(d.who).toBe(who);
  });

  it.each([
    ['card_proposed', 'conv:conv-43f9', 'mail-send', 'Email'],
    ['card_proposed', 'conv:conv-43f9', 'web-send', 'Chats'],
    ['act_sent_mail-send', 'conv:conv-43f9', null, 'Email'],
    ['act_mail-send', 'card:conv-43f9', null, 'Email'],
    ['panic_stop', 'system:stop', null, 'You'],
    ['panic_resume', 'system:stop', null, 'You'],
  ])('%s from %s of a %s card is listed under %s', (classification, watcher, handler, who) => {
    expect(describeEntry(classification, watcher, 'Re: Friday', handler).who).toBe(who);
  });

  it('never shows the raw watcher id as who', () => {
    expect(watcherLabel('mod:3f9a-77')).toBe('Automations');
    expect(watcherLabel('weird')).toBe('Korvane');
  });

  // What the Parts write is said in words, never as the stored word itself.
  it.each([
    'card_proposed', 'act_fired_noop', 'act_sent_mail-send', 'act_cleared_web-composer', 'act_uia-fill-clear', 'customer_forget_cascade',
    'memory_retired_superseded', 'restore_put_back_older', 'form_targets_migration_failed', 'cloud_key_keychain_migration_failed',
    'web_dive_reload_deferred_compose_hold', 'skipped-unsupported', 'rate-limited', 'dived', 'conversation', 'throttled', 'panic_stop', 'panic_resume',
    'act_sent_indeterminate_web-send', 'act_web-send_indeterminate',
  ])('%s reads as words', (c) => {
    expect(describeEntry(c, 'system:x', null).what).not.toMatch(/[a-z]_[a-z]|^[a-z]+-[a-z]+$/);
  });
});

describe('a feed row naming its card', () => {
  afterEach(() => setLanguage('en'));
  const row = { classification: 'card_approved', watcher_id: 'ui:card-approve' };

  it('names the practice card in the language chosen now, not the one it was stored in', async () => {
    await setLanguage('ms');
    expect(describeRow(row, welcomeCard(1)).what).toBe('Anda meluluskan “Kad pertama anda. Kad latihan.”');
  });

  it('names any other card by its stored title, and a card no longer known not at all', () => {
    expect(describeRow(row, { ...welcomeCard(1), id: 'c1', title: 'Reply to Tan' }).what).toBe('You approved “Reply to Tan”');
    expect(describeRow(row, undefined).what).toBe('You approved a card');
  });
});

describe('how long a step took', () => {
  it.each([
    ['not timed', null, ''],
    ['too quick to matter', 0, ''],
    ['just under a tenth', 99, ''],
    ['a short pass', 340, '0.3 s'],
    ['a long pass', 12_345, '12.3 s'],
  ])('%s', (_name, ms, said) => {
    expect(tookLabel(ms)).toBe(said);
  });
});
