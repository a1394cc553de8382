import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { fakeCore } from '../testing/fakeCore';
import { lookalikeCases as cases } from '../testing/lookalikeCases';
import { hidesIdentityCard } from './customerAlias';
import { aliasOfContact, createCustomerRecords, CUSTOMER_CARD_TEXTS, CUSTOMER_FACT, CUSTOMER_LINK, CUSTOMER_MERGE, likelySame, type CustomerRow } from './customers';

/** A small customer register behind the fake core: enough of the store's rules to see what the cards do. */
function register(seed: { customers?: CustomerRow[]; aliases?: { customer_id: string; kind: string; value: string; source?: string }[]; bookings?: { id: string; customer: string; customer_id: string | null }[]; declines?: { a: string; b: string }[] } = {}) {
  const customers = new Map((seed.customers ?? []).map((c) => [c.id, { ...c }]));
  const aliases = [...(seed.aliases ?? [])];
  const bookings = (seed.bookings ?? []).map((b) => ({ service: 'Cut', date: '2026-12-22', ...b }));
  const conversations = new Map<string, string | null>([['conv-1', null]]);
  const messages = new Map<string, { direction: string }[]>();
  const declines: { a: string; b: string }[] = [...(seed.declines ?? [])];
  const facts = new Map<string, string>();
  let diskFull = false;
  const live = (id: string) => {
    const c = customers.get(id);
    return c && c.merged_into ? customers.get(c.merged_into) ?? null : c ?? null;
  };
  let created = 0;
  const core = fakeCore({
    db_list_cards: () => [],
    db_lookup_customer_by_alias: ({ kind, value }) => {
      const a = aliases.find((x) => x.kind === kind && x.value === value);
      return a ? live(a.customer_id) : null;
    },
    db_upsert_customer: ({ id, displayName, aliasKind, aliasValue, aliasRaw, source }) => {
      // The store's own rule: blanks and hyphens dropped, then a letter, seven digits and a letter; or so once folded.
      const nric = (t: string | null | undefined) => /^[FGMST]\d{7}[A-Z]$/i.test((t ?? '').replace(/[ \t\n\f\r-]/g, '')) || hidesIdentityCard(t ?? '');
      if (nric(aliasValue) || nric(aliasRaw)) throw 'db: alias refused: NRIC-shaped tokens are never stored as identity';
      const held = aliases.find((x) => x.kind === aliasKind && x.value === aliasValue);
      if (held) return live(held.customer_id);
      const row = { id, display_name: displayName, created_ms: 1000 + ++created, merged_into: null };
      customers.set(id, row);
      aliases.push({ customer_id: id, kind: aliasKind, value: aliasValue, source });
      return row;
    },
    db_list_customers: () => [...customers.values()].filter((c) => !c.merged_into),
    db_list_customer_aliases: ({ customerId }) => aliases.filter((a) => a.customer_id === customerId),
    db_list_merge_declines: () => declines,
    db_record_merge_decline: ({ a, b }) => void declines.push(a < b ? { a, b } : { a: b, b: a }),
    db_get_customer: ({ id }) => live(id),
    db_merge_customers: ({ winner, loser }) => {
      if (diskFull) throw 'db: sqlite: database or disk is full';
      for (const [role, id] of [['winner', winner], ['loser', loser]]) {
        if (!customers.has(id)) throw `db: merge refused: ${role} does not exist`;
        if (customers.get(id)!.merged_into) throw `db: merge refused: ${role} is already merged (tombstone)`;
      }
      customers.get(loser)!.merged_into = winner;
      for (const c of customers.values()) if (c.merged_into === loser) c.merged_into = winner;
      for (const a of aliases) if (a.customer_id === loser) a.customer_id = winner;
    },
    db_link_customer: ({ entity, id, customerId, replace }) => {
      if (!customers.has(customerId)) throw 'db: link refused: no such customer';
      if (customers.get(customerId)!.merged_into) throw 'db: link refused: customer is merged (link to the winner instead)';
      if (entity === 'long_term_fact') facts.set(id, customerId);
      if (entity === 'conversation') {
        if (!conversations.has(id)) throw "db: link refused: no such conversation row";
        const held = conversations.get(id);
        if (held && held !== customerId && !replace) throw 'db: link refused: this conversation is linked to another customer';
        conversations.set(id, customerId);
      }
      if (entity === 'booking') bookings.find((b) => b.id === id)!.customer_id = customerId;
    },
    db_list_bookings: () => bookings,
    db_list_conversations: () => [...conversations].map(([id, customer_id]) => ({ id, customer_id })),
    db_list_messages: ({ conversationId }) => messages.get(conversationId) ?? [],
  });
  const report = vi.fn();
  const refused = vi.fn();
  const queue = createCardQueue({ invoke: core.invoke, report, warn: vi.fn() });
  const admit = queue.claimAdd();
  let n = 0;
  const records = createCustomerRecords({ invoke: core.invoke, admit, queue, report, newId: () => `cu-${++n}`, refused, clock: { now: () => 5 } });
  /** What forgetting leaves: neither the customer nor its tombstones. */
  const forget = (id: string) => {
    for (const [k, c] of customers) if (k === id || c.merged_into === id) customers.delete(k);
  };
  const fillDisk = () => void (diskFull = true);
  return { fillDisk, core, queue, admit, records, customers, aliases, bookings, conversations, messages, declines, facts, forget, report, refused };
}

const mei: CustomerRow = { id: 'cu-mei', display_name: 'Mei Ling', created_ms: 1, merged_into: null };

describe('how a contact is known', () => {
  it.each([
    ['+65 9123 4567', { kind: 'phone', value: '+6591234567' }],
    ['(09) 123-4567', { kind: 'phone', value: '091234567' }],
    ['@MeiLing', { kind: 'handle', value: 'meiling' }],
    ['Mei@Example.com', { kind: 'handle', value: 'mei@example.com' }],
    ['  Mei   Ling ', { kind: 'name', value: 'mei ling' }],
    ['Shop 123', { kind: 'name', value: 'shop 123' }],
    ['   ', null],
    // One number however the chat app wrote it: direction marks, zero-width spaces, other scripts' digits, other dashes.
    ['\u202a+65 9123 4567\u202c', { kind: 'phone', value: '+6591234567' }],
    ['\u200f+65\u200b9123\u200b4567', { kind: 'phone', value: '+6591234567' }],
    ['\ufeff+65 9123 4567', { kind: 'phone', value: '+6591234567' }],
    ['+٦٥ ٩١٢٣ ٤٥٦٧', { kind: 'phone', value: '+6591234567' }],
    ['۰۹۱۲۳۴۵۶۷', { kind: 'phone', value: '091234567' }],
    ['＋６５　９１２３　４５６７', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123–4567', { kind: 'phone', value: '+6591234567' }],
    // Characters that print as nothing or as a blank, inside a number.
    ['+65 9123\u034f4567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\ufe0f4567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\u31644567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\u28004567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\u000b4567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\u00854567', { kind: 'phone', value: '+6591234567' }],
    ['+65 9123\u20284567', { kind: 'phone', value: '+6591234567' }],
    // An address is known as received: one that only looks like another is another.
    ['ann\u200b@clients.test', { kind: 'handle', value: 'ann\u200b@clients.test' }],
    ['\u2066Mei\u200b Ling\u2069', { kind: 'name', value: 'mei ling' }],
    ['\u200b\u200e', null],
  ])('%s', (label, want) => {
    const got = aliasOfContact(label);
    expect(got ? { kind: got.kind, value: got.value } : null).toEqual(want);
  });

  it.each([
    ['the same line with and without the country code', ['+6591234567'], ['91234567'], 'phone'],
    ['two different lines', ['+6591234567'], ['+6598765432'], null],
    ['numbers too short to tell', ['1234567'], ['1234567'], null],
  ])('%s', (_name, a, b, want) => {
    const side = (values: string[], name: string) => ({ name, aliases: values.map((value) => ({ kind: 'phone', value })) });
    expect(likelySame(side(a, 'A'), side(b, 'B'))).toBe(want);
  });

  it('names written the same way are one person', () => {
    expect(likelySame({ name: 'Mei  LING', aliases: [] }, { name: 'mei ling', aliases: [] })).toBe('name');
  });
});

describe('meeting a contact', () => {
  it('a number nobody holds becomes a customer and its conversation is tied to them', async () => {
    const r = register();
    const c = await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp', conversationId: 'conv-1' });
    expect(c).toMatchObject({ id: 'cu-1', display_name: '+65 9123 4567' });
    expect(r.core.of('db_upsert_customer')[0].args).toMatchObject({ aliasKind: 'phone', aliasValue: '+6591234567', source: 'WhatsApp' });
    expect(r.conversations.get('conv-1')).toBe('cu-1');
  });

  it('a contact someone holds is theirs; nothing new is created', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '+6591234567' }] });
    expect(await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp' })).toMatchObject({ id: 'cu-mei' });
    expect(r.core.of('db_upsert_customer')).toEqual([]);
    expect(r.queue.getPending().filter((c) => c.handler)).toEqual([]);
  });

  it('a chat is its app\'s own id for the person; a stranger whose chat name is a customer\'s number is not that customer', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '+6591234567' }] });
    // The name a sender gives themself can be a number; the chat behind it is another person's.
    const stranger = await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'handle', value: 'whatsapp:5550001@lid' } });
    expect(stranger).toMatchObject({ id: 'cu-1', display_name: '+65 9123 4567' });
    expect(r.conversations.get('conv-1')).toBe('cu-1');
    expect(r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE)).toEqual([]);
    // Mei's own chat, whatever she calls herself, is hers.
    expect(await r.records.meet({ label: 'M ✿', source: 'WhatsApp', identity: { kind: 'phone', value: '+6591234567' } })).toMatchObject({ id: 'cu-mei' });
    expect(r.customers.size).toBe(2);
  });

  it('a quote\'s contact in a conversation tied to a customer is that customer', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '+6591234567' }] });
    r.conversations.set('conv-1', 'cu-mei');
    expect(await r.records.meet({ label: 'Mei', source: 'quote', conversationId: 'conv-1' })).toMatchObject({ id: 'cu-mei' });
    expect(r.customers.size).toBe(1);
    expect(r.conversations.get('conv-1')).toBe('cu-mei');
  });

  it('a stranger whose chat name is a customer\'s name is not made that customer: a new one is proposed as a merge', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'name', value: 'mei ling' }] });
    // A chat app shows the name the sender chose for themself when the shop has not saved the number.
    const met = await r.records.meet({ label: 'Mei  LING', source: 'WhatsApp', conversationId: 'conv-1' });
    expect(met).toMatchObject({ id: 'cu-1', display_name: 'Mei  LING' });
    expect(r.conversations.get('conv-1')).toBe('cu-1');
    expect(r.aliases.filter((a) => a.customer_id === 'cu-mei')).toEqual([{ customer_id: 'cu-mei', kind: 'name', value: 'mei ling' }]);
    const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
    expect(card).toMatchObject({ handlerPayload: { winner: 'cu-mei', loser: 'cu-1' } });
    expect(card.body?.[0]).toBe(CUSTOMER_CARD_TEXTS.sameName);
    expect(card.body?.[card.body.length - 1]).toBe(CUSTOMER_CARD_TEXTS.mergeSubtitle);
    // The same chat met again is the same new customer; once the operator says they are one, it is Mei.
    expect(await r.records.meet({ label: 'Mei Ling', source: 'WhatsApp' })).toMatchObject({ id: 'cu-1' });
    await r.queue.setStatus(card.id, 'approved');
    expect(await r.records.meet({ label: 'Mei Ling', source: 'WhatsApp' })).toMatchObject({ id: 'cu-mei' });
  });

  it.each([
    ['plain', 'S1234567D'],
    ['with a zero-width space', 'S123\u200b4567D'],
    ['behind a direction mark', '\u200eT1234567J'],
    ['in full-width letters and digits', 'Ｓ１２３４５６７Ｄ'],
    ['in another script\'s digits', 'S١٢٣٤٥٦٧D'],
    ['with a typographic hyphen', 'S1234567\u2010D'],
  ])('an identity-card number is not kept as anyone (%s)', async (_how, label) => {
    const r = register();
    expect(await r.records.meet({ label, source: 'WhatsApp', conversationId: 'conv-1' })).toBeNull();
    expect(r.customers.size).toBe(0);
    expect(r.aliases).toEqual([]);
  });

  it.each(cases.card.filter((c) => c.card).map((c) => [c.name, c.text]))('an identity-card number is no one\'s name, whatever vouches for the chat (%s)', async (_how, label) => {
    const r = register();
    expect(await r.records.meet({ label, source: 'WhatsApp', conversationId: 'conv-1' })).toBeNull();
    expect(await r.records.meet({ label, source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'handle', value: 'whatsapp:5550001@lid' } })).toBeNull();
    expect(r.customers.size).toBe(0);
    expect(r.aliases).toEqual([]);
  });

  it.each([
    ['an address', 'ann@clients.test'],
    ['a name and an address', 'Ann Lee <ann@clients.test>'],
    ['an address spaced out', 'ann @ clients.test'],
    ['a phone number', '+65 9123 4567'],
  ])('a sender whose name holds %s is named by their own address, and known by it as written', async (_case, label) => {
    const r = register();
    const met = await r.records.meet({ label, source: 'Email', conversationId: 'conv-1', identity: { kind: 'handle', value: 't-1@odd.test' } });
    expect(met).toMatchObject({ display_name: 't-1@odd.test' });
    expect(r.core.of('db_upsert_customer')[0].args).toMatchObject({ aliasValue: 't-1@odd.test', aliasRaw: 't-1@odd.test' });
  });

  // Whose a conversation is was decided already: another customer met on it is a question for the operator.
  it('a conversation filed under another customer is proposed as a link card, never moved silently; approving moves it', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '+6591234567' }] });
    r.conversations.set('conv-1', 'cu-mei');
    const other = await r.records.meet({ label: 'Ann', source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'phone', value: '+6599990000' } });
    expect(other).toMatchObject({ id: 'cu-1' });
    expect(r.conversations.get('conv-1')).toBe('cu-mei');
    expect(r.report).not.toHaveBeenCalled();
    const cards = r.queue.getPending().filter((c) => c.handler === CUSTOMER_LINK);
    expect(cards).toHaveLength(1);
    expect(cards[0]).toMatchObject({
      title: 'Is the WhatsApp chat “Ann” for Ann?',
      body: ['It is filed under Mei Ling now. Approving moves it; rejecting leaves it there.', CUSTOMER_CARD_TEXTS.linkSubtitle],
      handlerPayload: { entity: 'conversation', id: 'conv-1', customerId: 'cu-1' },
    });
    // Met again: the same card is not proposed twice.
    await r.records.meet({ label: 'Ann', source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'phone', value: '+6599990000' } });
    expect(r.queue.getPending().filter((c) => c.handler === CUSTOMER_LINK)).toHaveLength(1);
    await r.queue.setStatus(cards[0].id, 'approved');
    expect(r.conversations.get('conv-1')).toBe('cu-1');
  });

  it('a conversation whose customer was forgotten is tied to whoever it is met as next, within the same run', async () => {
    const r = register();
    await r.records.meet({ label: 'Ann', source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'phone', value: '+6591112222' } });
    expect(r.conversations.get('conv-1')).toBe('cu-1');
    // Forgotten: the customer, its alias and the conversation go; the chat writes again and is mirrored anew.
    r.forget('cu-1');
    r.aliases.splice(0);
    r.conversations.set('conv-1', null);
    await r.records.meet({ label: 'Ann', source: 'WhatsApp', conversationId: 'conv-1', identity: { kind: 'phone', value: '+6591112222' } });
    expect(r.conversations.get('conv-1')).toBe('cu-2');
  });

  it('a conversation not saved yet is tied on a later meeting, without a report', async () => {
    const r = register();
    await r.records.meet({ label: 'Ana', source: 'WhatsApp', conversationId: 'conv-later' });
    r.conversations.set('conv-later', null);
    await r.records.meet({ label: 'Ana', source: 'WhatsApp', conversationId: 'conv-later' });
    expect(r.conversations.get('conv-later')).toBe('cu-1');
    expect(r.report).not.toHaveBeenCalled();
  });
});

describe('many contacts met at once', () => {
  it('a first pass over a full chat list reads the register a few times, not once per pair, and still finds the one duplicate', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '91234567' }] });
    const labels = Array.from({ length: 80 }, (_, i) => `+65 8${String(i).padStart(3, '0')} 0000`);
    // Mei's number, met twice at once (the chat seen and the chat read).
    labels.push('+65 9123 4567', '+6591234567');
    // The chat list hands every chat over at once, without waiting for the one before.
    await Promise.all(labels.map((label) => r.records.meet({ label, source: 'WhatsApp' })));
    expect(r.customers.size).toBe(82);
    expect(r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE).map((c) => c.handlerPayload)).toEqual([{ winner: 'cu-mei', loser: 'cu-81' }]);
    // Each pass reads each customer's aliases once; a pass per pair would read them thousands of times.
    expect(r.core.of('db_list_customer_aliases').length).toBeLessThan(4 * r.customers.size);
    expect(r.core.of('db_list_bookings').length).toBeLessThan(4);
  });
});

describe('merge cards', () => {
  describe('two people of one name', () => {
    const ann: CustomerRow = { id: 'cu-ann', display_name: 'Ann Lee', created_ms: 2000, merged_into: null };
    const twoAnns = () => {
      const r = register({ customers: [ann], aliases: [{ customer_id: 'cu-ann', kind: 'handle', value: 'ann@clients.test', source: 'manual' }] });
      r.conversations.set('conv-ann', 'cu-ann');
      r.messages.set('conv-ann', [{ direction: 'incoming' }, { direction: 'out' }, { direction: 'draft' }]);
      return r;
    };

    it('the card says what tells them apart, and keeps the one the operator had', async () => {
      const r = twoAnns();
      // A stranger writes under Ann's name from another address.
      r.conversations.set('conv-1', null);
      r.messages.set('conv-1', [{ direction: 'incoming' }]);
      await r.records.meet({ label: 'Ann Lee', source: 'Email', conversationId: 'conv-1', identity: { kind: 'handle', value: 't-1@odd.test' } });
      const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
      expect(card.title).toBe('Merge Ann Lee (t-1@odd.test) into Ann Lee (ann@clients.test)?');
      expect(card.body).toEqual([
        CUSTOMER_CARD_TEXTS.sameName,
        'Kept: Ann Lee, known by ann@clients.test, first seen 1970-01-01, 2 messages.',
        'Merged into it: Ann Lee, known by t-1@odd.test, first seen 1970-01-01, 1 message.',
        CUSTOMER_CARD_TEXTS.mergeSubtitle,
      ]);
      expect(card.handlerPayload).toEqual({ winner: 'cu-ann', loser: 'cu-1' });
    });

    it.each([
      ['met before the operator wrote Ann in', 1000],
      ['met after', 3000],
    ])('a stranger %s is the one merged away', async (_when, created) => {
      const r = twoAnns();
      const stranger: CustomerRow = { id: 'cu-str', display_name: 'Ann Lee', created_ms: created, merged_into: null };
      r.customers.set(stranger.id, stranger);
      r.aliases.push({ customer_id: 'cu-str', kind: 'handle', value: 'whatsapp:ann lee', source: 'WhatsApp' });
      await r.records.proposeDuplicates(stranger);
      const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
      expect(card.handlerPayload).toEqual({ winner: 'cu-ann', loser: 'cu-str' });
      await r.queue.setStatus(card.id, 'approved');
      expect(r.customers.get('cu-str')!.merged_into).toBe('cu-ann');
      expect(r.customers.get('cu-ann')!.merged_into).toBeNull();
    });

    it('an address with something hidden in it is shown as it really is', async () => {
      const r = twoAnns();
      await r.records.meet({ label: 'Ann Lee', source: 'Email', identity: { kind: 'handle', value: 'ann\u200b@clients.test' } });
      const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
      expect(card.title).toBe('Merge Ann Lee (ann⟨U+200B⟩@clients.test) into Ann Lee (ann@clients.test)?');
    });
  });

  const seeded = () => register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '91234567' }] });

  it('a new customer with the same number is proposed as a merge into the older one; approving merges them', async () => {
    const r = seeded();
    await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp' });
    const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
    expect(card).toMatchObject({ subtitle: 'Mei Ling', handlerPayload: { winner: 'cu-mei', loser: 'cu-1' } });
    await r.queue.setStatus(card.id, 'approved');
    expect(r.customers.get('cu-1')!.merged_into).toBe('cu-mei');
    expect(r.aliases.filter((a) => a.customer_id === 'cu-mei')).toHaveLength(2);
  });

  it('rejecting keeps them apart, and the pair is not proposed again', async () => {
    const r = seeded();
    const created = await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp' });
    const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
    await r.queue.setStatus(card.id, 'rejected');
    expect(r.declines).toEqual([{ a: 'cu-1', b: 'cu-mei' }]);
    expect(await r.records.proposeDuplicates(created!)).toEqual([]);
  });

  it('a pair the operator kept apart earlier is not proposed', async () => {
    const r = register({ customers: [mei], aliases: [{ customer_id: 'cu-mei', kind: 'phone', value: '91234567' }], declines: [{ a: 'cu-1', b: 'cu-mei' }] });
    await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp' });
    expect(r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE)).toEqual([]);
  });

  it('a merge the store refuses shows on the card and is reported', async () => {
    const r = seeded();
    await r.records.meet({ label: '+65 9123 4567', source: 'WhatsApp' });
    const [card] = r.queue.getPending().filter((c) => c.handler === CUSTOMER_MERGE);
    r.fillDisk();
    await r.queue.setStatus(card.id, 'approved');
    expect(r.refused).toHaveBeenCalledWith(card.id, 'db: sqlite: database or disk is full');
    expect(r.report).toHaveBeenCalledWith('records', expect.stringContaining('the store refused it'));
  });
});

describe('link cards', () => {
  it('a new customer\'s untied bookings under their name are proposed as links; approving ties only the approved one', async () => {
    const r = register({ bookings: [
      { id: 'b1', customer: 'ana  TAN', customer_id: null },
      { id: 'b2', customer: 'Ana Tan', customer_id: null },
      { id: 'b3', customer: 'Ana Tan', customer_id: 'cu-other' },
      { id: 'b4', customer: 'Bo', customer_id: null },
    ] });
    await r.records.meet({ label: 'Ana Tan', source: 'Email' });
    const links = r.queue.getPending().filter((c) => c.handler === CUSTOMER_LINK);
    expect(links.map((c) => (c.handlerPayload as { id: string }).id).sort()).toEqual(['b1', 'b2']);
    const b2 = links.find((c) => (c.handlerPayload as { id: string }).id === 'b2')!;
    await r.queue.setStatus(b2.id, 'approved');
    await r.queue.setStatus(links.find((c) => c !== b2)!.id, 'rejected');
    expect(r.bookings.map((b) => [b.id, b.customer_id])).toEqual([['b1', null], ['b2', 'cu-1'], ['b3', 'cu-other'], ['b4', null]]);
    // A rejected suggestion is not made again while the queue remembers it.
    expect(await r.records.proposeLinks(r.customers.get('cu-1')!)).toEqual([]);
  });
});

describe('note cards', () => {
  it('approving keeps the note as a fact tied to the customer; rejecting keeps nothing', async () => {
    const r = register({ customers: [mei] });
    const id = r.records.proposeFact(mei, '  Allergic to peanuts ', { kind: 'watcher', ref: 'conv-1' })!;
    expect(r.records.proposeFact(mei, 'Allergic to peanuts', { kind: 'watcher', ref: 'conv-1' })).toBeNull();
    const other = r.records.proposeFact(mei, 'Prefers mornings', { kind: 'watcher', ref: 'conv-1' })!;
    await r.queue.setStatus(other, 'rejected');
    await r.queue.setStatus(id, 'approved');
    const saved = r.core.of('db_save_long_term_fact').map((c) => c.args.fact);
    expect(saved).toEqual([{ id: expect.stringMatching(/^cf-[0-9a-f]{8}$/), content: 'Allergic to peanuts', kind: 'fact', topic_tags: 'customer', source: 'customer-fact', ts: 5 }]);
    expect(r.core.of('db_link_customer').at(-1)!.args).toEqual({ entity: 'long_term_fact', id: saved[0].id, customerId: 'cu-mei' });
    expect(r.queue.get(id)!.handler).toBe(CUSTOMER_FACT);
  });
});

describe('cards decided after the register changed', () => {
  const three = () =>
    register({
      customers: [
        { id: 'cu-a', display_name: 'Ana', created_ms: 3, merged_into: null },
        { id: 'cu-b', display_name: 'Ana Tan', created_ms: 2, merged_into: null },
        { id: 'cu-c', display_name: 'Ana T', created_ms: 1, merged_into: null },
      ],
      bookings: [{ id: 'b1', customer: 'Ana', customer_id: null }],
    });
  const card = (r: ReturnType<typeof register>, handler: string, handlerPayload: Record<string, string>) => {
    const a = r.admit({ kind: 'decision', title: handler, hash: `${handler}:${JSON.stringify(handlerPayload)}`, source: { kind: 'system', ref: 'customers-x' }, handler, handlerPayload });
    if (!a.admitted) throw new Error('not admitted');
    return a.id;
  };

  it('a merge into a customer merged since goes to the one it was merged into; a pair already one is left alone', async () => {
    const r = three();
    const aIntoB = card(r, CUSTOMER_MERGE, { winner: 'cu-b', loser: 'cu-a' });
    const bIntoC = card(r, CUSTOMER_MERGE, { winner: 'cu-c', loser: 'cu-b' });
    const again = card(r, CUSTOMER_MERGE, { winner: 'cu-c', loser: 'cu-a' });
    await r.queue.setStatus(bIntoC, 'approved');
    await r.queue.setStatus(aIntoB, 'approved');
    await r.queue.setStatus(again, 'approved');
    expect([...r.customers.values()].map((c) => [c.id, c.merged_into])).toEqual([['cu-a', 'cu-c'], ['cu-b', 'cu-c'], ['cu-c', null]]);
    expect(r.refused).not.toHaveBeenCalled();
    expect(r.report).not.toHaveBeenCalled();
  });

  it('a link or a note for a merged customer goes to the one it was merged into', async () => {
    const r = three();
    const link = card(r, CUSTOMER_LINK, { entity: 'booking', id: 'b1', customerId: 'cu-a' });
    const note = r.records.proposeFact({ id: 'cu-a', display_name: 'Ana' }, 'Prefers mornings', { kind: 'watcher', ref: 'conv-1' })!;
    await r.queue.setStatus(card(r, CUSTOMER_MERGE, { winner: 'cu-b', loser: 'cu-a' }), 'approved');
    await r.queue.setStatus(link, 'approved');
    await r.queue.setStatus(note, 'approved');
    expect(r.bookings[0].customer_id).toBe('cu-b');
    expect([...r.facts.values()]).toEqual(['cu-b']);
    expect(r.refused).not.toHaveBeenCalled();
  });

  it('a merge, a link or a note for a forgotten customer does nothing and says so on the card', async () => {
    const r = three();
    const merge = card(r, CUSTOMER_MERGE, { winner: 'cu-b', loser: 'cu-a' });
    const link = card(r, CUSTOMER_LINK, { entity: 'booking', id: 'b1', customerId: 'cu-a' });
    const note = r.records.proposeFact({ id: 'cu-a', display_name: 'Ana' }, 'Prefers mornings', { kind: 'watcher', ref: 'conv-1' })!;
    r.forget('cu-a');
    for (const id of [merge, link, note]) await r.queue.setStatus(id, 'approved');
    expect(r.refused.mock.calls.map(([id]) => id)).toEqual([merge, link, note]);
    // Nothing about the forgotten person is written back.
    expect(r.core.of('db_save_long_term_fact')).toEqual([]);
    expect(r.bookings[0].customer_id).toBeNull();
    expect(r.customers.get('cu-b')!.merged_into).toBeNull();
  });
});
