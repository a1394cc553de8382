import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import type { ReplyDrafter } from './replyDraft';
import { createScreenChatMirror, looksLikeChat, stableContact } from './screenChat';
import type { OcrBox } from './screenSeen';

const box = (text: string, y: number): OcrBox => ({ text, x: 0, y, w: 100, h: 10, conf: 0.9 });
const chatBoxes = [box('Mei Ling', 0), box('Hi, is Saturday free? 10:02', 20), box('Yes it is 10:05', 40), box('Book me at 4 pm 10:07', 60)];
const CTX = { watcherId: 'screen:L1', appName: 'WhatsApp', title: 'WhatsApp', draftMode: 'mirror' as const };

describe('chat recognition', () => {
  it.each([
    ['three message times', chatBoxes, true],
    ['times with am and pm', [box('ok 9:15 am', 0), box('sure 9.20 PM', 20), box('fine 11:00pm', 40)], true],
    ['two times only', chatBoxes.slice(0, 3), false],
    ['numbers that are no times', [box('Total 1,250.00', 0), box('Qty 12', 20), box('3.5 kg', 40)], false],
  ])('%s', (_n, boxes, chat) => expect(looksLikeChat(boxes)).toBe(chat));

  it.each([
    ['named on screen', 'Mei Ling', 'WhatsApp', 'Mei Ling\nhello', true],
    ['named in the title only', 'Arjun', 'Chat with Arjun', 'hello', true],
    ['Unknown', 'Unknown', 'Unknown', 'Unknown', false],
    ['You', 'You', 'You', 'You', false],
    ['blank', ' ', 'x', 'x', false],
    ['a name the screen does not show', 'Mei Ling', 'WhatsApp', 'hello', false],
  ])('contact %s', (_n, contact, title, text, stable) => expect(stableContact(contact.trim(), title, text)).toBe(stable));
});

function mirrorWith(raw: string, opts: { failSave?: boolean; draft?: ReplyDrafter; report?: (err: unknown) => void } = {}) {
  const stored: any[] = [];
  const convs: any[] = [];
  const core = fakeCore({
    run_smart_regex: () => ({ task: 'extract_conversation', raw, elapsed_ms: 1, model: 'tiny' }),
    db_list_messages: (a) => stored.filter((m) => m.conversation_id === a.conversationId),
    db_list_conversations: () => convs,
    db_save_conversation: (a) => {
      const i = convs.findIndex((c) => c.id === a.conversation.id);
      if (i >= 0) convs[i] = a.conversation;
      else convs.push(a.conversation);
      return null;
    },
    db_save_messages: (a) => {
      if (opts.failSave) throw 'db: disk full';
      stored.push(...a.messages);
      return null;
    },
  });
  const mirror = createScreenChatMirror({
    invoke: core.invoke,
    ensureModel: async () => {},
    draft: opts.draft,
    report: opts.report,
    clock: { now: () => 1000, setTimeout: () => 0, clearTimeout: () => {} },
  });
  return { core, mirror, stored, convs };
}

const chat = (contact: string, messages: [string, string][]) =>
  JSON.stringify({ is_conversation: true, source: 'whatsapp', contact, messages: messages.map(([from, text]) => ({ from, text })) });

describe('the chat mirror', () => {
  it('saves the messages once, under a conversation of the loop, and counts only new ones', async () => {
    const m = mirrorWith(chat('Mei Ling', [['them', 'Hi, is Saturday free?'], ['me', 'Yes it is'], ['them', 'Book me at 4 pm']]));
    expect(await m.mirror(chatBoxes, CTX)).toEqual({ kind: 'saved', count: 3 });
    expect(m.stored.map((r) => [r.direction, r.text, r.sender_label])).toEqual([
      ['in', 'Hi, is Saturday free?', 'Mei Ling'],
      ['out', 'Yes it is', null],
      ['in', 'Book me at 4 pm', 'Mei Ling'],
    ]);
    expect(m.convs[0]).toMatchObject({ watcher_id: 'screen:L1', contact_label: 'Mei Ling', source_label: 'WhatsApp', unread_count: 2, preview: 'Book me at 4 pm' });
    expect(m.core.of('run_smart_regex')[0].args).toMatchObject({ task: 'extract_conversation' });
    expect(await m.mirror(chatBoxes, CTX)).toEqual({ kind: 'saved', count: 0 });
    expect(m.stored).toHaveLength(3);
    expect(m.convs[0].unread_count).toBe(2);
  });

  it('a screen without message times is no chat and asks no model', async () => {
    const m = mirrorWith(chat('Mei Ling', [['them', 'x']]));
    expect(await m.mirror([box('Inventory', 0)], CTX)).toEqual({ kind: 'none' });
    expect(m.core.calls).toHaveLength(0);
  });

  it.each([
    ['the model says no conversation', '{"is_conversation":false}', { kind: 'none' }],
    ['the model answers no JSON', 'sorry', { kind: 'none' }],
    ['an unknown contact', chat('Unknown', [['them', 'hi']]), { kind: 'unstable', detail: 'Unknown' }],
    ['a contact the screen does not show', chat('Priya', [['them', 'hi']]), { kind: 'unstable', detail: 'Priya' }],
  ])('%s', async (_n, raw, result) => {
    const m = mirrorWith(raw);
    expect(await m.mirror(chatBoxes, CTX)).toEqual(result);
    expect(m.core.of('db_save_messages')).toHaveLength(0);
  });

  it('a failed save says so, so the pass retries', async () => {
    const m = mirrorWith(chat('Mei Ling', [['them', 'Hi']]), { failSave: true });
    expect(await m.mirror(chatBoxes, CTX)).toEqual({ kind: 'failed' });
  });

  it.each([
    ['a screen that drafts on its own, with new messages from them', 'auto', [['them', 'Hi']], 1],
    ['a screen that drafts when asked', 'on-demand', [['them', 'Hi']], 0],
    ['a screen that only mirrors', 'mirror', [['them', 'Hi']], 0],
    ['a screen that drafts on its own, with only my message new', 'auto', [['me', 'Hello']], 0],
  ] as const)('%s', async (_n, draftMode, messages, drafts) => {
    const draft = vi.fn(async () => ({ kind: 'drafted', text: 'Yes' }) as const);
    const m = mirrorWith(chat('Mei Ling', messages.map(([f, x]) => [f, x])), { draft });
    expect(await m.mirror(chatBoxes, { ...CTX, draftMode })).toEqual({ kind: 'saved', count: 1 });
    expect(draft).toHaveBeenCalledTimes(drafts);
    if (drafts) expect(draft.mock.calls[0]).toEqual([m.convs[0].id, 'Mei Ling', { keepOwn: true }]);
  });

  it('a draft that fails is reported and the chat still counts as saved', async () => {
    const report = vi.fn();
    const m = mirrorWith(chat('Mei Ling', [['them', 'Hi']]), { report, draft: async () => Promise.reject('local model did not become ready') });
    expect(await m.mirror(chatBoxes, { ...CTX, draftMode: 'auto' })).toEqual({ kind: 'saved', count: 1 });
    expect(report).toHaveBeenCalledWith('local model did not become ready');
  });
});
