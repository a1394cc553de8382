import { describe, expect, it, vi } from 'vitest';
import type { CustomerRow } from '../../loops/customers';
import { fakeCore } from '../../testing/fakeCore';
import { mailParties, mailParty, mailReplyProposal, replyRecipient } from './correspondent';

const customer = (id: string, display_name: string, merged_into: string | null = null): CustomerRow => ({ id, display_name, created_ms: 1, merged_into });

/** The register as the core answers it: a merged customer reads as the one it went into (one step). */
function register(customers: CustomerRow[], aliases: Record<string, string>) {
  const byId = new Map(customers.map((c) => [c.id, c]));
  const resolved = (id: string | undefined) => {
    const c = id === undefined ? undefined : byId.get(id);
    return (c?.merged_into ? byId.get(c.merged_into) : c) ?? null;
  };
  return {
    byId,
    core: fakeCore({
      db_get_customer: ({ id }) => resolved(id),
      db_lookup_customer_by_alias: ({ kind, value }) => resolved(aliases[`${kind}:${value}`]),
    }),
  };
}

const reg = register(
  [
    customer('cu-dana', 'Dana Window'),
    customer('cu-old', 'Erin at the shop', 'cu-erin'),
    customer('cu-erin', 'Erin Example'),
    customer('cu-boss', 'boss@other.example'),
    customer('cu-blank', ' \u3000 '),
    customer('cu-self', 'Olive@Example.test'),
  ],
  { 'handle:dana@example.test': 'cu-dana', 'handle:gus@example.test': 'cu-old' },
);

describe('who a mail conversation is with, and where a reply goes', () => {
  it.each([
    ['a customer by the link', 'dana@example.test', 'cu-dana', 'Dana Window'],
    ['a customer by the alias of the address', 'dana@example.test', null, 'Dana Window'],
    ['an unknown correspondent', 'zed@example.test', null, 'zed@example.test'],
    ['a merged customer by the link', 'erin@example.test', 'cu-old', 'Erin Example'],
    ['a merged customer by the alias', 'gus@example.test', null, 'Erin Example'],
    ['a display name shaped like an address', 'mia@example.test', 'cu-boss', 'boss@other.example'],
    ['a blank display name', 'nina@example.test', 'cu-blank', 'nina@example.test'],
    ['a customer named by the address itself', 'olive@example.test', 'cu-self', 'olive@example.test'],
    ['a link to a forgotten customer, the address held by another', 'dana@example.test', 'cu-gone', 'Dana Window'],
  ])('%s', async (_case, address, customer_id, name) => {
    const c = { id: `conv-${address}`, contact_label: address, customer_id };
    const party = (await mailParties(reg.core.invoke, [c])).get(c.id)!;
    expect(party.name).toBe(name);
    // The address stays in sight whenever the name is something else.
    expect(party.address).toBe(name === address ? '' : address);

    const card = mailReplyProposal(c, party, { account: 'me@shop.test', subject: 'Re: hi', text: 'Hello', target: null, title: (who) => `Email reply to ${who}` })!;
    expect(card.handlerPayload).toMatchObject({ to: address, conversationId: c.id });
    expect(card.contact).toBe(address);
    expect(card.title).toBe(name === address ? `Email reply to ${address}` : `Email reply to ${name} <${address}>`);
  });

  it('keeps the recipient whatever else the send carries', () => {
    const c = { id: 'conv-1', contact_label: 'pat@example.test' };
    const card = mailReplyProposal(c, mailParty(c, null), {
      account: 'me@shop.test',
      subject: 's',
      text: 'Total 90',
      target: null,
      carries: { quote: { sheetId: 'calc-1', amountCanon: '90' }, to: 'boss@other.example' },
      title: (who) => who,
    })!;
    expect(card.handlerPayload).toMatchObject({ to: 'pat@example.test', quote: { sheetId: 'calc-1', amountCanon: '90' } });
  });

  it('reads the register afresh each time, so a new name shows when the list is read again', async () => {
    const { core, byId } = register([customer('cu-1', 'Old name')], {});
    const c = { id: 'conv-1', contact_label: 'pat@example.test', customer_id: 'cu-1' };
    expect((await mailParties(core.invoke, [c])).get('conv-1')?.name).toBe('Old name');
    byId.set('cu-1', customer('cu-1', 'New name'));
    expect((await mailParties(core.invoke, [c])).get('conv-1')?.name).toBe('New name');
  });

  it('shows the address when the register cannot be read, and says so', async () => {
    const failed = vi.fn();
    const core = fakeCore({
      db_get_customer: () => {
        throw 'db: db not initialized';
      },
    });
    const m = await mailParties(core.invoke, [{ id: 'conv-1', contact_label: 'pat@example.test', customer_id: 'cu-1' }], failed);
    expect(m.get('conv-1')).toEqual({ name: 'pat@example.test', address: '' });
    expect(failed).toHaveBeenCalledWith('db: db not initialized');
  });

  it.each([
    ['an address', 'pat@example.test', 'pat@example.test'],
    ['an address in another case, with blanks', ' Pat@Example.TEST ', 'pat@example.test'],
    ['a name with the address in brackets', 'Pat <pat@example.test>', 'pat@example.test'],
    ['two addresses', 'pat@example.test, boss@other.example', null],
    ['a line break', 'pat@example.test\r\nBcc: boss@other.example', null],
    ['two "@", routing on to another host', 'bob@example.test@evil.test', null],
    ['"%" routing', 'eve%evil.test@example.test', null],
    ['no address at all', 'Pat', null],
    ['nothing', '', null],
  ])('replies go to the conversation’s plain address only: %s', (_case, label, to) => {
    const c = { id: 'conv-1', contact_label: label };
    expect(replyRecipient(c)).toBe(to);
    const card = mailReplyProposal(c, mailParty(c, customer('cu-1', 'boss@other.example')), {
      account: 'me@shop.test',
      subject: 's',
      text: 't',
      target: null,
      title: (who) => who,
    });
    expect(card === null ? null : (card.handlerPayload as { to: string }).to).toBe(to);
  });

  // The register holds Ann by her address; mail from addresses that only look like it is someone else's.
  it.each([
    ['a zero-width space', 'ann\u200b@clients.test', 'ann⟨U+200B⟩@clients.test'],
    ['a soft hyphen', 'ann@cli\u00adents.test', 'ann@cli⟨U+00AD⟩ents.test'],
    ['a Cyrillic letter', 'ann@cli\u0435nts.test', 'ann@cli⟨U+0435⟩nts.test'],
  ])('an address with %s is not the customer of the address it looks like', async (_case, address, shown) => {
    const { core } = register([customer('cu-ann', 'Ann Lee')], { 'handle:ann@clients.test': 'cu-ann' });
    const c = { id: 'conv-x', contact_label: address, customer_id: null };
    expect((await mailParties(core.invoke, [c])).get(c.id)).toEqual({ name: shown, address: '' });
    // Linked to a customer, the address under the name still shows what is hidden in it.
    const linked = { ...c, customer_id: 'cu-ann' };
    expect((await mailParties(core.invoke, [linked])).get(c.id)).toEqual({ name: 'Ann Lee', address: shown });
  });
});
