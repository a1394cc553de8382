// The customer register fills itself: a contact met in a chat, a mail or a
// quote becomes an alias of the customer who holds it, or a new customer when
// nobody does. Two customers who look like one person are proposed as a merge
// card, a record that looks like a customer's as a link card, and a fact about
// a customer as a note card; each acts only once the operator approves it, and
// a pair the operator kept apart is not proposed again.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import type { Admit, CardQueue } from '../queue/queue';
import { cardHash, type Card } from '../queue/record';
import { addressKey, addressShown, canonicalAlias, hidesIdentityCard, holdsAddressOrNumber, lookalikeFold, plainText, visibleText, type AliasKind } from './customerAlias';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from './errorReports';

export const CUSTOMER_MERGE = 'customer-merge';
export const CUSTOMER_LINK = 'customer-link';
export const CUSTOMER_FACT = 'customer-fact';

export interface CustomerRow {
  id: string;
  display_name: string;
  created_ms: number;
  merged_into: string | null;
}

interface AliasRow {
  kind: string;
  value: string;
  source?: string;
}

interface DeclineRow {
  a: string;
  b: string;
}

interface UnlinkedBooking {
  id: string;
  customer: string | null;
  service: string;
  date: string;
  customer_id: string | null;
}

/** A record kind a customer can be linked to. */
export type LinkEntity = 'conversation' | 'booking' | 'file_chunk' | 'hard_fact' | 'long_term_fact';

export interface CustomerCardTexts {
  mergeTitle: (keep: string, other: string) => string;
  /** One of the two, as the operator tells them apart: how they are known, since when, how much they wrote. */
  mergeSide: (side: MergeSide) => string;
  mergeSubtitle: string;
  mergeStakes: string;
  samePhone: string;
  sameName: string;
  linkTitle: (record: string, name: string) => string;
  linkSubtitle: string;
  linkStakes: string;
  bookingRecord: (service: string, date: string) => string;
  conversationRecord: (source: string, name: string) => string;
  linkedElsewhere: (name: string) => string;
  factTitle: (name: string) => string;
  factSubtitle: string;
}

/** What a merge card says of each of the two customers. */
export interface MergeSide {
  kept: boolean;
  name: string;
  /** Their numbers and addresses, as they really are. */
  ways: string;
  firstSeenMs: number;
  messages: number;
}

export const CUSTOMER_CARD_TEXTS: CustomerCardTexts = {
  mergeTitle: (keep, other) => `Merge ${other} into ${keep}?`,
  mergeSide: (s) =>
    `${s.kept ? 'Kept' : 'Merged into it'}: ${s.name}, known by ${s.ways || 'their name only'}, first seen ${new Date(s.firstSeenMs).toISOString().slice(0, 10)}, ${s.messages === 1 ? '1 message' : `${s.messages} messages`}.`,
  mergeSubtitle: 'They look like one person. Merging keeps one customer and moves the other one’s numbers, names and bookings to it.',
  mergeStakes: 'A merge cannot be undone.',
  samePhone: 'Both have the same phone number, written differently.',
  sameName: 'Both have the same name.',
  linkTitle: (record, name) => `Is ${record} for ${name}?`,
  linkSubtitle: 'Approving files it under this customer.',
  linkStakes: 'It then shows on the customer’s page and goes with them if they are forgotten.',
  bookingRecord: (service, date) => `the booking “${service}” on ${date}`,
  conversationRecord: (source, name) => `the ${source} chat “${name}”`,
  linkedElsewhere: (name) => `It is filed under ${name} now. Approving moves it; rejecting leaves it there.`,
  factTitle: (name) => `Keep a note about ${name}?`,
  factSubtitle: 'Approving keeps it on the customer’s page, where drafts can use it.',
};

/** How a contact label is known: a phone number, an address or handle, or a name. */
export function aliasOfContact(label: string): { kind: AliasKind; value: string; raw: string } | null {
  // Shown as met, but judged with every script's digits and dashes made plain, so a number written
  // with direction marks or another script's digits is still a number (and an identity-card number still one).
  if (visibleText(label) === '') return null;
  const plain = plainText(label);
  // The caller's text is kept plain too, so the store's identity-card rule sees the number behind it.
  const raw = plain;
  // Judged as read: invisible characters, odd blanks and look-alike letters do not make a number a name.
  const folded = lookalikeFold(label).trim();
  const digits = folded.replace(/\D+/g, '');
  if (/^\+?[\d\s().-]+$/.test(folded) && digits.length >= 7) return { kind: 'phone', value: canonicalAlias('phone', folded), raw: folded };
  // A mail address is known as received: one that only looks like another is someone else.
  if (/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(folded)) return { kind: 'handle', value: addressKey(label), raw: label.trim() };
  if (/^@\S+$/.test(plain)) return { kind: 'handle', value: canonicalAlias('handle', raw), raw };
  const value = canonicalAlias('name', raw);
  return value === '' ? null : { kind: 'name', value, raw };
}

/** The shortest run of trailing digits that names one line, local or with its country code. */
const PHONE_TAIL = 8;

/** Why two customers look like one person, or null when they do not. */
export function likelySame(a: { name: string; aliases: readonly AliasRow[] }, b: { name: string; aliases: readonly AliasRow[] }): 'phone' | 'name' | null {
  const tails = (list: readonly AliasRow[]) =>
    list.filter((x) => x.kind === 'phone').map((x) => x.value.replace(/\D+/g, '')).filter((d) => d.length >= PHONE_TAIL).map((d) => d.slice(-PHONE_TAIL));
  const bt = new Set(tails(b.aliases));
  if (tails(a.aliases).some((t) => bt.has(t))) return 'phone';
  const names = (c: { name: string; aliases: readonly AliasRow[] }) =>
    new Set([canonicalAlias('name', c.name), ...c.aliases.filter((x) => x.kind === 'name').map((x) => x.value)].filter((n) => n !== ''));
  const bn = names(b);
  return [...names(a)].some((n) => bn.has(n)) ? 'name' : null;
}

/**
 * The customer an id names now: itself, or the customer it was merged into.
 * A card decided after its customer was forgotten is refused rather than
 * writing anything about that person back.
 */
export async function customerNow(invoke: Invoke, id: string): Promise<CustomerRow> {
  const row = await invoke<CustomerRow | null>('db_get_customer', { id });
  if (!row) throw new Error('no such customer: it was forgotten since');
  return row;
}

const pairKey = (a: string, b: string) => (a < b ? `${a}|${b}` : `${b}|${a}`);

/** Sources of aliases the operator wrote in themself (the customer page, a booking's name). */
const OPERATOR_SOURCES = new Set(['manual', 'booking']);

/** A customer's numbers and addresses as they really are: what tells two people of one name apart. */
function waysShown(aliases: readonly AliasRow[]): string {
  return aliases
    .filter((a) => a.kind === 'phone' || (a.kind === 'handle' && a.value.includes('@')))
    .map((a) => (a.kind === 'phone' ? a.value : addressShown(a.value)))
    .join(', ');
}

/**
 * Which of two customers who look like one person stays: the one the operator
 * wrote in themself, else the one on record before the other was met.
 */
export function mergeKeeps<C extends Pick<CustomerRow, 'created_ms'>>(a: { customer: C; aliases: readonly AliasRow[] }, b: { customer: C; aliases: readonly AliasRow[] }): [C, C] {
  const own = (x: { aliases: readonly AliasRow[] }) => x.aliases.some((al) => OPERATOR_SOURCES.has(al.source ?? ''));
  if (own(a) !== own(b)) return own(a) ? [a.customer, b.customer] : [b.customer, a.customer];
  return a.customer.created_ms <= b.customer.created_ms ? [a.customer, b.customer] : [b.customer, a.customer];
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface CustomerRecordsDeps {
  invoke: Invoke;
  admit: Admit;
  queue: Pick<CardQueue, 'registerHandler' | 'getAll'>;
  report: ReportError;
  newId: (prefix: string) => string;
  clock?: Pick<Clock, 'now'>;
  texts?: () => CustomerCardTexts;
  /** The register or a record changed because a card was approved. */
  onChanged?: () => void;
  /** An approved card's action was refused by the store; the card says so. */
  refused?: (cardId: string, err: unknown) => void;
}

export function createCustomerRecords(deps: CustomerRecordsDeps) {
  const { invoke, admit, queue, report } = deps;
  const clock = deps.clock ?? realClock;
  const texts = deps.texts ?? (() => CUSTOMER_CARD_TEXTS);
  /** Conversations tied to their contact's customer in this run (conversation and customer): the operator may tie them elsewhere later. */
  const linkedThisRun = new Set<string>();

  /** A card with this hash was proposed before (waiting or decided): the operator has seen it. */
  const seen = (hash: string) => queue.getAll().some((c) => c.hash === hash);

  async function act(card: Card, run: () => Promise<void>): Promise<void> {
    try {
      await run();
      deps.onChanged?.();
    } catch (err) {
      report('records', `${card.handler} card ${card.id} was approved but the store refused it: ${errorText(err)}`);
      deps.refused?.(card.id, err);
    }
  }

  queue.registerHandler(CUSTOMER_MERGE, {
    async onDecision(card, status) {
      const p = obj(card.handlerPayload);
      const winner = str(p.winner);
      const loser = str(p.loser);
      if (!winner || !loser) {
        report('records', `merge card ${card.id} names no pair; nothing was merged`);
        return;
      }
      if (status === 'approved') {
        await act(card, async () => {
          // Either may have been merged since (a chain of merge cards): the pair is now their survivors.
          const [keep, gone] = await Promise.all([customerNow(invoke, winner), customerNow(invoke, loser)]);
          if (keep.id !== gone.id) await invoke('db_merge_customers', { winner: keep.id, loser: gone.id });
        });
      }
      // Kept apart: remembered, so the pair is not proposed again.
      else if (status === 'rejected') await invoke('db_record_merge_decline', { a: winner, b: loser }).catch((err) => report('records', err));
    },
  });

  queue.registerHandler(CUSTOMER_LINK, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = obj(card.handlerPayload);
      const entity = str(p.entity);
      const id = str(p.id);
      const customerId = str(p.customerId);
      if (!entity || !id || !customerId) {
        report('records', `link card ${card.id} names no record or customer; nothing was linked`);
        return;
      }
      // The operator's choice: a record filed under someone else moves.
      await act(card, async () => invoke('db_link_customer', { entity, id, customerId: (await customerNow(invoke, customerId)).id, replace: true }));
    },
  });

  queue.registerHandler(CUSTOMER_FACT, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = obj(card.handlerPayload);
      const customerId = str(p.customerId);
      const content = str(p.fact).trim();
      if (!customerId || !content) {
        report('records', `note card ${card.id} names no customer or note; nothing was kept`);
        return;
      }
      await act(card, async () => {
        // Known before anything is written: a note about someone forgotten is not kept, one about a merged customer goes to the survivor.
        const owner = (await customerNow(invoke, customerId)).id;
        const id = `cf-${cardHash(`${owner}\u001f${content}`)}`;
        await invoke('db_save_long_term_fact', { fact: { id, content, kind: 'fact', topic_tags: 'customer', source: 'customer-fact', ts: clock.now() } });
        await invoke('db_link_customer', { entity: 'long_term_fact', id, customerId: owner });
      });
    },
  });

  async function aliasesOf(customerId: string): Promise<AliasRow[]> {
    return invoke<AliasRow[]>('db_list_customer_aliases', { customerId });
  }

  /**
   * Proposes a merge of each given customer with every live customer who looks
   * like the same person, unless the pair was kept apart. Every customer's
   * aliases are read once for the whole list.
   */
  async function duplicatesOf(customers: readonly CustomerRow[]): Promise<string[]> {
    const [all, declines] = await Promise.all([invoke<CustomerRow[]>('db_list_customers'), invoke<DeclineRow[]>('db_list_merge_declines')]);
    const apart = new Set(declines.map((d) => pairKey(d.a, d.b)));
    const known = new Map<string, AliasRow[]>();
    const aliases = async (id: string) => known.get(id) ?? known.set(id, await aliasesOf(id)).get(id)!;
    // The messages of a customer's linked conversations, read only for the two on a card to be made.
    let conversations: { id: string; customer_id: string | null }[] | null = null;
    const written = new Map<string, number>();
    const messagesOf = async (id: string): Promise<number> => {
      const known = written.get(id);
      if (known !== undefined) return known;
      conversations ??= await invoke<{ id: string; customer_id: string | null }[]>('db_list_conversations');
      let n = 0;
      for (const c of conversations) {
        if (c.customer_id !== id) continue;
        const list = await invoke<{ direction: string }[]>('db_list_messages', { conversationId: c.id });
        n += list.filter((m) => m.direction !== 'draft').length;
      }
      written.set(id, n);
      return n;
    };
    const proposed: string[] = [];
    for (const customer of customers) {
      const mine = await aliases(customer.id);
      for (const other of all) {
        if (other.id === customer.id || other.merged_into !== null || apart.has(pairKey(customer.id, other.id))) continue;
        const theirs = await aliases(other.id);
        const why = likelySame({ name: customer.display_name, aliases: mine }, { name: other.display_name, aliases: theirs });
        if (!why) continue;
        const [keep, gone] = mergeKeeps({ customer: other, aliases: theirs }, { customer, aliases: mine });
        const hash = `${CUSTOMER_MERGE}:${pairKey(keep.id, gone.id)}`;
        if (seen(hash)) continue;
        const x = texts();
        const side = async (c: CustomerRow, kept: boolean) => ({
          kept,
          name: c.display_name,
          ways: waysShown(await aliases(c.id)),
          firstSeenMs: c.created_ms,
          messages: await messagesOf(c.id),
        });
        const [k, g] = [await side(keep, true), await side(gone, false)];
        // Two of one name are told apart in the title by how each is known.
        const sameName = canonicalAlias('name', keep.display_name) === canonicalAlias('name', gone.display_name);
        const titled = (s: MergeSide) => (sameName && s.ways ? `${s.name} (${s.ways})` : s.name);
        const r = admit({
          kind: 'decision',
          title: x.mergeTitle(titled(k), titled(g)),
          subtitle: keep.display_name,
          body: [why === 'phone' ? x.samePhone : x.sameName, x.mergeSide(k), x.mergeSide(g), x.mergeSubtitle],
          source: { kind: 'system', ref: `customers-${keep.id}` },
          hash,
          handler: CUSTOMER_MERGE,
          handlerPayload: { winner: keep.id, loser: gone.id },
          stakes: [x.mergeStakes],
          stakesTone: 'attention',
        });
        if (r.admitted) proposed.push(r.id);
      }
    }
    return proposed;
  }

  /** Proposes linking the bookings written under each given customer's name but tied to nobody; the calendar is read once. */
  async function linksOf(customers: readonly CustomerRow[]): Promise<string[]> {
    const bookings = await invoke<UnlinkedBooking[]>('db_list_bookings', { fromDate: '0000-01-01', toDate: '9999-12-31' });
    const untied = bookings.filter((b) => b.customer_id === null && b.customer);
    const proposed: string[] = [];
    for (const customer of customers) {
      if (untied.length === 0) break;
      const aliases = await aliasesOf(customer.id);
      const names = new Set([canonicalAlias('name', customer.display_name), ...aliases.filter((a) => a.kind === 'name').map((a) => a.value)]);
      for (const b of untied) {
        if (!names.has(canonicalAlias('name', b.customer!))) continue;
        const hash = `${CUSTOMER_LINK}:booking:${b.id}:${customer.id}`;
        if (seen(hash)) continue;
        const x = texts();
        const r = admit({
          kind: 'decision',
          title: x.linkTitle(x.bookingRecord(b.service, b.date), customer.display_name),
          subtitle: customer.display_name,
          body: [x.linkSubtitle],
          source: { kind: 'system', ref: `customers-${customer.id}` },
          hash,
          handler: CUSTOMER_LINK,
          handlerPayload: { entity: 'booking', id: b.id, customerId: customer.id },
          stakes: [x.linkStakes],
          stakesTone: 'attention',
        });
        if (r.admitted) proposed.push(r.id);
      }
    }
    return proposed;
  }

  /** A conversation filed under another customer than the one its contact is: a link card, never a silent move. */
  async function proposeConversationLink(conversationId: string, customer: CustomerRow, contact: { label: string; source: string }): Promise<void> {
    const hash = `${CUSTOMER_LINK}:conversation:${conversationId}:${customer.id}`;
    if (seen(hash)) return;
    const row = (await invoke<{ id: string; customer_id: string | null }[]>('db_list_conversations')).find((c) => c.id === conversationId);
    const holder = row?.customer_id ? await invoke<CustomerRow | null>('db_get_customer', { id: row.customer_id }) : null;
    if (!holder || holder.id === customer.id) return;
    const x = texts();
    admit({
      kind: 'decision',
      title: x.linkTitle(x.conversationRecord(contact.source, contact.label), customer.display_name),
      subtitle: customer.display_name,
      body: [x.linkedElsewhere(holder.display_name), x.linkSubtitle],
      source: { kind: 'system', ref: `customers-${customer.id}` },
      hash,
      handler: CUSTOMER_LINK,
      handlerPayload: { entity: 'conversation', id: conversationId, customerId: customer.id },
      stakes: [x.linkStakes],
      stakesTone: 'attention',
    });
  }

  // Customers created while a pass runs wait for the next one: a chat list met all at once costs a
  // few passes over the register, not one per new customer (each of which read every customer).
  let waiting = new Map<string, CustomerRow>();
  let pass: Promise<void> | null = null;
  function proposeForNew(customer: CustomerRow): Promise<void> {
    waiting.set(customer.id, customer);
    pass ??= (async () => {
      try {
        while (waiting.size > 0) {
          const batch = [...waiting.values()];
          waiting = new Map();
          await duplicatesOf(batch).catch((err) => report('records', err));
          await linksOf(batch).catch((err) => report('records', err));
        }
      } finally {
        pass = null;
      }
    })();
    return pass;
  }

  return {
    /**
     * A contact met in a chat, a mail or a quote: the customer who holds it, or a
     * new customer when nobody does (then likely duplicates and that name's
     * untied bookings are proposed). `identity` is who the channel vouches the
     * contact is (the number or id behind a chat, a mail's address); the label
     * then only names a new customer. Null when the contact cannot be an alias.
     */
    async meet(contact: { label: string; source: string; conversationId?: string; identity?: { kind: AliasKind; value: string } | null }): Promise<CustomerRow | null> {
      const shown = aliasOfContact(contact.label);
      let alias: { kind: AliasKind; value: string; raw: string };
      // A new customer's name: what the contact is called, unless that holds an address or a number (a
      // stranger calling themself by a customer's address), then the way they are known.
      let name: string | null = null;
      if (contact.identity) {
        // Kept as the way they are known is a writing of that way itself, never the label beside it.
        const writes = shown && shown.kind === contact.identity.kind && shown.value === contact.identity.value;
        alias = { ...contact.identity, raw: writes ? shown.raw : contact.identity.value };
        // The label is not stored, so the identity-card rule is asked here: such a label names no one new.
        if (hidesIdentityCard(contact.label)) name = '';
        else if (!holdsAddressOrNumber(contact.label) && shown) name = shown.raw;
        // A chat app shows the number of a contact the shop has not saved as the chat's name (its ids are "app:id").
        else if (shown?.kind === 'phone' && contact.identity.kind === 'handle' && /^[^@:]+:/.test(contact.identity.value)) name = shown.raw;
      } else {
        if (contact.conversationId) {
          // A contact met in a conversation already tied (a quote's contact) is that conversation's customer.
          const convs = await invoke<{ id: string; customer_id: string | null }[]>('db_list_conversations');
          const tied = convs.find((c) => c.id === contact.conversationId)?.customer_id;
          if (tied) return invoke<CustomerRow | null>('db_get_customer', { id: tied });
        }
        if (!shown) return null;
        // A name is what the sender chose to be called (a chat app shows it for a number the shop has not
        // saved), so it never makes them a customer already on record: it is their name on this channel,
        // and a customer of the same name is proposed as a merge for the operator to decide.
        alias = shown.kind === 'name' ? { ...shown, kind: 'handle', value: `${contact.source.trim().toLowerCase()}:${shown.value}` } : shown;
      }
      let customer = await invoke<CustomerRow | null>('db_lookup_customer_by_alias', { kind: alias.kind, value: alias.value });
      let created = false;
      if (!customer) {
        if (name === '') return null;
        const id = deps.newId('cu');
        try {
          customer = await invoke<CustomerRow>('db_upsert_customer', {
            id,
            displayName: name ?? alias.raw,
            aliasKind: alias.kind,
            aliasValue: alias.value,
            aliasRaw: alias.raw,
            source: contact.source,
          });
          // Two meetings of one new contact at once: the later one is answered with the customer the first made.
          created = customer.id === id;
        } catch (err) {
          // An identity-card number is never kept as a way to know someone.
          if (/alias refused: NRIC-shaped/.test(errorText(err))) return null;
          throw err;
        }
      }
      const conv = contact.conversationId;
      const linkKey = conv ? `${conv}|${customer.id}` : '';
      if (conv && !linkedThisRun.has(linkKey)) {
        linkedThisRun.add(linkKey);
        const owner = customer;
        await invoke('db_link_customer', { entity: 'conversation', id: conv, customerId: owner.id }).catch(async (err) => {
          const text = errorText(err);
          // Filed under someone else already: whose it is stays the operator's to decide.
          if (/link refused: this conversation is linked to another customer/.test(text)) {
            await proposeConversationLink(conv, owner, contact).catch((e) => report('records', e));
            return;
          }
          // A conversation not saved yet is tied on a later meeting.
          linkedThisRun.delete(linkKey);
          if (!/link refused: no such conversation row/.test(text)) report('records', err);
        });
      }
      if (created) await proposeForNew(customer);
      return customer;
    },
    /** Proposes a merge with every live customer who looks like the same person, unless the pair was kept apart. */
    proposeDuplicates: (customer: CustomerRow) => duplicatesOf([customer]),
    /** Proposes linking the bookings written under this customer's name but tied to nobody. */
    proposeLinks: (customer: CustomerRow) => linksOf([customer]),
    /** Proposes keeping a note about a customer; the id of the card, or null when it waits already or was decided. */
    proposeFact(customer: Pick<CustomerRow, 'id' | 'display_name'>, fact: string, source: { kind: string; ref: string }): string | null {
      const content = fact.trim();
      if (content === '') return null;
      const hash = `${CUSTOMER_FACT}:${customer.id}:${cardHash(content)}`;
      if (seen(hash)) return null;
      const x = texts();
      const r = admit({
        kind: 'decision',
        title: x.factTitle(customer.display_name),
        subtitle: customer.display_name,
        body: [content, x.factSubtitle],
        source,
        hash,
        handler: CUSTOMER_FACT,
        handlerPayload: { customerId: customer.id, fact: content },
        stakesTone: 'calm',
      });
      return r.admitted ? r.id : null;
    },
  };
}

export type CustomerRecords = ReturnType<typeof createCustomerRecords>;
