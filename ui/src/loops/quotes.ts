// Quotes: a price from a calculation sheet sent to a contact. A reply card
// carries its quote; approving the card that sends records the quote (state
// sent); the operator marks it accepted, and a payment is marked through a
// card of its own in the Payments lane.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import type { Admit, CardQueue } from '../queue/queue';
import type { CarriedQuote, QuoteRow } from '../queue/carriedQuote';
import type { ReportError } from './errorReports';

export const QUOTE_ROW_STATES = ['sent', 'accepted', 'paid'] as const;
export type QuoteRowState = (typeof QUOTE_ROW_STATES)[number];
export const QUOTE_PAID = 'quote-paid';

/** An amount as the quote keeps it: plain digits, a point, at most six decimals. */
export function amountCanon(value: number | null): string | null {
  if (value === null || !Number.isFinite(value)) return null;
  const rounded = Math.round(value * 1e6) / 1e6;
  return String(Object.is(rounded, -0) ? 0 : rounded);
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/**
 * Quotes waiting to go out with a conversation's next reply: the Calculator
 * attaches one, and the reply that still holds its text carries it.
 */
export function createQuoteAttachments() {
  const waiting = new Map<string, CarriedQuote & { text: string }>();
  return {
    attach(conversationId: string, quote: CarriedQuote, text: string): void {
      waiting.set(conversationId, { ...quote, text });
    },
    /** The quote for a reply with this text; none when the reply no longer holds the quote's text. */
    forReply(conversationId: string, replyText: string): { quote?: CarriedQuote } {
      const q = waiting.get(conversationId);
      if (!q || !replyText.includes(q.text)) return {};
      return { quote: { sheetId: q.sheetId, amountCanon: q.amountCanon } };
    },
    /** The reply carrying it is proposed: it goes with that card. */
    proposed(conversationId: string): void {
      waiting.delete(conversationId);
    },
    pending: (conversationId: string): boolean => waiting.has(conversationId),
  };
}

export type QuoteAttachments = ReturnType<typeof createQuoteAttachments>;

export interface QuotePaidTexts {
  title: string;
  subtitle: string;
  body: string[];
  stakes: string[];
}

/** A payment mark waits in the Payments lane until the operator approves it. */
export function proposeQuotePaid(admit: Admit, quote: QuoteRow, texts: QuotePaidTexts) {
  return admit({
    kind: 'decision',
    title: texts.title,
    subtitle: texts.subtitle,
    body: texts.body,
    source: { kind: 'manual', ref: `quote-${quote.card_id}` },
    hash: `quote-paid:${quote.card_id}`,
    handler: QUOTE_PAID,
    handlerPayload: { quoteCardId: quote.card_id, sheetId: quote.sheet_id },
    contact: quote.contact,
    stakes: texts.stakes,
    stakesTone: 'calm',
  });
}

export function registerQuotePaid(deps: {
  queue: Pick<CardQueue, 'registerHandler'>;
  invoke: Invoke;
  report: ReportError;
  onChanged?: () => void;
  failed?: (error: string) => void;
}): void {
  deps.queue.registerHandler(QUOTE_PAID, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const id = obj(card.handlerPayload)?.quoteCardId;
      if (typeof id !== 'string' || !id) {
        deps.report('card', `payment card ${card.id} names no quote; nothing was marked paid`);
        return;
      }
      try {
        await deps.invoke('db_set_quote_state', { cardId: id, newState: 'paid' });
        deps.onChanged?.();
      } catch (err) {
        deps.report('card', err);
        deps.failed?.(errorText(err));
      }
    },
  });
}

/** The quotes made from one sheet, newest first (the list comes newest first). */
export function quotesOfSheet(rows: readonly QuoteRow[], sheetId: string): QuoteRow[] {
  return rows.filter((q) => q.sheet_id === sheetId);
}
