import { describe, expect, it, vi } from 'vitest';
import { quoteOfCard, type QuoteRow } from '../queue/carriedQuote';
import { createCardQueue } from '../queue/queue';
import type { Card } from '../queue/record';
import { fakeCore } from '../testing/fakeCore';
import { amountCanon, createQuoteAttachments, proposeQuotePaid, registerQuotePaid } from './quotes';

const card = (over: Partial<Card>): Card => ({
  id: 'c1', kind: 'reply', title: 'Reply', source: { kind: 'conv', ref: 'conv-1' }, status: 'approved', ts: 1, hash: 'h', ...over,
});

describe('the quote a card carries', () => {
  it.each([
    ['a chat send with its quote', { handler: 'web-send', handlerPayload: { contact: 'Mei', conversationId: 'conv-1', quote: { sheetId: 'calc-1', amountCanon: '240' } } },
      { card_id: 'c1', sheet_id: 'calc-1', conversation_id: 'conv-1', contact: 'Mei', amount_canon: '240', state: 'sent', created_ms: 9 }],
    ['a mail send names its contact in "to"', { handler: 'mail-send', handlerPayload: { to: 'mei@example.com', conversationId: 'conv-2', quote: { sheetId: 'calc-1', amountCanon: null } } },
      { card_id: 'c1', sheet_id: 'calc-1', conversation_id: 'conv-2', contact: 'mei@example.com', amount_canon: null, state: 'sent', created_ms: 9 }],
    ['no quote', { handler: 'web-send', handlerPayload: { contact: 'Mei', conversationId: 'conv-1' } }, null],
    ['a quote without a sheet', { handler: 'web-send', handlerPayload: { contact: 'Mei', conversationId: 'conv-1', quote: { amountCanon: '1' } } }, null],
    ['no conversation to record it in', { handler: 'web-send', handlerPayload: { contact: 'Mei', quote: { sheetId: 'calc-1' } } }, null],
  ])('%s', (_name, over, want) => {
    expect(quoteOfCard(card(over as Partial<Card>), 9)).toEqual(want);
  });

  it.each([
    [240, '240'],
    [0.1 + 0.2, '0.3'],
    [-0.0000001, '0'],
    [1234.5, '1234.5'],
    [null, null],
    [Infinity, null],
  ])('keeps %s as %s', (value, want) => {
    expect(amountCanon(value)).toBe(want);
  });
});

function queueWith(answers: Parameters<typeof fakeCore>[0] = {}) {
  const core = fakeCore({ db_list_cards: () => [], ...answers });
  const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), clock: { now: () => 77, setTimeout: (fn: () => void) => setTimeout(fn, 0), clearTimeout: () => {} } as never });
  return { core, queue, admit: queue.claimAdd() };
}

describe('recording a quote when the card that sends it is approved', () => {
  const payload = { app: 'whatsapp', contact: 'Mei', text: 'Hourly job: 240', conversationId: 'conv-1', quote: { sheetId: 'calc-1', amountCanon: '240' } };

  it('records it once the approval is stored, under the sending card', async () => {
    const { core, queue, admit } = queueWith();
    queue.registerHandler('web-send', {});
    const r = admit({ kind: 'reply', title: 'Send', source: { kind: 'conv', ref: 'conv-1' }, hash: 'h1', handler: 'web-send', handlerPayload: payload, contact: 'Mei' });
    const id = (r as { id: string }).id;
    await queue.setStatus(id, 'approved');
    await queue.idle();
    expect(core.names().indexOf('card_approve')).toBeLessThan(core.names().indexOf('db_upsert_quote'));
    expect(core.of('db_upsert_quote').map((c) => c.args.quote)).toEqual([
      { card_id: id, sheet_id: 'calc-1', conversation_id: 'conv-1', contact: 'Mei', amount_canon: '240', state: 'sent', created_ms: 77 },
    ]);
  });

  it.each([
    ['typing a draft into the chat is not sending it', 'compose-draft', 'approved'],
    ['a rejected send', 'web-send', 'rejected'],
  ])('%s records nothing', async (_name, handler, status) => {
    const { core, queue, admit } = queueWith();
    queue.registerHandler(handler, {});
    const r = admit({ kind: 'reply', title: 'Send', source: { kind: 'conv', ref: 'conv-1' }, hash: 'h2', handler, handlerPayload: payload });
    await queue.setStatus((r as { id: string }).id, status);
    await queue.idle();
    expect(core.of('db_upsert_quote')).toEqual([]);
  });

  it('records nothing when the approval did not reach the store', async () => {
    const { core, queue, admit } = queueWith({
      card_approve: () => {
        throw 'db: database is locked';
      },
    });
    queue.registerHandler('web-send', {});
    const r = admit({ kind: 'reply', title: 'Send', source: { kind: 'conv', ref: 'conv-1' }, hash: 'h3', handler: 'web-send', handlerPayload: payload });
    await queue.setStatus((r as { id: string }).id, 'approved');
    await queue.idle();
    expect(core.of('db_upsert_quote')).toEqual([]);
  });
});

describe('quotes waiting for a reply', () => {
  it('go with the reply that still holds their text, and only once proposed', () => {
    const a = createQuoteAttachments();
    a.attach('conv-1', { sheetId: 'calc-1', amountCanon: '240' }, 'Hourly job: 240');
    expect(a.forReply('conv-1', 'Hi Mei, Hourly job: 240. Shall I book it?')).toEqual({ quote: { sheetId: 'calc-1', amountCanon: '240' } });
    expect(a.forReply('conv-1', 'Hi Mei, I will send the price later')).toEqual({});
    expect(a.forReply('conv-2', 'Hourly job: 240')).toEqual({});
    a.proposed('conv-1');
    expect(a.forReply('conv-1', 'Hourly job: 240')).toEqual({});
  });
});

describe('marking a quote paid', () => {
  const quote: QuoteRow = { card_id: 'card-q', sheet_id: 'calc-1', conversation_id: 'conv-1', contact: 'Mei', amount_canon: '240', state: 'accepted', created_ms: 5 };
  const texts = { title: 'Paid?', subtitle: 's', body: ['b'], stakes: ['nothing is sent'] };

  it('waits for the approved card, then marks that quote paid', async () => {
    const { core, queue, admit } = queueWith();
    const changed = vi.fn();
    registerQuotePaid({ queue, invoke: core.invoke, report: vi.fn(), onChanged: changed });
    const r = proposeQuotePaid(admit, quote, texts);
    const id = (r as { id: string }).id;
    expect(queue.get(id)?.handler).toBe('quote-paid');
    expect(core.of('db_set_quote_state')).toEqual([]);
    await queue.setStatus(id, 'approved');
    expect(core.of('db_set_quote_state').map((c) => c.args)).toEqual([{ cardId: 'card-q', newState: 'paid' }]);
    expect(changed).toHaveBeenCalled();
    expect(core.of('db_upsert_quote')).toEqual([]);
  });

  it('a rejected card leaves the quote as it was', async () => {
    const { core, queue, admit } = queueWith();
    registerQuotePaid({ queue, invoke: core.invoke, report: vi.fn() });
    const r = proposeQuotePaid(admit, quote, texts);
    await queue.setStatus((r as { id: string }).id, 'rejected');
    expect(core.of('db_set_quote_state')).toEqual([]);
  });

  it('says so when the core refuses', async () => {
    const { core, queue, admit } = queueWith({
      db_set_quote_state: () => {
        throw "db: no quote row for card 'card-q'. State not written";
      },
    });
    const failed = vi.fn();
    registerQuotePaid({ queue, invoke: core.invoke, report: vi.fn(), failed });
    const r = proposeQuotePaid(admit, quote, texts);
    await queue.setStatus((r as { id: string }).id, 'approved');
    expect(failed).toHaveBeenCalledWith("db: no quote row for card 'card-q'. State not written");
  });
});
