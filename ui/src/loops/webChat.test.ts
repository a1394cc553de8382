import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  backoffMs,
  chatIdentity,
  ChatTargetError,
  chatIdsOf,
  chatTargetOf,
  conversationId,
  createWebChatWatch,
  readWebChatApps,
  withAppLinked,
  WEB_CHAT_IDS_KEY,
  WEB_CHAT_TICK_MS,
  type DataChat,
} from './webChat';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const chat = (name: string, t: number, unread = 0): DataChat => ({ jid: `${name}@c.us`, name, t, unread, preview: 'p', avatar: '', is_self: false });

/** A fake core: web_data_chats answers from `lists` in turn, every other command from `answers`. */
function core(lists: Array<DataChat[] | Error>, answers: Record<string, unknown> = {}) {
  const calls: Array<[string, any]> = [];
  const invoke = vi.fn(async (cmd: string, args?: any) => {
    calls.push([cmd, args]);
    if (cmd === 'web_data_chats') {
      const next = lists.length > 1 ? lists.shift()! : lists[0];
      if (next instanceof Error) throw next.message;
      return next;
    }
    if (cmd === 'db_list_populated_conversation_ids') return answers.populated ?? [];
    if (cmd === 'web_read_chat') return answers.read ?? { logged_in: true, dive_supported: true, messages: [] };
    if (cmd === 'mem_status') return answers.mem ?? { over_cap: false };
    return null;
  });
  const rows = () => calls.filter(([c]) => c === 'db_log_action').map(([, a]) => a.entry);
  return { invoke, calls, rows };
}

describe('web chat app list', () => {
  it('keeps valid ids, drops the rest and caps at eight', () => {
    const apps = [' WhatsApp ', 'tele_gram', '-bad', 'a b', ...Array.from({ length: 8 }, (_, i) => `x${i}`)].map((app) => ({ app, enabled: true }));
    const { apps: kept, dropped } = readWebChatApps(JSON.stringify(apps));
    expect(kept.map((a) => a.app)).toEqual(['whatsapp', 'tele_gram', 'x0', 'x1', 'x2', 'x3', 'x4', 'x5']);
    expect(dropped.filter((d) => d.startsWith('web-chat app id must match'))).toHaveLength(2);
    expect(dropped.filter((d) => d === 'web-chat app cap reached (8)')).toHaveLength(2);
    expect(readWebChatApps('{"app":"whatsapp"}').apps).toEqual([]);
  });

  it('links an app: enables or adds it, refused for a bad id or at the cap', () => {
    const two = [{ app: 'whatsapp', enabled: false }, { app: 'telegram', enabled: true }];
    const eight = Array.from({ length: 8 }, (_, i) => ({ app: `x${i}`, enabled: true }));
    const cases: Array<[string, ReturnType<typeof withAppLinked>, unknown]> = [
      ['disabled app enabled in place', withAppLinked(two, 'WhatsApp '), [{ app: 'whatsapp', enabled: true }, two[1]]],
      ['new app added at the end', withAppLinked(two, 'signal'), [...two, { app: 'signal', enabled: true }]],
      ['bad id', withAppLinked(two, 'a b'), 'web-chat app id must match [a-z0-9][a-z0-9._-]*: "a b"'],
      ['ninth app', withAppLinked(eight, 'whatsapp'), 'web-chat app cap reached (8)'],
      ['listed app at the cap', withAppLinked(eight, 'x3'), eight],
    ];
    for (const [name, got, want] of cases) expect(got, name).toEqual(want);
  });

  it('stores a link one change at a time, and a failed read of the list changes nothing', async () => {
    let stored: string | null = null;
    let readFails = false;
    const c = core([[]]);
    const invoke = vi.fn(async (cmd: string, args?: any) => {
      if (cmd === 'db_get_setting') {
        if (readFails) throw 'db: locked';
        return stored;
      }
      if (cmd === 'db_set_setting') {
        stored = args.valueJson;
        return null;
      }
      return c.invoke(cmd, args);
    });
    const w = createWebChatWatch({ invoke: invoke as any, isPaused: () => false, report: vi.fn() });
    const restarted = vi.fn();
    w.subscribeApps(restarted);
    await Promise.all([w.link('whatsapp'), w.link('telegram')]);
    expect(restarted).toHaveBeenCalledTimes(2);
    expect(JSON.parse(stored!)).toEqual([{ app: 'whatsapp', enabled: true }, { app: 'telegram', enabled: true }]);
    expect(w.apps().map((a) => a.app)).toEqual(['whatsapp', 'telegram']);
    readFails = true;
    await expect(w.link('signal')).rejects.toBe('db: locked');
    expect(JSON.parse(stored!)).toHaveLength(2);
    w.stop();
  });

  it('backs off from the second failure of a kind', () => {
    expect([1, 2, 3, 4, 5, 9].map(backoffMs)).toEqual([0, 60_000, 120_000, 300_000, 900_000, 900_000]);
  });
});

describe('web chat pass', () => {
  it('mirrors the list, baseline first, then counts changes', async () => {
    const now = Date.now();
    const t = Math.floor(now / 1000);
    const c = core([[chat('Ann', t, 2), chat('Bob', t - 10, 1)], [chat('Ann', t + 5, 0), chat('Bob', t - 10, 1)]]);
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    await w.pass('whatsapp');
    const upsert = c.calls.find(([cmd]) => cmd === 'db_upsert_conversations_meta')![1];
    expect(upsert.rows[0]).toMatchObject({
      id: conversationId('whatsapp', 'Ann'),
      watcher_id: 'web-whatsapp',
      source_label: 'WhatsApp',
      contact_label: 'Ann',
      avatar_text: 'A',
      unread_count: 2,
      last_msg_ms: t * 1000,
    });
    expect(c.rows()[0]).toMatchObject({ watcher_id: 'webchat:whatsapp', classification: 'mirrored', action_text: 'checked=2 changed=0 dived=0 baseline' });
    const second = w.pass('whatsapp');
    await vi.runAllTimersAsync();
    await second;
    expect(c.rows()[1]).toMatchObject({ classification: 'mirrored', action_text: 'checked=2 changed=1 dived=0' });
  });

  it('reads chats without unread messages that are not filled yet, and saves their messages without drafting', async () => {
    const t = Math.floor(Date.now() / 1000);
    const read = { logged_in: true, dive_supported: true, messages: [{ dir: 'them', sender: 'Ann', text: 'Hi', thumb: '', id: 'm1', ts: 5 }] };
    const c = core([[chat('Ann', t, 0), chat('Bob', t, 3), chat('Old', t - 70 * 86_400)]], { read });
    // Filling reads chats the operator has already seen, up to two months old: answering them is the operator's call.
    const draftReply = vi.fn(async () => ({ kind: 'drafted' as const, text: 'Hello!' }));
    const admit = vi.fn(() => ({ admitted: true as const, id: 'card-1' }));
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), draftReply: draftReply as any, admit: admit as any });
    const done = w.pass('whatsapp');
    await vi.runAllTimersAsync();
    await done;
    const reads = c.calls.filter(([cmd]) => cmd === 'web_read_chat').map(([, a]) => a);
    expect(reads).toEqual([{ app: 'whatsapp', contact: 'Ann', chatId: 'Ann@c.us' }]);
    const saved = c.calls.find(([cmd]) => cmd === 'db_save_messages')![1].messages[0];
    expect(saved).toMatchObject({ conversation_id: conversationId('whatsapp', 'Ann'), direction: 'in', text: 'Hi', sender_label: 'Ann' });
    expect(c.rows()[0]).toMatchObject({ classification: 'dived', action_text: 'checked=3 changed=0 dived=1 (populate 1) baseline' });
    expect(draftReply).not.toHaveBeenCalled();
    expect(admit).not.toHaveBeenCalled();
  });

  it('reads one chat for the operator: refused for an app that is not linked, group senders named, one dived row', async () => {
    const t = Math.floor(Date.now() / 1000);
    const read = { logged_in: true, dive_supported: true, messages: [
      { dir: 'them', sender: 'Lee', text: 'Hi all', thumb: '', id: 'g1', ts: 5 },
      { dir: 'me', sender: '', text: 'Hello', thumb: '', id: 'g2', ts: 6 },
    ] };
    const c = core([[{ ...chat('Team', t, 4), jid: '1@g.us' }]], { read });
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    await expect(w.dive('whatsapp', 'Team')).rejects.toThrow('web-chat app whatsapp is not linked; link it first');
    expect(c.calls.some(([cmd]) => cmd === 'web_read_chat')).toBe(false);
    w.start([{ app: 'whatsapp', enabled: true }]);
    await w.pass('whatsapp'); // the list names Team a group; unread chats are not filled by the pass
    expect(await w.dive('WhatsApp', 'Team')).toEqual({ read: 2, drafted: null, cardId: null, draftError: null });
    expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat').at(-1)![1]).toEqual({ app: 'whatsapp', contact: 'Team', chatId: '1@g.us' });
    const saved = c.calls.filter(([cmd]) => cmd === 'db_save_messages').at(-1)![1].messages;
    expect(saved.map((m: any) => [m.direction, m.text])).toEqual([['in', 'Lee: Hi all'], ['out', 'Hello']]);
    expect(c.rows().at(-1)).toMatchObject({ watcher_id: 'webchat:whatsapp', classification: 'dived', action_text: 'operator dive +2 message(s)' });
    w.stop();
  });

  it('meets each one-to-one chat\'s contact once a run, and hands a read chat\'s messages on oldest first; groups and the own chat are neither', async () => {
    const t = Math.floor(Date.now() / 1000);
    const read = { logged_in: true, dive_supported: true, messages: [
      { dir: 'them', sender: '', text: 'can I come Tuesday at 3?', thumb: '', id: 'a2', ts: 9 },
      { dir: 'me', sender: '', text: 'Hello', thumb: '', id: 'a1', ts: 4 },
    ] };
    const c = core([[chat('+65 9123 4567', t, 0), { ...chat('Team', t, 0), jid: '1@g.us' }, { ...chat('Me', t, 3), is_self: true }]], { read });
    const seen: unknown[] = [];
    const readChats: unknown[] = [];
    const w = createWebChatWatch({
      invoke: c.invoke as any, isPaused: () => false, report: vi.fn(),
      onChatSeen: (x) => void seen.push(x), onChatRead: (x) => void readChats.push(x),
    });
    for (let i = 0; i < 2; i++) {
      const done = w.pass('whatsapp');
      await vi.runAllTimersAsync();
      await done;
    }
    const conv = conversationId('whatsapp', '+65 9123 4567');
    const chatId = chat('+65 9123 4567', t, 0).jid;
    expect(seen).toEqual([{ app: 'whatsapp', contact: '+65 9123 4567', conversationId: conv, chatId }]);
    // Read again on the second pass (the stand-in never counts it as filled), never the group.
    const one = { app: 'whatsapp', contact: '+65 9123 4567', conversationId: conv, chatId, messages: [
      { direction: 'out', text: 'Hello', ts: 4 },
      { direction: 'in', text: 'can I come Tuesday at 3?', ts: 9 },
    ] };
    expect(readChats).toEqual([one, one]);
  });

  it('meets no one for a conversation that two chats share: a stranger who calls themself after a customer is not tied to their conversation', async () => {
    const t = Math.floor(Date.now() / 1000);
    const c = core([[{ ...chat('Mei Ling', t, 0), jid: '6591234567@c.us' }, { ...chat('Mei Ling', t, 0), jid: '6588887777@c.us' }, chat('Ana', t, 0)]]);
    const seen: { contact: string }[] = [];
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onChatSeen: (x) => void seen.push(x) });
    const done = w.pass('whatsapp');
    await vi.runAllTimersAsync();
    await done;
    expect(seen.map((x) => x.contact)).toEqual(['Ana']);
  });

  it.each([
    ['a WhatsApp chat: the number behind it', 'whatsapp', '6591234567@c.us', { kind: 'phone', value: '+6591234567' }],
    ['a WhatsApp chat on a private id', 'whatsapp', '88112233@lid', { kind: 'handle', value: 'whatsapp:88112233@lid' }],
    ['another app: its own id for the person', 'telegram', '5512345', { kind: 'handle', value: 'telegram:5512345' }],
    ['no id', 'whatsapp', '', null],
  ])('who a chat is with, as the app vouches: %s', (_name, app, jid, want) => {
    expect(chatIdentity(app, jid)).toEqual(want);
  });

  it('does not take a list too large to read for a signed-out app', async () => {
    const c = core([new Error("web: the chat list of 'whatsapp' is too large to read: the page answered 9000000 bytes")]);
    const onOffline = vi.fn();
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onOffline });
    await w.pass('whatsapp');
    await w.pass('whatsapp');
    expect(c.rows().map((r) => r.classification)).toEqual(['error', 'error']);
    expect(c.rows()[0].action_text).toContain('is too large to read');
    expect(onOffline).not.toHaveBeenCalled();
  });

  it('counts empty lists as offline and read failures towards the back-off', async () => {
    const c = core([[], [], new Error('web: browser did not come up'), new Error('web: browser did not come up')]);
    const onOffline = vi.fn();
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onOffline });
    await w.pass('whatsapp');
    expect(c.rows()[0]).toMatchObject({ classification: 'offline', action_text: 'empty chat list, not signed in' });
    expect(w.isOffline('whatsapp')).toBe(false);
    await w.pass('whatsapp');
    expect(w.isOffline('whatsapp')).toBe(true);
    expect(onOffline).toHaveBeenCalledWith('whatsapp', true);
    expect(w.backoffUntil('whatsapp')).toBeGreaterThan(Date.now());
    await w.pass('whatsapp');
    await w.pass('whatsapp');
    expect(w.backoffUntil('whatsapp') - Date.now()).toBe(60_000);
  });

  it('marks the general-engine apps unsupported and skips ticks while paused or backing off', async () => {
    const c = core([new Error('web: no data-layer list reader for \'messenger\' (general engine, its list lane is deferred)')]);
    let paused = true;
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => paused, report: vi.fn() });
    w.start([{ app: 'messenger', enabled: true }]);
    await vi.advanceTimersByTimeAsync(WEB_CHAT_TICK_MS);
    expect(c.rows()).toHaveLength(0);
    paused = false;
    await vi.advanceTimersByTimeAsync(WEB_CHAT_TICK_MS);
    expect(c.rows()[0]).toMatchObject({ classification: 'skipped-unsupported' });
    await vi.advanceTimersByTimeAsync(WEB_CHAT_TICK_MS);
    expect(c.rows()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(WEB_CHAT_TICK_MS); // second failure: backing off
    expect(c.rows()).toHaveLength(2);
    w.stop();
  });
});

describe('web chat reception card', () => {
  it('raises one card per offline episode', async () => {
    const t = Math.floor(Date.now() / 1000);
    const c = core([[], [], [], [chat('Ann', t, 1)], [], []]);
    const seen = new Set<string>();
    const admit = vi.fn((_p: any, o: any) => {
      const key = `${o.key}=${o.value}`;
      if (seen.has(key)) return { admitted: false as const, reason: 'duplicate' as const };
      seen.add(key);
      return { admitted: true as const, id: `card-${seen.size}` };
    });
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), admit: admit as any });
    for (let i = 0; i < 6; i++) {
      w.clearBackoff('whatsapp');
      await w.pass('whatsapp');
    }
    expect(c.rows().map((r) => r.classification)).toEqual(['offline', 'carded', 'offline', 'mirrored', 'offline', 'carded']);
    expect(c.rows()[1]).toMatchObject({ action_text: 'offline streak 2 · reception card admitted', card_id: 'card-1' });
    expect(admit.mock.calls[0][0]).toMatchObject({
      title: 'WhatsApp reception is offline',
      body: ['The owned browser lost its WhatsApp session (2 consecutive checks failed). Reconnect (re-scan the QR if asked) to resume monitoring.'],
      source: { kind: 'watcher', ref: 'webchat:whatsapp' },
      hash: 'web-health-offline-whatsapp',
    });
    expect(admit.mock.calls[0][1]).toMatchObject({ key: 'webhealth:whatsapp', value: 'offline:1', source: 'db' });
    expect(admit.mock.calls[2][1]).toMatchObject({ value: 'offline:2' });
  });
});

describe('web chat addressing', () => {
  // Conversation ids come from names in lower case, so chats that differ only
  // in letter case share one; chats whose names differ otherwise do not.
  it('knows each conversation by the app ids of its chats, and two ids make it ambiguous', () => {
    const listed = chatIdsOf('whatsapp', [
      { ...chat('Ann', 1), jid: 'a1@c.us' },
      { ...chat('ANN', 2), jid: 'a2@c.us' },
      { ...chat('Ann ✓', 3), jid: 'a3@c.us' },
      { ...chat('Ann  Lee', 4), jid: 'a4@c.us' },
      { ...chat('Ann Lee', 5), jid: 'a5@c.us' },
      { ...chat('Bob', 6), jid: 'b1@c.us' },
      { ...chat('Bob', 6), jid: 'b1@c.us' },
    ]);
    const cases: Array<[string, string, unknown]> = [
      ['same name in another case', 'Ann', { refused: 'ambiguous' }],
      ['a verified badge', 'Ann ✓', { chatId: 'a3@c.us' }],
      ['a doubled blank', 'Ann  Lee', { chatId: 'a4@c.us' }],
      ['a single blank', 'Ann Lee', { chatId: 'a5@c.us' }],
      ['one chat listed twice', 'Bob', { chatId: 'b1@c.us' }],
      ['never listed', 'Cy', { refused: 'unknown' }],
    ];
    for (const [name, contact, want] of cases) expect(chatTargetOf(listed, conversationId('whatsapp', contact)), name).toEqual(want);
  });

  it('keeps the ids in the store, fills no shared conversation, and answers replies after a restart', async () => {
    const t = Math.floor(Date.now() / 1000);
    let stored: string | null = null;
    const c = core([[{ ...chat('Ann', t), jid: 'a1@c.us' }, { ...chat('ann', t - 5), jid: 'a2@c.us' }, chat('Bob', t - 9)]]);
    const invoke = vi.fn(async (cmd: string, args?: any) => {
      if (cmd === 'db_get_setting' && args.key === WEB_CHAT_IDS_KEY) return stored;
      if (cmd === 'db_set_setting' && args.key === WEB_CHAT_IDS_KEY) {
        stored = args.valueJson;
        return null;
      }
      return c.invoke(cmd, args);
    });
    const w = createWebChatWatch({ invoke: invoke as any, isPaused: () => false, report: vi.fn() });
    const done = w.pass('whatsapp');
    await vi.runAllTimersAsync();
    await done;
    expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat').map(([, a]) => a.chatId)).toEqual(['Bob@c.us']);
    expect(JSON.parse(stored!)).toEqual({
      whatsapp: { [conversationId('whatsapp', 'Ann')]: ['a1@c.us', 'a2@c.us'], [conversationId('whatsapp', 'Bob')]: ['Bob@c.us'] },
    });
    const writes = invoke.mock.calls.filter(([cmd, a]) => cmd === 'db_set_setting' && (a as any).key === WEB_CHAT_IDS_KEY).length;
    const again = w.pass('whatsapp');
    await vi.runAllTimersAsync();
    await again;
    expect(invoke.mock.calls.filter(([cmd, a]) => cmd === 'db_set_setting' && (a as any).key === WEB_CHAT_IDS_KEY)).toHaveLength(writes);

    // A new start, before any list read: the stored ids answer.
    const later = createWebChatWatch({ invoke: invoke as any, isPaused: () => false, report: vi.fn() });
    expect(await later.target('whatsapp', 'Bob')).toEqual({ chatId: 'Bob@c.us', conversationId: conversationId('whatsapp', 'Bob') });
    await expect(later.target('whatsapp', 'ANN')).rejects.toBeInstanceOf(ChatTargetError);
  });

  it('reads a chat for the operator and drafts its reply onto a card addressed by the chat id', async () => {
    const t = Math.floor(Date.now() / 1000);
    const read = { logged_in: true, dive_supported: true, messages: [{ dir: 'them', sender: 'Ann', text: 'Open Saturday?', thumb: '', id: 'm1', ts: 5 }] };
    const cases = [
      { name: 'drafted', draft: async () => ({ kind: 'drafted' as const, text: 'Yes, nine to five.' }), cards: 1, result: { read: 1, drafted: 'Yes, nine to five.', cardId: 'card-1', draftError: null } },
      { name: 'the operator wrote one', draft: async () => ({ kind: 'kept' as const }), cards: 0, result: { read: 1, drafted: null, cardId: null, draftError: null } },
      {
        name: 'the model is down',
        draft: async () => {
          throw new Error('local model did not become ready within 35s');
        },
        cards: 0,
        result: { read: 1, drafted: null, cardId: null, draftError: 'local model did not become ready within 35s' },
      },
    ];
    for (const k of cases) {
      const c = core([[{ ...chat('Ann', t, 1), jid: 'a1@c.us' }]], { read });
      const draftReply = vi.fn(k.draft);
      const admit = vi.fn(() => ({ admitted: true as const, id: 'card-1' }));
      const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), admit: admit as any, draftReply: draftReply as any });
      w.start([{ app: 'whatsapp', enabled: true }]);
      await w.pass('whatsapp');
      expect(await w.dive('whatsapp', 'Ann'), k.name).toEqual(k.result);
      expect(draftReply, k.name).toHaveBeenCalledWith(conversationId('whatsapp', 'Ann'), 'Ann', { keepOwn: true });
      expect(admit, k.name).toHaveBeenCalledTimes(k.cards);
      if (k.cards) {
        expect((admit.mock.calls[0] as any[])[0]).toMatchObject({
          title: 'Type a reply to Ann into WhatsApp',
          draft: 'Yes, nine to five.',
          handler: 'compose-draft',
          handlerPayload: { app: 'whatsapp', contact: 'Ann', text: 'Yes, nine to five.', chatId: 'a1@c.us', conversationId: conversationId('whatsapp', 'Ann') },
        });
      }
      w.stop();
    }
  });

  it('refuses to read or answer a chat it cannot tell apart, before the browser is asked', async () => {
    const t = Math.floor(Date.now() / 1000);
    const c = core([[{ ...chat('Ann', t), jid: 'a1@c.us' }, { ...chat('Ann', t - 1), jid: 'a2@c.us' }]]);
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    w.start([{ app: 'whatsapp', enabled: true }]);
    const cases: Array<[string, string]> = [
      ['ambiguous', 'Ann'],
      ['unknown', 'Zoe'],
    ];
    await w.pass('whatsapp');
    for (const [reason, contact] of cases) {
      const err = await w.dive('whatsapp', contact).catch((e) => e);
      expect(err, reason).toBeInstanceOf(ChatTargetError);
      expect(err.reason).toBe(reason);
    }
    expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat')).toEqual([]);
    w.stop();
  });
});
