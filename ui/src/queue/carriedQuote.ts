// The quote a sending card carries: approving the card records it as a quote
// row (state sent). The queue does this itself on every approval it stores.

import type { Invoke } from '../bridge';
import type { Card } from './record';

export interface QuoteRow {
  card_id: string;
  sheet_id: string;
  conversation_id: string;
  contact: string;
  amount_canon: string | null;
  state: string;
  created_ms: number;
}

/** What a reply card carries of its quote, in its handler payload under "quote". */
export interface CarriedQuote {
  sheetId: string;
  amountCanon: string | null;
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The quote a card carries, as the row its approval records; null when it carries none. */
export function quoteOfCard(card: Card, now: number): QuoteRow | null {
  const p = obj(card.handlerPayload);
  const q = obj(p?.quote);
  if (!p || !q || typeof q.sheetId !== 'string' || !q.sheetId) return null;
  const conversationId = typeof p.conversationId === 'string' ? p.conversationId : '';
  const contact = typeof p.contact === 'string' ? p.contact : typeof p.to === 'string' ? p.to : card.contact ?? '';
  if (!conversationId || !contact) return null;
  return {
    card_id: card.id,
    sheet_id: q.sheetId,
    conversation_id: conversationId,
    contact,
    amount_canon: typeof q.amountCanon === 'string' ? q.amountCanon : null,
    state: 'sent',
    created_ms: now,
  };
}

/** Handlers whose approval sends the message; a card that only types a draft records nothing yet. */
const SENDING = new Set(['web-send', 'mail-send']);

/** After an approval is stored: the quote a sending card carries becomes a quote row. */
export async function recordCarriedQuote(invoke: Invoke, card: Card, now: number): Promise<boolean> {
  if (!card.handler || !SENDING.has(card.handler)) return false;
  const quote = quoteOfCard(card, now);
  if (!quote) return false;
  await invoke('db_upsert_quote', { quote });
  return true;
}
