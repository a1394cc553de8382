// What a card's screen says approving will do, per handler and archetype.

import { t } from '../../i18n';
import { appLabel } from '../../loops/webChat';
import { ARCHETYPE_INFO } from '../../queue/archetype';
import { WELCOME_ID, type Archetype, type Card, type WelcomeTexts } from '../../queue/record';
import { HANDLER_LANE, UNHELD_NOTE_SECONDS } from '../../sends/holdWindows';
import { dayLabel, minutesLabel } from '../../ui/format';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown, fallback: string) => (typeof v === 'string' && v.trim() !== '' ? v : fallback);

/** Seconds the action waits after approving, or null when it does not wait. */
export function holdSecondsOf(card: Card, laneSeconds: (lane: string) => number): number | null {
  if (!card.handler) return null;
  const lane = HANDLER_LANE[card.handler];
  if (lane) return laneSeconds(lane);
  if (card.handler === 'mcp-call' && obj(card.handlerPayload).heldSend === true) return UNHELD_NOTE_SECONDS;
  return null;
}

/** The consequence line shown above the decision buttons. */
export function consequence(card: Card, seconds: number | null): string {
  const p = obj(card.handlerPayload);
  switch (card.handler) {
    case 'act-noop':
      return t('Approving starts a {n}-second practice hold. Nothing leaves this computer: when the hold ends, Korvane only records that the practice ran.', { n: seconds ?? 0 });
    case 'web-send':
      return t('Approving starts a {n}-second hold you can undo. When it ends, this reply is sent to {contact} in {app}.', {
        n: seconds ?? 0,
        contact: text(p.contact, t('the contact')),
        app: typeof p.app === 'string' && p.app.trim() !== '' ? appLabel(p.app) : t('the chat app'),
      });
    case 'mail-send':
      return t('Approving starts a {n}-second hold you can undo. When it ends, this email goes to {to}.', { n: seconds ?? 0, to: text(p.to, t('the recipient')) });
    case 'form-fill':
      return t('Approving starts a {n}-second hold you can undo. When it ends, these fields are filled into {window}.', {
        n: seconds ?? 0,
        window: text(p.title, card.targetWindowTitle ?? t('the target window')),
      });
    case 'provider-approve':
      return t('Approving lets the coding agent take this one step now. Rejecting tells it no.');
    case undefined:
      return t('Approving records your decision. Nothing else happens.');
    default:
      return seconds !== null
        ? t('Approving starts a {n}-second hold you can undo, then the action runs.', { n: seconds })
        : t('Approving carries the action out at once.');
  }
}

export function archetypeLabel(a: Archetype): string {
  return t(ARCHETYPE_INFO[a].label);
}

export function statusLabel(status: string): string {
  switch (status) {
    case 'pending':
      return t('Waiting');
    case 'approved':
      return t('Approved');
    case 'rejected':
      return t('Rejected');
    case 'snoozed':
      return t('Snoozed');
    default:
      return status;
  }
}

/** The practice card's words in the language chosen now. */
export function welcomeTexts(): WelcomeTexts {
  return {
    badge: t('Welcome'),
    title: t('Your first card. A practice one.'),
    subtitle: t('Approving it changes nothing. It is here so you can feel how approving works.'),
    body: [
      t('Whenever the AI wants to do something real (send a message, change a booking), it asks here first, as a card like this one.'),
      t('Try it now: approve, snooze, or reject below. Nothing happens either way. This one is just for practice.'),
    ],
  };
}

/** A card as the screen shows it: the practice card is stored once, in the language of that day, and said in today's. */
export function shownCard(card: Card): Card {
  if (card.id !== WELCOME_ID) return card;
  const w = welcomeTexts();
  return { ...card, badge: w.badge, title: w.title, subtitle: w.subtitle, body: [...w.body] };
}

/** The extra-care line: a card that reaches someone asks who and what; one that only changes things here asks what it will do. */
export function careNote(archetype: Archetype): string {
  return ARCHETYPE_INFO[archetype].sends
    ? t('Take extra care with this one: check who it reaches and what it says before you approve.')
    : t('Take extra care with this one: read what it will do before you approve.');
}

/** The customer, day and time of a booking card, as the operator reads them. */
export function bookingOf(card: Pick<Card, 'handlerPayload'>): { name: string; date: string; time: string } | null {
  const b = (card.handlerPayload as { booking?: { customer?: unknown; date?: unknown; start_min?: unknown } } | undefined)?.booking;
  if (!b || typeof b.date !== 'string' || typeof b.start_min !== 'number') return null;
  return { name: typeof b.customer === 'string' ? b.customer : '', date: dayLabel(b.date), time: minutesLabel(b.start_min) };
}
