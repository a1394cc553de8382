import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  backoffMs,
  chatConversationId,
  chatIdentity,
  ChatTargetError,
  conversationId,
  createWebChatWatch,
  mapChats,
  readWebChatApps,
  withAppLinked,
  WEB_CHAT_TICK_MS,
  type DataChat,
  type StoredChatRow,
} from './webChat';
import { forgottenOf, type ForgottenRow } from './forgotten';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const chat = (name: string, t: number, unread = 0): DataChat => ({ jid: `${name}@c.us`, name, t, unread, preview: 'p', avatar: '', is_self: false });

const wa = (jid: string) => chatConversationId('whatsapp', jid);

/**
 * A fake core: web_data_chats answers from `lists` in turn; the conversations
 * are kept as the store keeps them (a row tied to a chat id is written only
 * by a meta row of that chat); every other command from `answers`.
 */
function core(
  lists: Array<DataChat[] | Error>,
  answers: { populated?: string[]; read?: unknown; mem?: unknown; stored?: StoredChatRow[]; forgotten?: ForgottenRow[] } = {},
) {
  const calls: Array<[string, any]> = [];
  const convs = new Map<string, any>((answers.stored ?? []).map((r) => [r.id, { ...r }]));
  const saved: any[] = [];
  const invoke = vi.fn(async (cmd: string, args?: any) => {
    calls.push([cmd, args]);
    if (cmd === 'web_data_chats') {
      const next = lists.length > 1 ? lists.shift()! : lists[0];
      if (next instanceof Error) throw next.message;
      return next;
    }
    if (cmd === 'db_upsert_conversations_meta') {
      for (const r of args.rows) {
        const prev = convs.get(r.id);
        if (prev?.chat_id && prev.chat_id !== r.chat_id) continue;
        convs.set(r.id, { customer_id: null, ...prev, ...r, chat_id: prev?.chat_id ?? r.chat_id ?? null });
      }
      return null;
    }
    if (cmd === 'db_list_conversations') return [...convs.values()].map((r) => ({ ...r }));
    if (cmd === 'db_list_forgotten_conversations') return answers.forgotten ?? [];
    if (cmd === 'db_save_messages') {
      saved.push(...args.messages);
      return null;
    }
    if (cmd === 'db_list_populated_conversation_ids') return answers.populated ?? [];
    if (cmd === 'web_read_chat') return answers.read ?? { logged_in: true, dive_supported: true, messages: [] };
    if (cmd === 'mem_status') return answers.mem ?? { over_cap: false };
    return null;
  });
  const rows = () => calls.filter(([c]) => c === 'db_log_action').map(([, a]) => a.entry);
  return { invoke, calls, rows, convs, saved };
}

/** One pass with its read gaps run out. */
async function passOf(w: ReturnType<typeof createWebChatWatch>, app = 'whatsapp') {
  const done = w.pass(app);
  await vi.runAllTimersAsync();
  await done;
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
      id: wa('Ann@c.us'),
      chat_id: 'Ann@c.us',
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
    expect(saved).toMatchObject({ conversation_id: wa('Ann@c.us'), direction: 'in', text: 'Hi', sender_label: 'Ann' });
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
    await expect(w.dive('whatsapp', wa('1@g.us'))).rejects.toThrow('web-chat app whatsapp is not linked; link it first');
    expect(c.calls.some(([cmd]) => cmd === 'web_read_chat')).toBe(false);
    w.start([{ app: 'whatsapp', enabled: true }]);
    await w.pass('whatsapp'); // the list shows the group; unread chats are not filled by the pass
    expect(await w.dive('WhatsApp', wa('1@g.us'))).toEqual({ read: 2, drafted: null, cardId: null, draftError: null });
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
    const chatId = chat('+65 9123 4567', t, 0).jid;
    const conv = wa(chatId);
    expect(seen).toEqual([{ app: 'whatsapp', contact: '+65 9123 4567', conversationId: conv, chatId }]);
    // Read again on the second pass (the stand-in never counts it as filled), never the group.
    const one = { app: 'whatsapp', contact: '+65 9123 4567', conversationId: conv, chatId, messages: [
      { direction: 'out', text: 'Hello', ts: 4 },
      { direction: 'in', text: 'can I come Tuesday at 3?', ts: 9 },
    ] };
    expect(readChats).toEqual([one, one]);
  });

  it('meets two chats of one name each as their own conversation, and no one for a name two chats without an id share', async () => {
    const t = Math.floor(Date.now() / 1000);
    const c = core([[
      { ...chat('Mei Ling', t, 0), jid: '6591234567@c.us' },
      { ...chat('Mei Ling', t, 0), jid: '6588887777@c.us' },
      { ...chat('Ana', t, 0), jid: '' },
      { ...chat('Ana', t, 0), jid: '' },
      { ...chat('Bo', t, 0), jid: '' },
    ]]);
    const seen: { contact: string; conversationId: string }[] = [];
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onChatSeen: (x) => void seen.push(x) });
    await passOf(w);
    expect(seen.map((x) => [x.contact, x.conversationId])).toEqual([
      ['Mei Ling', wa('6591234567@c.us')],
      ['Mei Ling', wa('6588887777@c.us')],
      ['Bo', conversationId('whatsapp', 'Bo')],
    ]);
    // The shared one is not filled either: whose messages they are cannot be told.
    expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat').map(([, a]) => a.contact)).toEqual(['Mei Ling', 'Mei Ling', 'Bo']);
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
  // A conversation is the chat the app vouches for; the name it shows is a label.
  it('maps each listed chat to its conversation by the app\'s own id, never by the name it shows', () => {
    const legacyAnn = conversationId('whatsapp', 'Ann');
    const stored: StoredChatRow[] = [
      // Kept from before, when conversations went by name: tied to Ann's chat by the schema step.
      { id: legacyAnn, watcher_id: 'web-whatsapp', contact_label: 'Ann', last_msg_ms: 5, chat_id: '111@c.us' },
      // Seen on two chats before: history no chat writes to.
      { id: conversationId('whatsapp', 'Bob'), watcher_id: 'web-whatsapp', contact_label: 'Bob', last_msg_ms: 4, chat_id: null },
      // Ann's chat also showed another name once; it keeps writing to the newer one.
      { id: conversationId('whatsapp', 'Ann L'), watcher_id: 'web-whatsapp', contact_label: 'Ann L', last_msg_ms: 3, chat_id: '111@c.us' },
      // Another app's conversation of the same id is none of WhatsApp's.
      { id: wa('555@c.us'), watcher_id: 'web-telegram', contact_label: 'Cy', last_msg_ms: 1, chat_id: '555@c.us' },
    ];
    const chats: DataChat[] = [
      { ...chat('Ann Lee', 10), jid: '111@c.us' },
      { ...chat('Ann', 9), jid: '999@c.us' },
      { ...chat('Ann', 8), jid: '1203@g.us' },
      { ...chat('Bob', 7), jid: '222@c.us' },
      { ...chat('Ann', 6), jid: '' },
      { ...chat('Dee', 5), jid: '' },
      { ...chat('Dee', 4), jid: '' },
      { ...chat('Cy', 3), jid: '555@c.us' },
    ];
    const got = mapChats('whatsapp', chats, stored).map((m) => [m.chat.name, m.chat.jid, m.conversationId, m.shared]);
    const cases: Array<[string, unknown]> = [
      ['the renamed customer keeps the conversation kept under the old name', ['Ann Lee', '111@c.us', legacyAnn, false]],
      ['a stranger showing the old name is a new conversation', ['Ann', '999@c.us', wa('999@c.us'), false]],
      ['so is a group showing it', ['Ann', '1203@g.us', wa('1203@g.us'), false]],
      ['a chat of a name whose old conversation had no one chat gets its own', ['Bob', '222@c.us', wa('222@c.us'), false]],
      ['two chats without an id of one name share a conversation nobody addresses', ['Dee', '', conversationId('whatsapp', 'Dee'), true]],
      ['a chat of another app is mapped on its own', ['Cy', '555@c.us', wa('555@c.us'), false]],
    ];
    for (const [name, want] of cases) expect(got, name).toContainEqual(want);
    // A chat without an id never writes to a conversation tied to a chat.
    expect(got.some(([name, jid]) => name === 'Ann' && jid === ''), 'a chat without an id named after a tied conversation').toBe(false);
    expect(got.filter(([name]) => name === 'Dee')).toHaveLength(2);
  });

  it('a renamed customer\'s chat stays theirs: a stranger or a group taking the old name gets no message, read, reply or meeting of theirs', async () => {
    const t = Math.floor(Date.now() / 1000);
    const ann = { ...chat('Ann', t - 100, 0), jid: '6591112222@c.us' };
    const read = (jid: string) => ({ logged_in: true, dive_supported: true, messages: [{ dir: 'them', sender: '', text: `from ${jid}`, thumb: '', id: `${jid}-1`, ts: 5 }] });
    const stranger = { ...chat('Ann', t, 0), jid: '6599990000@c.us' };
    const group = { ...chat('Ann', t, 0), jid: '12036@g.us' };
    for (const [name, other] of [['a stranger', stranger], ['a group', group]] as const) {
      const c = core([[ann], [{ ...ann, name: 'Ann Lee', t: t - 50 }, other]]);
      const base = c.invoke.getMockImplementation()!;
      c.invoke.mockImplementation(async (cmd: string, args?: any) => {
        const answer = await base(cmd, args);
        return cmd === 'web_read_chat' ? read(args.chatId) : answer;
      });
      const seen: any[] = [];
      const draftReply = vi.fn(async () => ({ kind: 'drafted' as const, text: 'Sure.' }));
      const admit = vi.fn(() => ({ admitted: true as const, id: 'card-1' }));
      const w = createWebChatWatch({
        invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onChatSeen: (x) => void seen.push(x), draftReply: draftReply as any, admit: admit as any,
      });
      await passOf(w);
      await passOf(w);
      w.start([{ app: 'whatsapp', enabled: true }]);
      const annConv = wa(ann.jid);
      expect(c.convs.get(annConv), name).toMatchObject({ contact_label: 'Ann Lee', chat_id: ann.jid });
      expect(c.convs.get(wa(other.jid)), name).toMatchObject({ contact_label: 'Ann', chat_id: other.jid });
      // Each chat's messages only in its own conversation.
      expect(c.saved.length, name).toBeGreaterThan(1);
      for (const m of c.saved) expect(m.conversation_id === annConv, name).toBe(m.text === `from ${ann.jid}`);
      expect(seen.map((x) => [x.contact, x.conversationId, x.chatId]), name).toEqual(
        other === group ? [['Ann', annConv, ann.jid]] : [['Ann', annConv, ann.jid], ['Ann', wa(other.jid), other.jid]],
      );
      // Ann's conversation reads and replies to Ann's chat under her new name.
      expect(await w.target('whatsapp', annConv), name).toEqual({ chatId: ann.jid, conversationId: annConv, contact: 'Ann Lee' });
      await w.dive('whatsapp', annConv);
      expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat').at(-1)![1], name).toEqual({ app: 'whatsapp', contact: 'Ann Lee', chatId: ann.jid });
      expect(draftReply, name).toHaveBeenLastCalledWith(annConv, 'Ann Lee', { keepOwn: true });
      expect((admit.mock.calls.at(-1) as any[])[0].handlerPayload, name).toMatchObject({ contact: 'Ann Lee', chatId: ann.jid, conversationId: annConv });
      // The other chat's conversation reaches only the other chat.
      expect((await w.target('whatsapp', wa(other.jid))).chatId, name).toBe(other.jid);
      // An automation naming "Ann" finds the one chat of that name only.
      expect((await w.targetByName('whatsapp', 'ann')).chatId, name).toBe(other.jid);
      w.stop();
    }
  });

  it('answers replies after a restart from the store, and refuses a conversation tied to no chat', async () => {
    const t = Math.floor(Date.now() / 1000);
    const legacy = conversationId('whatsapp', 'Bob');
    const c = core([[chat('Ann', t), { ...chat('Dee', t), jid: '' }, { ...chat('Dee', t), jid: '' }]], {
      stored: [{ id: legacy, watcher_id: 'web-whatsapp', contact_label: 'Bob', last_msg_ms: 1, chat_id: null }],
    });
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    await passOf(w);
    const later = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    expect(await later.target('whatsapp', wa('Ann@c.us'))).toEqual({ chatId: 'Ann@c.us', conversationId: wa('Ann@c.us'), contact: 'Ann' });
    const cases: Array<[string, typeof w, string, string]> = [
      ['history kept from before, tied to no chat', later, legacy, 'unknown'],
      ['never stored', later, wa('nobody@c.us'), 'unknown'],
      ['two chats without an id share it', w, conversationId('whatsapp', 'Dee'), 'ambiguous'],
    ];
    for (const [name, watch, conv, reason] of cases) {
      const err = await watch.target('whatsapp', conv).catch((e) => e);
      expect(err, name).toBeInstanceOf(ChatTargetError);
      expect(err.reason, name).toBe(reason);
    }
    await expect(w.targetByName('whatsapp', 'dee')).rejects.toMatchObject({ reason: 'ambiguous' });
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
      expect(await w.dive('whatsapp', wa('a1@c.us')), k.name).toEqual(k.result);
      expect(draftReply, k.name).toHaveBeenCalledWith(wa('a1@c.us'), 'Ann', { keepOwn: true });
      expect(admit, k.name).toHaveBeenCalledTimes(k.cards);
      if (k.cards) {
        expect((admit.mock.calls[0] as any[])[0]).toMatchObject({
          title: 'Type a reply to Ann into WhatsApp',
          draft: 'Yes, nine to five.',
          handler: 'compose-draft',
          handlerPayload: { app: 'whatsapp', contact: 'Ann', text: 'Yes, nine to five.', chatId: 'a1@c.us', conversationId: wa('a1@c.us') },
        });
      }
      w.stop();
    }
  });

  it('refuses to read or answer a chat it cannot tell apart, before the browser is asked', async () => {
    const t = Math.floor(Date.now() / 1000);
    const c = core([[{ ...chat('Ann', t, 1), jid: '' }, { ...chat('Ann', t - 1, 1), jid: '' }]]);
    const w = createWebChatWatch({ invoke: c.invoke as any, isPaused: () => false, report: vi.fn() });
    w.start([{ app: 'whatsapp', enabled: true }]);
    const cases: Array<[string, string]> = [
      ['ambiguous', conversationId('whatsapp', 'Ann')],
      ['unknown', wa('zoe@c.us')],
    ];
    await w.pass('whatsapp');
    for (const [reason, conv] of cases) {
      const err = await w.dive('whatsapp', conv).catch((e) => e);
      expect(err, reason).toBeInstanceOf(ChatTargetError);
      expect(err.reason).toBe(reason);
    }
    expect(c.calls.filter(([cmd]) => cmd === 'web_read_chat')).toEqual([]);
    w.stop();
  });

  // A forgotten customer's chat is still in the app's list.
  it('leaves a forgotten customer\'s chat alone until it writes after the forget, then meets it as someone new with only what it wrote since', async () => {
    const t = Math.floor(Date.now() / 1000);
    const forgottenMs = (t - 100) * 1000;
    const jid = '6591112222@c.us';
    const read = { logged_in: true, dive_supported: true, messages: [
      { dir: 'them', sender: '', text: 'My door code is 4471.', thumb: '', id: 'old', ts: forgottenMs - 5_000 },
      { dir: 'them', sender: '', text: 'Hello, are you open?', thumb: '', id: 'new', ts: forgottenMs + 5_000 },
    ] };
    // Forgotten under the conversation's id, or (kept from before, under a name) by the chat id behind it.
    const marks: Array<[string, ForgottenRow]> = [
      ['its own conversation', { id: wa(jid), chat_id: jid, forgotten_ms: forgottenMs }],
      ['a conversation kept under a name', { id: conversationId('whatsapp', 'Ann'), chat_id: jid, forgotten_ms: forgottenMs }],
    ];
    for (const [name, mark] of marks) {
      const c = core([[{ ...chat('Ann', t - 200), jid }], [{ ...chat('Ann', t), jid }]], { read, forgotten: [mark] });
      const seen: any[] = [];
      const readChats: any[] = [];
      const w = createWebChatWatch({
        invoke: c.invoke as any, isPaused: () => false, report: vi.fn(), onChatSeen: (x) => void seen.push(x), onChatRead: (x) => void readChats.push(x),
      });
      await passOf(w);
      expect(c.convs.size, name).toBe(0);
      expect(seen, name).toEqual([]);
      expect(c.calls.some(([cmd]) => cmd === 'web_read_chat'), name).toBe(false);
      // It writes again: a new conversation, met anew, holding only the new message.
      await passOf(w);
      expect([...c.convs.keys()], name).toEqual([wa(jid)]);
      expect(seen.map((x) => x.conversationId), name).toEqual([wa(jid)]);
      expect(c.saved.map((m) => m.text), name).toEqual(['Hello, are you open?']);
      expect(readChats.map((x) => x.messages.map((m: any) => m.text)), name).toEqual([['Hello, are you open?']]);
    }
  });

  it('knows when a conversation or the chat behind it was last forgotten', () => {
    const f = forgottenOf([
      { id: 'c1', chat_id: 'j1', forgotten_ms: 10 },
      { id: 'c2', chat_id: 'j1', forgotten_ms: 30 },
      { id: 'c3', chat_id: null, forgotten_ms: 20 },
    ]);
    const cases: Array<[string, string, string | null, number | null]> = [
      ['by id', 'c3', null, 20],
      ['by chat, the later forget', 'cx', 'j1', 30],
      ['by id and chat, the later of both', 'c1', 'j1', 30],
      ['never', 'cx', 'jx', null],
    ];
    for (const [name, id, chatId, want] of cases) expect(f.since(id, chatId), name).toBe(want);
  });
});
