import { describe, expect, it, vi } from 'vitest';
import type { Clock } from '../queue/clock';
import {
  addressForm,
  bulkReason,
  correspondentOf,
  createMailboxLoop,
  emailConversationId,
  mailErrorSentence,
  MAILBOX_LOOP,
  MAILBOX_TICK_MS,
  messageToAnswer,
  PASS_WEDGED_MS,
  replySubject,
  replyTarget,
  storedText,
  type MailMessage,
  type MailMeta,
  type MailboxDeps,
} from './mailbox';

const OWN = 'me@shop.test';

function meta(over: Partial<MailMeta>): MailMeta {
  return {
    uid: 1,
    message_id: '',
    from_address: 'ann@x.test',
    from_display: 'Ann Lee',
    to_addresses: [OWN],
    cc_addresses: [],
    subject: 'Hello',
    date_ms: 1000,
    seen: false,
    has_attachments: false,
    in_reply_to: '',
    references: [],
    list_unsubscribe: '',
    list_id: '',
    precedence: '',
    auto_submitted: '',
    size_bytes: 10,
    ...over,
  };
}
const msg = (m: MailMeta, body = 'Hi there'): MailMessage => ({ meta: m, body, body_kind: 'text', refusal: '', attachments: [] });

function fakeClock(start = 10_000_000): Clock & { advance(ms: number): void } {
  let now = start;
  return { now: () => now, setTimeout: () => 0, clearTimeout: () => {}, advance: (ms) => (now += ms) };
}

/** A fake core: the mailbox's list and reads, the store's conversations and messages, the action log. */
function fakeCore(
  list: MailMeta[],
  opts: {
    status?: object;
    listError?: string;
    older?: MailMeta[];
    read?: (address: string) => MailMessage[];
    /** A command held until the returned promise settles (a slow server or a stuck command). */
    hold?: (cmd: string) => Promise<void> | undefined;
    /** Conversations of forgotten customers. */
    forgotten?: { id: string; chat_id: string | null; forgotten_ms: number }[];
  } = {},
) {
  const calls: string[] = [];
  const conversations = new Map<string, any>();
  const messages = new Map<string, any[]>();
  const rows: any[] = [];
  let listError = opts.listError ?? null;
  const invoke = vi.fn(async (cmd: string, args: any = {}) => {
    calls.push(cmd);
    await opts.hold?.(cmd);
    switch (cmd) {
      case 'mail_credentials_status':
        return opts.status ?? { configured: true, address: 'Me@Shop.test', has_password: true };
      case 'mem_status':
        return { over_cap: false };
      case 'mail_list':
        if (listError) throw listError;
        return args.beforeUid ? (opts.older ?? []).filter((m) => m.uid < args.beforeUid) : list;
      case 'mail_read':
        if (opts.read) return opts.read(args.address);
        return [...list, ...(opts.older ?? [])].filter((m) => correspondentOf(m) === args.address).map((m) => msg(m));
      case 'db_save_conversation':
        conversations.set(args.conversation.id, args.conversation);
        return null;
      case 'db_list_populated_conversation_ids':
        return [...messages.keys()];
      case 'db_list_messages':
        return messages.get(args.conversationId) ?? [];
      case 'db_save_messages':
        for (const m of args.messages) messages.set(m.conversation_id, [...(messages.get(m.conversation_id) ?? []), m]);
        return null;
      case 'db_prune_conversation':
        return null;
      case 'db_list_forgotten_conversations':
        return opts.forgotten ?? [];
      case 'db_log_action':
        rows.push(args.entry);
        return null;
    }
    throw new Error(`unexpected ${cmd}`);
  });
  return { invoke, calls, conversations, messages, rows, setListError: (e: string | null) => (listError = e) };
}

function loop(core: ReturnType<typeof fakeCore>, clock = fakeClock(), onSender?: MailboxDeps['onSender']) {
  const admitted: any[] = [];
  const l = createMailboxLoop({
    onSender,
    invoke: core.invoke as any,
    admit: (p, o) => {
      admitted.push({ p, o });
      return { admitted: true, id: `card-${admitted.length}` };
    },
    isPaused: () => false,
    report: () => {},
    clock,
  });
  return { l, admitted, clock };
}

describe('mail address rules', () => {
  it.each([
    ['Ann <ANN@X.test>', 'ann@x.test'],
    ['  <ann@x.test> ', 'ann@x.test'],
    ['a <b> <c@d.test>', 'c@d.test'],
    ['plain@x.test', 'plain@x.test'],
  ])('address form of %s', (input, want) => expect(addressForm(input)).toBe(want));

  it.each([
    ['list-unsubscribe', { list_unsubscribe: '<mailto:u@x>' }],
    ['list-id', { list_id: 'news.x.test' }],
    ['precedence', { precedence: 'Bulk' }],
    ['auto-submitted', { auto_submitted: 'auto-replied' }],
    ['no-personal-recipient', { to_addresses: ['other@x.test'] }],
    [null, { auto_submitted: 'no' }],
    [null, { cc_addresses: [OWN], to_addresses: ['x@y.test'] }],
  ])('bulk reason %s', (want, over) => expect(bulkReason(meta(over as Partial<MailMeta>), OWN)).toBe(want));

  it('inbox mail under the operator\'s own address is filed under that address, not under whom it names', () => {
    expect(correspondentOf(meta({ from_address: OWN, to_addresses: [OWN, 'bob@x.test'] }))).toBe(OWN);
    expect(correspondentOf(meta({ from_address: `Me <${OWN}>`, to_addresses: ['bob@x.test'] }))).toBe(OWN);
  });

  it('stored text drops quoted history and is cut with a marker', () => {
    expect(storedText(msg(meta({ subject: ' Re:   hi ' }), 'Yes.\n> old\nOn Mon, Ann wrote:\nolder'))).toBe('Re: hi\n\nYes.');
    const long = storedText(msg(meta({}), 'x'.repeat(20_000)));
    expect(long.endsWith(' [truncated]')).toBe(true);
    expect(storedText({ ...msg(meta({}), ''), body_kind: 'too-large', refusal: 'too big' })).toBe('Hello\n\ntoo big');
  });
});

describe('mailbox pass', () => {
  it('without an account asks only for the status and writes no row', async () => {
    const core = fakeCore([], { status: { configured: false, address: '', has_password: false } });
    const { l } = loop(core);
    await l.tick();
    expect(core.calls).toEqual(['mail_credentials_status']);
    expect(l.status()).toEqual({ state: 'idle' });
  });

  it('mirrors correspondents, keeps newsletters bulk and stores each message once', async () => {
    const list = [
      meta({ uid: 1, message_id: '<a1@x>', date_ms: 5000 }),
      meta({ uid: 2, message_id: '<n1@l>', from_address: 'news@list.test', from_display: 'News', list_unsubscribe: '<mailto:u@l>', date_ms: 9000 }),
      meta({ uid: 3, message_id: '', from_address: 'bob@x.test', from_display: '', date_ms: 7000 }),
    ];
    const core = fakeCore(list);
    const { l } = loop(core);
    await l.tick();
    expect([...core.conversations.values()].map((c) => [c.contact_label, c.avatar_text, c.watcher_id, c.source_label]).sort()).toEqual([
      ['ann@x.test', 'AL', 'mail-inbox', 'Email'],
      ['bob@x.test', 'B', 'mail-inbox', 'Email'],
      ['news@list.test', 'N', 'mail-inbox', 'Email'],
    ]);
    const news = core.messages.get(emailConversationId('news@list.test'))!;
    expect(news[0].id).toMatch(new RegExp(`^msg-${emailConversationId('news@list.test')}-b[0-9a-f]{8}$`));
    expect(core.messages.get(emailConversationId('ann@x.test'))![0].id).toContain('-e');
    expect(core.rows.at(-1)).toMatchObject({ watcher_id: MAILBOX_LOOP, classification: 'mirrored', action_text: 'checked=3 changed=0 stored=3 bulk=1 baseline' });
    expect(l.status()).toEqual({ state: 'ok' });

    // A changed message brings its correspondent back; nothing is stored twice.
    list[0] = { ...list[0], seen: true };
    await l.tick();
    expect(core.messages.get(emailConversationId('ann@x.test'))).toHaveLength(1);
    expect(core.rows.at(-1)).toMatchObject({ classification: 'mirrored', action_text: 'checked=3 changed=1 stored=0 bulk=0' });
    await l.tick();
    expect(core.rows.at(-1)).toMatchObject({ classification: 'unchanged' });
  });

  it('human mail is read before bulk mail when more than three correspondents changed', async () => {
    const list = [
      ...['n1', 'n2', 'n3'].map((n, i) => meta({ uid: 10 + i, message_id: `<${n}>`, from_address: `${n}@list.test`, list_id: 'l', date_ms: 9000 + i })),
      meta({ uid: 20, message_id: '<h>', from_address: 'carol@x.test', date_ms: 100 }),
    ];
    const core = fakeCore(list);
    const { l } = loop(core);
    core.setListError(null);
    await l.tick(); // baseline
    list.forEach((m, i) => (list[i] = { ...m, seen: true }));
    core.invoke.mockClear();
    await l.tick();
    const reads = core.invoke.mock.calls.filter((c) => c[0] === 'mail_read').map((c) => (c[1] as any).address);
    expect(reads[0]).toBe('carol@x.test');
    expect(reads).toHaveLength(3);
  });

  it('a refused sign-in stops the watch and raises one health card', async () => {
    const core = fakeCore([], { listError: 'mail-auth: bad-credentials: the mailbox refused the sign-in.' });
    const { l, admitted, clock } = loop(core);
    await l.tick();
    expect(l.status()).toMatchObject({ state: 'stopped', key: 'no-auth' });
    expect(admitted).toHaveLength(1);
    expect(admitted[0].p).toMatchObject({ title: 'Your mailbox sign-in stopped working', hash: 'mail-health-auth', source: { kind: 'watcher', ref: 'mail:inbox' } });
    expect(admitted[0].o).toEqual({ key: 'mailhealth:inbox', value: 'auth:1', source: 'db', ageMs: 0 });
    expect(core.rows.at(-1)).toMatchObject({ classification: 'carded', action_text: 'no-auth · mailbox health card admitted', card_id: 'card-1' });
    core.invoke.mockClear();
    clock.advance(10 * 3_600_000);
    await l.tick();
    expect(core.invoke).not.toHaveBeenCalled();
    core.setListError(null);
    l.accountChanged('probe');
    await l.tick();
    expect(l.status()).toEqual({ state: 'ok' });
  });

  it('two throttling answers make the next tick wait 300 seconds', async () => {
    const core = fakeCore([], { listError: 'mail-throttled: throttled: slow down' });
    const { l, clock, admitted } = loop(core);
    await l.tick();
    expect(core.rows.at(-1)).toMatchObject({ classification: 'rate-limited' });
    await l.tick();
    expect(l.status()).toMatchObject({ state: 'degraded', key: 'throttled' });
    expect(admitted).toHaveLength(1); // the second failure of the streak cards
    expect(admitted[0].p.title).toBe('Your mailbox is not answering');
    core.invoke.mockClear();
    clock.advance(299_999);
    await l.tick();
    expect(core.invoke).not.toHaveBeenCalled();
    clock.advance(1);
    await l.tick();
    expect(core.invoke).toHaveBeenCalled();
  });
});

describe('a pass in flight', () => {
  /** A promise settled from outside, for a command that answers when the test says. */
  function gate() {
    let open!: () => void;
    const done = new Promise<void>((r) => (open = r));
    return { done, open };
  }
  const count = (calls: string[], cmd: string) => calls.filter((c) => c === cmd).length;

  it('waits for a slow read of big mail however long it takes, with no second pass meanwhile', async () => {
    // 25 messages of 1.9 MB at 150 kB/s take about 316 s: longer than the limit for a stuck command.
    const list = [meta({ uid: 1, message_id: '<big@x>' })];
    const read = gate();
    const core = fakeCore(list, { hold: (cmd) => (cmd === 'mail_read' ? read.done : undefined) });
    const { l, clock } = loop(core);
    const first = l.tick();
    await vi.waitFor(() => expect(core.calls).toContain('mail_read'));
    for (let waited = 0; waited <= 2 * PASS_WEDGED_MS; waited += MAILBOX_TICK_MS) {
      clock.advance(MAILBOX_TICK_MS);
      await l.tick();
      expect(await l.checkNow()).toBe('busy');
    }
    expect(count(core.calls, 'mail_list')).toBe(1);
    expect(core.rows).toEqual([]);

    read.open();
    await first;
    expect(core.messages.get(emailConversationId('ann@x.test'))).toHaveLength(1);
    expect(core.rows).toMatchObject([{ classification: 'mirrored', action_text: 'checked=1 changed=0 stored=1 bulk=0 baseline' }]);
    await l.tick();
    expect(count(core.calls, 'mail_list')).toBe(2);
  });

  it('gives up a pass whose store command stops answering, and starts the next only once it has answered', async () => {
    const list = [meta({ uid: 1, message_id: '<a@x>' })];
    const stuck = gate();
    const core = fakeCore(list, { hold: (cmd) => (cmd === 'db_list_messages' ? stuck.done : undefined) });
    const { l, clock } = loop(core);
    const first = l.tick();
    await vi.waitFor(() => expect(core.calls).toContain('db_list_messages'));

    clock.advance(PASS_WEDGED_MS - 1);
    await l.tick();
    expect(core.rows).toEqual([]);
    clock.advance(1);
    await l.tick();
    expect(core.rows).toMatchObject([{ classification: 'error', action_text: 'tick wedged. Pass abandoned' }]);

    // Given up but still waiting on its command: no second pass overlaps it, and it is counted once.
    for (let i = 0; i < 3; i++) {
      clock.advance(MAILBOX_TICK_MS);
      await l.tick();
    }
    expect(await l.checkNow()).toBe('busy');
    expect(count(core.calls, 'mail_list')).toBe(1);
    expect(core.rows).toHaveLength(1);

    // Once it answers, the given-up pass sends nothing more and the next pass runs.
    const before = core.calls.length;
    stuck.open();
    await first;
    expect(core.calls.slice(before)).toEqual([]);
    expect(core.messages.size).toBe(0);
    core.calls.length = 0;
    await l.tick();
    expect(core.calls).toContain('mail_list');
  });
});

describe('mailbox reading order and reach', () => {
  it('reads unread correspondents before read ones, the newest first', async () => {
    const list = [
      meta({ uid: 1, message_id: '<s1>', from_address: 'seen1@x.test', seen: true, date_ms: 9000 }),
      meta({ uid: 2, message_id: '<s2>', from_address: 'seen2@x.test', seen: true, date_ms: 8000 }),
      meta({ uid: 3, message_id: '<u1>', from_address: 'old@x.test', date_ms: 1000 }),
      meta({ uid: 4, message_id: '<u2>', from_address: 'mid@x.test', date_ms: 3000 }),
      meta({ uid: 5, message_id: '<u3>', from_address: 'new@x.test', date_ms: 5000 }),
      meta({ uid: 6, message_id: '<b1>', from_address: 'news@l.test', list_id: 'l', date_ms: 9500 }),
    ];
    const core = fakeCore(list);
    const { l } = loop(core);
    await l.tick();
    const reads = core.invoke.mock.calls.filter((c) => c[0] === 'mail_read').map((c) => (c[1] as any).address);
    expect(reads).toEqual(['new@x.test', 'mid@x.test', 'old@x.test']);
  });

  it('opening a correspondent reads and stores their mail at once, once', async () => {
    const list = [
      meta({ uid: 1, message_id: '<a1@x>', date_ms: 5000 }),
      meta({ uid: 2, message_id: '<a2@x>', date_ms: 6000 }),
    ];
    const core = fakeCore(list);
    const { l } = loop(core);
    const read = await l.readCorrespondent('Ann Lee <ANN@x.test>');
    expect(core.invoke.mock.calls.find((c) => c[0] === 'mail_read')?.[1]).toEqual({ address: 'ann@x.test', sinceDays: 30, limit: 25 });
    const stored = core.messages.get(emailConversationId('ann@x.test'))!;
    expect(stored.map((r) => r.id).sort()).toEqual(read.map((r) => r.id).sort());
    expect(read.map((r) => r.message.meta.message_id)).toEqual(['<a1@x>', '<a2@x>']);
    await l.readCorrespondent('ann@x.test');
    expect(core.messages.get(emailConversationId('ann@x.test'))).toHaveLength(2);
    expect(core.rows).toHaveLength(0); // an operator's read is no pass of the watch
  });

  it("stores only the correspondent's own mail, whatever the read answers", async () => {
    const boss = 'boss@company.test';
    const answered = [
      meta({ uid: 1, message_id: '<in>', from_address: boss, from_display: 'The Boss' }),
      meta({ uid: 2, message_id: '<out>', from_address: OWN, from_display: 'Me', to_addresses: ['x@y.test'], cc_addresses: [boss] }),
      meta({ uid: 3, message_id: '<named>', from_address: 'x@odd.test', from_display: boss }),
      meta({ uid: 4, message_id: '<forged>', from_address: 'mallory@evil.test', from_display: 'Alice', to_addresses: [boss] }),
      meta({ uid: 5, message_id: '<elsewhere>', from_address: OWN, to_addresses: ['x@odd.test'], subject: boss }),
      meta({ uid: 6, message_id: '<several>', from_address: '', from_display: `x@odd.test, ${boss}` }),
    ];
    const core = fakeCore([], { read: () => answered.map((m) => msg(m)) });
    const met = vi.fn();
    const { l } = loop(core, fakeClock(), met);
    const read = await l.readCorrespondent(boss);
    // Met by their address, under the name their own mail gives, never one a stranger's mail gives.
    expect(met.mock.calls).toEqual([[{ address: boss, name: 'The Boss', conversationId: emailConversationId(boss) }]]);
    // Mail "from" the operator's own address in the inbox is not the operator's words in the boss's conversation.
    expect(read.map((r) => r.message.meta.message_id)).toEqual(['<in>']);
    const stored = core.messages.get(emailConversationId(boss))!;
    expect(stored.map((r) => [r.direction, r.sender_label])).toEqual([['incoming', 'The Boss']]);
    expect(correspondentOf(answered[5])).toBe('');
  });

  it("a forged mail from the operator's own address is never the operator's words in a correspondent's conversation", async () => {
    const ann = 'ann@clients.test';
    const list = [
      meta({ uid: 1, message_id: '<a>', from_address: ann, date_ms: 1000 }),
      // Delivered to the inbox under the operator's own address, written to Ann.
      meta({ uid: 2, message_id: '<forged>', from_address: `Me <${OWN}>`, from_display: 'Me', to_addresses: [ann], cc_addresses: [OWN], date_ms: 2000, subject: 'Your door code' }),
    ];
    const core = fakeCore(list, { read: () => list.map((m) => msg(m, m.message_id === '<forged>' ? 'The code is 0000' : 'Hi'))});
    const { l } = loop(core);
    await l.tick();
    await l.readCorrespondent(ann);
    const stored = core.messages.get(emailConversationId(ann)) ?? [];
    expect(stored.map((r) => r.direction)).toEqual(['incoming']);
    expect(stored.some((r) => r.text.includes('0000'))).toBe(false);
    // Ann's conversation row is not made from the forgery: its preview is her own mail.
    expect(core.conversations.get(emailConversationId(ann))?.preview).toBe('Hello');
    // What came under the operator's address is shown as received, under that address.
    const own = core.messages.get(emailConversationId(OWN)) ?? [];
    expect(own.map((r) => [r.direction, r.sender_label])).toEqual([['incoming', 'Me']]);
  });

  it.each([
    ['an address', 'ann@clients.test'],
    ['a name and an address', 'Ann Lee <ann@clients.test>'],
    ['a phone number', '+65 9123 4567'],
  ])('a display name holding %s names no one: the sender is shown and met by their address', async (_case, display) => {
    const who = 't-1@odd.test';
    const list = [meta({ uid: 1, message_id: '<t>', from_address: who, from_display: display })];
    const core = fakeCore(list, { read: () => list.map((m) => msg(m)) });
    const met = vi.fn();
    const { l } = loop(core, fakeClock(), met);
    await l.readCorrespondent(who);
    expect(core.messages.get(emailConversationId(who))!.map((r) => r.sender_label)).toEqual([who]);
    expect(met.mock.calls).toEqual([[{ address: who, name: '', conversationId: emailConversationId(who) }]]);
  });

  // A forgotten customer's mail is still in the mailbox.
  it("leaves a forgotten customer's address alone until it writes after the forget, then meets it as someone new with only what it wrote since", async () => {
    const ann = 'ann@x.test';
    const old = meta({ uid: 1, message_id: '<old>', date_ms: 1_000, subject: 'My door code is 4471' });
    const fresh = meta({ uid: 2, message_id: '<new>', date_ms: 3_000, subject: 'Are you open?' });
    const cases: Array<[string, MailMeta[], string[]]> = [
      ['only mail from before the forget', [old], []],
      ['mail written after the forget', [old, fresh], ['Are you open?']],
    ];
    for (const [name, list, want] of cases) {
      const core = fakeCore(list, { forgotten: [{ id: emailConversationId(ann), chat_id: null, forgotten_ms: 2_000 }] });
      const met = vi.fn();
      const { l } = loop(core, fakeClock(), met);
      await l.tick();
      await l.readCorrespondent(ann);
      const stored = (core.messages.get(emailConversationId(ann)) ?? []).map((r) => r.text.split('\n')[0]);
      expect(stored, name).toEqual(want);
      expect(core.conversations.has(emailConversationId(ann)), name).toBe(want.length > 0);
      expect(met.mock.calls.length > 0, name).toBe(want.length > 0);
    }
  });

  it('reaches mail past a full listing page by page', async () => {
    const page = Array.from({ length: 200 }, (_, i) => meta({ uid: 101 + i, message_id: `<p${i}>`, from_address: `p${i % 7}@x.test` }));
    const older = [meta({ uid: 7, message_id: '<o1>', from_address: 'olderpal@x.test', date_ms: 10 })];
    const core = fakeCore(page, { older });
    const { l } = loop(core);
    await l.tick();
    expect(l.olderMail()).toBe(true);
    expect(await l.listOlder()).toBe(1);
    expect(core.invoke.mock.calls.filter((c) => c[0] === 'mail_list').at(-1)?.[1]).toEqual({ sinceDays: 30, limit: 200, beforeUid: 101 });
    expect(core.conversations.get(emailConversationId('olderpal@x.test'))).toMatchObject({ contact_label: 'olderpal@x.test' });
    expect(l.olderMail()).toBe(false);
  });

  it('a server that is briefly unavailable is retried after a back-off, with no sign-in card', async () => {
    const core = fakeCore([], {
      listError: 'mail-unreachable: timeout: the mail server says it is briefly unavailable. Checking again in a while',
    });
    const { l, clock, admitted } = loop(core);
    await l.tick();
    await l.tick();
    expect(l.status()).toMatchObject({
      state: 'degraded',
      key: 'unreachable',
      cause: { cls: 'timeout', sentence: 'The mail server says it is briefly unavailable. Checking again in a while' },
    });
    expect(admitted.map((a) => a.p.hash)).toEqual(['mail-health-offline']);
    core.invoke.mockClear();
    clock.advance(59_999);
    await l.tick();
    expect(core.invoke).not.toHaveBeenCalled();
    clock.advance(1);
    core.setListError(null);
    await l.tick();
    expect(l.status()).toEqual({ state: 'ok' });
  });
});

describe('the operator\'s check now', () => {
  it('answers why a pass could not read the mail, even the first failure the background loop lets pass, and a good pass once it can', async () => {
    const unreachable = 'mail-unreachable: refused: the mail server did not accept a connection. Check the server address and port';
    const core = fakeCore([], { listError: unreachable });
    const { l } = loop(core);
    expect(await l.checkNow()).toEqual({ failed: unreachable });
    expect(l.status()).toEqual({ state: 'idle' }); // one failure is still no outage
    core.setListError(null);
    expect(await l.checkNow()).toBe('ran');
  });
});

describe('reply threading and error sentences', () => {
  it.each([
    ['Order 12', 'Re: Order 12'],
    ['Re: Order 12', 'Re: Order 12'],
    ['RE: re:Re:  Order 12', 'Re: Order 12'],
    ['Re[2]: Order 12', 'Re: Order 12'],
    ['AW: Bestellung', 'Re: Bestellung'],
    ['Order\r\n 12\tnow', 'Re: Order 12 now'],
    ['', 'Re:'],
  ])('reply subject of %j', (subject, want) => expect(replySubject(subject)).toBe(want));

  it('a reply answers the message replied to and carries its thread', () => {
    expect(replyTarget(meta({ subject: 'Order', message_id: '<m3@x>', references: ['<m1@x>', '<m2@x>'] }))).toEqual({
      subject: 'Re: Order',
      inReplyTo: '<m3@x>',
      references: '<m1@x> <m2@x> <m3@x>',
    });
    expect(replyTarget(meta({ message_id: '', references: ['<m1@x>'] }))).toMatchObject({ inReplyTo: '', references: '<m1@x>' });
    // An id clipped by the reader, or not an id at all, stays out of the headers.
    expect(replyTarget(meta({ message_id: '<long…', references: ['junk', '<m1@x>'] }))).toMatchObject({ inReplyTo: '', references: '<m1@x>' });
  });

  it('the message answered is the newest written to the operator, not a newsletter or their own', () => {
    const read = [
      msg(meta({ message_id: '<old>', date_ms: 1000 })),
      msg(meta({ message_id: '<human>', date_ms: 2000 })),
      msg(meta({ message_id: '<news>', date_ms: 3000, list_unsubscribe: '<mailto:u@x>' })),
      msg(meta({ message_id: '<mine>', date_ms: 4000, from_address: OWN, to_addresses: ['ann@x.test'] })),
    ];
    expect(messageToAnswer(read, OWN)?.meta.message_id).toBe('<human>');
    expect(messageToAnswer(read.slice(2), OWN)?.meta.message_id).toBe('<news>');
    expect(messageToAnswer(read.slice(3), OWN)).toBeNull();
  });

  it.each([
    ["mail-unreachable: tls: the server's certificate is not trusted (h: x)", 'tls', "The server's certificate is not trusted (h: x)"],
    ['mail: refused: no password entered. Nothing was stored', 'refused', 'No password entered. Nothing was stored'],
    ['db: db not initialized', null, 'Korvane’s data file did not open when it started, so nothing can be read or saved. Close Korvane and start it again.'],
  ])('sentence of %s', (text, cls, sentence) => expect(mailErrorSentence(text)).toEqual({ cls, sentence }));
});
