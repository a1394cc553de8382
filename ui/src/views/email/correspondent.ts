// Who a mail conversation is with: the customer's name when the register knows
// them, the address otherwise. Where a reply goes is kept apart from that name:
// it is always the correspondent's address, whatever a customer is called.

import type { Invoke } from '../../bridge';
import type { ConversationRow } from '../../loops/chatsBadge';
import { aliasOfContact, type CustomerRow } from '../../loops/customers';
import { addressForm, type ReplyTarget } from '../../loops/mailbox';
import type { Proposal } from '../../queue/record';
import { isSingleMailbox } from './accountForm';
import { addressShown } from '../../loops/customerAlias';

export interface MailParty {
  /** What the list and the conversation's header show. */
  name: string;
  /** The correspondent's address, shown beside a name so the operator sees where a reply goes; empty when the name is the address. */
  address: string;
}

type Conv = Pick<ConversationRow, 'contact_label' | 'customer_id'>;

/** The name shown for a conversation with this customer (or none). */
export function mailParty(c: Conv, customer: Pick<CustomerRow, 'display_name'> | null): MailParty {
  const address = addressForm(c.contact_label);
  const name = customer?.display_name.trim() ?? '';
  // The address as it really is: what is hidden in it, or only looks like plain letters, is written out.
  const shown = addressShown(address || c.contact_label.trim());
  // A customer the register made from the address itself is named by it.
  if (name === '' || name.toLowerCase() === address) return { name: shown, address: '' };
  return { name, address: shown };
}

/**
 * Where a reply to the conversation goes: the address the mailbox watch filed
 * it under, never the name shown for it. Null when that is no plain address.
 */
export function replyRecipient(c: Pick<ConversationRow, 'contact_label'>): string | null {
  const address = addressForm(c.contact_label);
  return isSingleMailbox(address) ? address : null;
}

/**
 * The customer a mail conversation belongs to: the one it is linked to (a
 * merged customer answers with the one it was merged into), else the holder of
 * its address. Null when the register knows neither.
 */
export async function customerOf(invoke: Invoke, c: Conv): Promise<CustomerRow | null> {
  if (c.customer_id) {
    const linked = await invoke<CustomerRow | null>('db_get_customer', { id: c.customer_id });
    if (linked) return linked;
  }
  const alias = aliasOfContact(addressForm(c.contact_label));
  if (!alias) return null;
  return invoke<CustomerRow | null>('db_lookup_customer_by_alias', { kind: alias.kind, value: alias.value });
}

/** What changes the names of a list of conversations: which conversations, their links and addresses. */
export function namesKey(rows: readonly (Conv & Pick<ConversationRow, 'id'>)[]): string {
  return rows.map((r) => `${r.id}\u001f${r.customer_id ?? ''}\u001f${r.contact_label}`).join('\u001e');
}

/**
 * The shown party of every conversation, read from the register now. A lookup
 * that fails leaves that conversation under its address and is handed to `failed`.
 */
export async function mailParties(
  invoke: Invoke,
  rows: readonly (Conv & Pick<ConversationRow, 'id'>)[],
  failed: (err: unknown) => void = () => {},
): Promise<Map<string, MailParty>> {
  const out = new Map<string, MailParty>();
  for (const r of rows) {
    const customer = await customerOf(invoke, r).catch((err) => {
      failed(err);
      return null;
    });
    out.set(r.id, mailParty(r, customer));
  }
  return out;
}

export interface MailReply {
  account: string;
  subject: string;
  text: string;
  /** The message answered, for the reply's thread headers. */
  target: ReplyTarget | null;
  /** What else the send carries (a quote put in the reply). */
  carries?: Record<string, unknown>;
  /** The card's title for whom the reply goes to ("Name <address>", or the address alone). */
  title: (who: string) => string;
}

/**
 * The card that sends a reply from the conversation: it goes to the
 * conversation's address, and the customer's name appears only in its title.
 * Null when the conversation has no plain address to reply to.
 */
export function mailReplyProposal(c: Pick<ConversationRow, 'id' | 'contact_label'>, party: MailParty, r: MailReply): Proposal | null {
  const to = replyRecipient(c);
  if (!to) return null;
  return {
    kind: 'reply',
    title: r.title(party.address ? `${party.name} <${to}>` : to),
    body: [r.text],
    draft: r.text,
    source: { kind: 'conv', ref: c.id },
    hash: `mail-reply:${c.id}:${r.text.length}:${r.subject}`,
    handler: 'mail-send',
    handlerPayload: {
      // What the send carries first, so nothing in it can stand in for the recipient.
      ...r.carries,
      account: r.account,
      to,
      subject: r.subject,
      text: r.text,
      inReplyTo: r.target?.inReplyTo ?? '',
      references: r.target?.references ?? '',
      conversationId: c.id,
    },
    contact: to,
  };
}
