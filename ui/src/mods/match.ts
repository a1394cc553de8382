// Which cards set off a mod's rule, and the triggering card's data put into
// the texts of its steps.

import type { Card } from '../queue/record';
import { WELCOME_ID, isPracticeCard } from '../queue/record';
import { SOURCE_KINDS, type SourceKind, type Step, type When } from './modFile';

/** Source kind and ref of every card a mod proposes: "mod:" and its id. */
export const MOD_SOURCE = 'mod';
export const modRef = (id: string) => `mod:${id}`;

/**
 * The program's own approval and result cards: the approval of a tool call,
 * of a coding-agent step, of a new mod, the send of a draft already typed.
 */
const APPROVAL_HANDLERS = new Set(['mcp-call', 'mcp-escalate', 'mcp-approval-check', 'provider-approve', 'mod-create']);

/** Source kinds of the interface's watchers, as the guide's one word. */
const WATCHER_KINDS = new Set(['conv', 'webchat', 'screen', 'mail', 'selfchat', 'synergy']);

/** False for the cards no mod may trigger on: the program's own approvals and results, and what mods proposed. */
export function mayTrigger(card: Card): boolean {
  if (card.source.kind === MOD_SOURCE || card.source.ref.startsWith('mod:') || card.source.ref.startsWith('autofire:')) return false;
  if (card.source.ref.startsWith('modcreate-')) return false;
  if (card.id === WELCOME_ID || isPracticeCard(card)) return false;
  if (card.handler && APPROVAL_HANDLERS.has(card.handler)) return false;
  const p = card.handlerPayload as { composeCardId?: unknown } | undefined;
  if (card.handler === 'web-send' && p && typeof p === 'object' && typeof p.composeCardId === 'string') return false;
  return true;
}

/** The card's source as one of the words a mod can match. */
export function sourceKindOf(card: Card): SourceKind | null {
  const k = card.source.kind;
  if ((SOURCE_KINDS as readonly string[]).includes(k)) return k as SourceKind;
  if (WATCHER_KINDS.has(k)) return 'watcher';
  if (k === 'form' || k === 'assistant') return 'manual';
  return null;
}

const fold = (s: string) => s.toLowerCase();

/** Every field of the rule matches the card (badge and title ignoring case). */
export function cardMatches(when: When, card: Card, archetype: string): boolean {
  if (when.cardBadge !== undefined && fold((card.badge ?? '').trim()) !== fold(when.cardBadge)) return false;
  if (when.cardKind !== undefined && card.kind !== when.cardKind) return false;
  if (when.archetype !== undefined && archetype !== when.archetype) return false;
  if (when.titleContains !== undefined && !fold(card.title).includes(fold(when.titleContains))) return false;
  if (when.sourceKind !== undefined && sourceKindOf(card) !== when.sourceKind) return false;
  return true;
}

/** The card's data that templates may name. */
export interface CardData {
  id: string;
  contact: string;
  title: string;
  subtitle: string;
  badge: string;
  body: string;
  archetype: string;
}

export function cardData(card: Card, archetype: string): CardData {
  return {
    id: card.id,
    contact: card.contact ?? '',
    title: card.title,
    subtitle: card.subtitle ?? '',
    badge: card.badge ?? '',
    body: (card.body ?? []).join('\n'),
    archetype,
  };
}

// Control characters other than tab and line feed never reach a step.
const CONTROL = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;
const PLACEHOLDER = /\{\{card\.([A-Za-z]+)\}\}/g;

/**
 * The template with each known placeholder replaced by the card's data, in
 * one pass: what the card's data holds, templates included, is never
 * expanded again. Unknown placeholders stay as written.
 */
export function fillTemplate(template: string, data: CardData): string {
  return template.replace(PLACEHOLDER, (whole, field: string) =>
    Object.prototype.hasOwnProperty.call(data, field) ? data[field as keyof CardData].replace(CONTROL, '') : whole,
  );
}

/** Whether a template takes any of the card's data. */
export const takesCardData = (template: string) => template.search(PLACEHOLDER) >= 0;

/** The conversation a card came from, when it came from one. */
export const cardConversation = (card: Card): string | null => (card.source.ref.startsWith('conv-') ? card.source.ref : null);

function fillValue(v: unknown, data: CardData): unknown {
  if (typeof v === 'string') return fillTemplate(v, data);
  if (Array.isArray(v)) return v.map((x) => fillValue(x, data));
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, fillValue(x, data)]));
  return v;
}

/** The step with every text filled from the card (the keys of `args` stay as written). */
export function fillStep(step: Step, data: CardData): Step {
  switch (step.kind) {
    case 'mcp':
      return { ...step, args: fillValue(step.args, data) as Record<string, unknown> };
    case 'send-text':
      return { ...step, contact: fillTemplate(step.contact, data), text: fillTemplate(step.text, data) };
    case 'fill-form':
      return { ...step, fields: step.fields.map((f) => ({ label: f.label, value: fillTemplate(f.value, data) })) };
    case 'ask':
      return { ...step, prompt: fillTemplate(step.prompt, data) };
  }
}
