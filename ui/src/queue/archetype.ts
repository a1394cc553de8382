// Which of the seventeen archetypes a card shows as, and what each one means
// for its screen.

import { msg } from '../i18n';
import type { Archetype, Card } from './record';

export type Section = 'why' | 'quote' | 'stakes' | 'publicWarn' | 'draft' | 'fields';
export type Tone = 'message' | 'finance' | 'invoice' | 'system' | 'onboarding';

export interface ArchetypeInfo {
  label: string;
  tone: Tone;
  sends: boolean;
  sections: readonly Section[];
  /** Always handled with extra care (money decides per card). */
  extraCare?: boolean;
  noSnooze?: boolean;
  noUndo?: boolean;
  careKey?: boolean;
}

const W: Section[] = ['why'];
const WS: Section[] = ['why', 'stakes'];
const WQS: Section[] = ['why', 'quote', 'stakes'];
const WQSD: Section[] = ['why', 'quote', 'stakes', 'draft'];

/** In display order. */
export const ARCHETYPE_INFO: Record<Archetype, ArchetypeInfo> = {
  reply: { label: msg('Replies'), tone: 'message', sends: true, sections: WQSD },
  booking: { label: msg('Calendar'), tone: 'finance', sends: false, sections: WQS },
  money: { label: msg('Money'), tone: 'invoice', sends: true, sections: WQSD },
  quotepaid: { label: msg('Payments'), tone: 'invoice', sends: false, sections: WQS },
  dataentry: { label: msg('Data entry'), tone: 'finance', sends: false, sections: ['why', 'fields'] },
  automation: { label: msg('Automations'), tone: 'onboarding', sends: false, sections: WQS },
  providerapprove: { label: msg('Assistant'), tone: 'system', sends: false, sections: WQS, extraCare: true, noSnooze: true, noUndo: true },
  v1import: { label: msg('Bring-in'), tone: 'onboarding', sends: false, sections: WQS },
  customermerge: { label: msg('Customers'), tone: 'system', sends: false, sections: WS, extraCare: true, careKey: true },
  customerlink: { label: msg('Same person'), tone: 'system', sends: false, sections: WS, careKey: true },
  customerfact: { label: msg('Notes'), tone: 'system', sends: false, sections: WS },
  setasideremove: { label: msg('Backups'), tone: 'system', sends: false, sections: WS, extraCare: true },
  escalation: { label: msg('Needs you'), tone: 'system', sends: true, sections: WQSD },
  review: { label: msg('Reviews'), tone: 'onboarding', sends: true, sections: ['why', 'quote', 'stakes', 'publicWarn', 'draft'], extraCare: true },
  alert: { label: msg('Alerts'), tone: 'system', sends: false, sections: WS },
  task: { label: msg('To-do'), tone: 'system', sends: false, sections: WQSD },
  spam: { label: msg('Spam'), tone: 'system', sends: false, sections: W },
};

/** The handlers whose cards always show as one archetype. */
export const HANDLER_ARCHETYPE: readonly [string, Archetype][] = [
  ['quote-paid', 'quotepaid'],
  ['v1-import', 'v1import'],
  ['provider-approve', 'providerapprove'],
  ['customer-merge', 'customermerge'],
  ['set-aside-remove', 'setasideremove'],
  ['customer-link', 'customerlink'],
  ['customer-fact', 'customerfact'],
];

const SPAM = ['you won', 'congratulations', 'free iphone', 'bit.ly', 'claim your', 'click here to claim'];
const ESCALATION = ['dispute', 'chargeback', 'unacceptable', 'terrible', 'furious', 'lawyer', 'legal', 'threaten', 'i want my money back'];
const MONEY_WITH_DRAFT = ['invoice', 'refund', 'deposit', 'quote', 'overdue', 'owe', 'pay', 'charge'];
const MONEY_WITHOUT_DRAFT = ['invoice', 'refund', 'deposit', 'quote overdue', 'overdue', 'owe'];

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Whether `phrase` occurs in `text` as whole words (not inside a longer word). */
export function hasWords(text: string, phrase: string): boolean {
  return new RegExp(`(?<![\\p{L}\\p{N}_])${escape(phrase)}(?![\\p{L}\\p{N}_])`, 'u').test(text);
}

const anyWords = (text: string, phrases: readonly string[]) => phrases.some((p) => hasWords(text, p));

export function archetypeOf(c: Card): Archetype {
  if (c.source.ref.startsWith('modcreate-')) return 'automation';
  for (const a of [c.archetype, c.kindHint]) {
    if (a && a in ARCHETYPE_INFO) return a as Archetype;
  }
  for (const [handler, a] of HANDLER_ARCHETYPE) if (c.handler === handler) return a;
  if (c.fields && c.fields.length > 0) return 'dataentry';
  if (c.source.ref.startsWith('bk-')) return 'booking';
  if (c.source.kind === 'system') return 'alert';
  const text = [c.title, c.subtitle ?? '', ...(c.body ?? [])].join(' ').toLowerCase();
  if (anyWords(text, SPAM)) return 'spam';
  if (anyWords(text, ESCALATION)) return 'escalation';
  if (hasWords(text, 'review') || /\d\s*-?\s*star/u.test(text) || /[★⭐]/u.test(text)) return 'review';
  const hasDraft = (c.draft ?? '').trim() !== '';
  if (hasDraft ? anyWords(text, MONEY_WITH_DRAFT) || /\$\s?\d/.test(text) : anyWords(text, MONEY_WITHOUT_DRAFT)) return 'money';
  if (hasDraft) return 'reply';
  if (c.source.kind === 'watcher') return 'alert';
  return 'task';
}

/** Extra care: fixed for some archetypes; for money a refund, a chargeback or a stranger. */
export function needsExtraCare(c: Card, a: Archetype, knownContacts: ReadonlySet<string>): boolean {
  if (a === 'money') {
    const named = `${c.title} ${c.subtitle ?? ''}`.toLowerCase();
    if (hasWords(named, 'refund') || hasWords(named, 'chargeback')) return true;
    return c.contact === undefined || !knownContacts.has(c.contact.trim().toLowerCase());
  }
  return ARCHETYPE_INFO[a].extraCare === true;
}
