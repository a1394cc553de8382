// Bookings proposed from chats: when a customer's chat settles on a day and a
// time, the local model's commitment task names them, and the booking waits as
// a card. Approving it writes the booking and ties it to the customer.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { cutText } from '../cut';
import type { Admit, CardQueue } from '../queue/queue';
import { cardHash } from '../queue/record';
import { realClock, type Clock } from '../queue/clock';
import { customerNow } from './customers';
import type { ReportError } from './errorReports';
import { transcript, type TranscriptMessage } from './replyDraft';
import { runLocalTask } from './usage';

export const BOOKING = 'booking';
/** Action-log rows of an approved booking: put in the calendar, or refused by the store. */
export const BOOKING_CONFIRMED = 'booking_confirmed';
export const BOOKING_FAILED = 'booking_failed';
/** What a booking from a chat is for, and how long it takes, until the operator says otherwise on the card. */
export const CHAT_BOOKING_SERVICE = 'Appointment';
export const CHAT_BOOKING_MINUTES = 60;

const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];

/** The appointment the commitment task found, or null when it found none or answered out of shape. */
export function parseCommitment(raw: string): { day: string; time: string } | null {
  let v: unknown;
  try {
    v = JSON.parse(raw.trim());
  } catch {
    return null;
  }
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  if (o.has_appt !== true || typeof o.day !== 'string' || typeof o.time !== 'string') return null;
  return { day: o.day, time: o.time };
}

/** A proposed booking found on the calendar already when its card is approved. */
export const BOOKING_ON_CALENDAR = 'booking refused: already in the calendar; the booking there was not overwritten';

interface CalendarRow {
  id: string;
  date: string;
  start_min: number;
  conversation_id: string | null;
}

/** The whole calendar: a booking the operator moved can be on any day. */
const wholeCalendar = (invoke: Invoke) => invoke<CalendarRow[]>('db_list_bookings', { fromDate: '0000-01-01', toDate: '9999-12-31' });

const pad = (n: number) => String(n).padStart(2, '0');
const isoDay = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/**
 * The calendar day a stated day means, seen from `now` (local time): today,
 * tomorrow, the next such weekday after today, or a valid YYYY-MM-DD as given.
 */
export function resolveDay(day: string, now: Date): string | null {
  const d = day.trim().toLowerCase();
  const base = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (d === 'today') return isoDay(base);
  if (d === 'tomorrow') return isoDay(new Date(base.getFullYear(), base.getMonth(), base.getDate() + 1));
  const wd = WEEKDAYS.indexOf(d);
  if (wd >= 0) {
    const ahead = ((wd - base.getDay() + 7) % 7) || 7;
    return isoDay(new Date(base.getFullYear(), base.getMonth(), base.getDate() + ahead));
  }
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(d);
  if (!m) return null;
  const given = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return isoDay(given) === d ? d : null;
}

/** Minutes after midnight of a 24-hour HH:MM, or null for a time that is not one. */
export function minutesOf(time: string): number | null {
  const m = /^(\d{2}):(\d{2})$/.exec(time.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}

export interface BookingCardTexts {
  /** date: YYYY-MM-DD; startMin: minutes after midnight. */
  title: (name: string, date: string, startMin: number) => string;
  why: string;
  stakes: string;
}

export const BOOKING_CARD_TEXTS: BookingCardTexts = {
  title: (name, date, startMin) => `Book ${name} on ${date} at ${String(Math.floor(startMin / 60)).padStart(2, '0')}:${String(startMin % 60).padStart(2, '0')}?`,
  why: 'Their chat settled on this day and time. Approving puts it in the calendar; it does not reply to them.',
  stakes: 'Check that the time is free before you approve.',
};

export interface ChatBookingInput {
  conversationId: string;
  contact: string;
  customer: { id: string; display_name: string } | null;
  /** Oldest first; ts in Unix milliseconds. */
  messages: readonly (TranscriptMessage & { ts: number })[];
  /** Where it came from, as the booking shows it (for example the chat app). */
  source: string;
}

export interface BookingsDeps {
  invoke: Invoke;
  admit: Admit;
  queue: Pick<CardQueue, 'registerHandler' | 'getAll'>;
  report: ReportError;
  ensureModel: () => Promise<void>;
  clock?: Pick<Clock, 'now'>;
  texts?: () => BookingCardTexts;
  onChanged?: () => void;
  refused?: (cardId: string, err: unknown) => void;
}

export function createChatBookings(deps: BookingsDeps) {
  const { invoke, admit, report } = deps;
  const clock = deps.clock ?? realClock;
  const texts = deps.texts ?? (() => BOOKING_CARD_TEXTS);

  // The History's row of an approved booking, under the chat it came from.
  const logRow = (cardId: string, b: Record<string, unknown>, classification: string, text: string) =>
    invoke('db_log_action', {
      entry: {
        watcher_id: `conv:${typeof b.conversation_id === 'string' ? b.conversation_id : ''}`,
        classification,
        action_text: text,
        took_ms: null,
        card_id: cardId,
        ts: clock.now(),
      },
    }).catch((err) => report('records', `booking card ${cardId}: its History row could not be written: ${errorText(err)}`));

  deps.queue.registerHandler(BOOKING, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = (card.handlerPayload ?? {}) as { booking?: Record<string, unknown>; customerId?: unknown };
      const b = p.booking;
      if (!b || typeof b.id !== 'string' || typeof b.date !== 'string' || typeof b.start_min !== 'number') {
        report('records', `booking card ${card.id} carries no booking; nothing was booked`);
        return;
      }
      try {
        // Whose it is now, before anything is written: a customer merged since hands it to the survivor,
        // one forgotten since gets no booking written back under their name.
        const owner = typeof p.customerId === 'string' && p.customerId !== '' ? (await customerNow(invoke, p.customerId)).id : null;
        // Saving under an id that is on the calendar would put back the chat's date, service and note
        // over what the operator changed since; the calendar's booking stays as it is.
        if ((await wholeCalendar(invoke)).some((row) => row.id === b.id)) throw new Error(BOOKING_ON_CALENDAR);
        await invoke('db_save_booking', { booking: { ...b, status: 'confirmed', created_ms: clock.now() } });
        if (owner) await invoke('db_link_customer', { entity: 'booking', id: b.id, customerId: owner });
        logRow(card.id, b, BOOKING_CONFIRMED, `booking ${b.id} confirmed: ${b.date} at minute ${b.start_min}`);
        deps.onChanged?.();
      } catch (err) {
        report('records', `booking card ${card.id} was approved but the store refused it: ${errorText(err)}`);
        logRow(card.id, b, BOOKING_FAILED, `booking ${b.id} NOT saved: ${cutText(errorText(err), 300)}`);
        deps.refused?.(card.id, err);
      }
    },
  });

  return {
    /**
     * Asks the local model whether the chat settled on a day and a time; when it
     * did, the booking waits as a card. Answers the card id, or null.
     */
    async proposeFromChat(input: ChatBookingInput): Promise<string | null> {
      const last = input.messages[input.messages.length - 1];
      // Only a customer's own words ask for a time; the operator's replies do not.
      if (!last || (last.direction !== 'in' && last.direction !== 'incoming')) return null;
      await deps.ensureModel();
      const answer = await runLocalTask(invoke, report, 'extract_commitment', transcript(input.contact, input.messages), { clock });
      const found = parseCommitment(String(answer?.raw ?? ''));
      if (!found) return null;
      // "Tuesday" means the Tuesday after the message was written; a day already past is history, not a request.
      const date = resolveDay(found.day, new Date(last.ts));
      const start = minutesOf(found.time);
      if (date === null || start === null || date < isoDay(new Date(clock.now()))) return null;
      const name = input.customer?.display_name ?? input.contact;
      const id = `bk-${cardHash(`${input.conversationId}|${date}|${start}`)}`;
      // The same slot of the same chat, waiting or decided already, is not proposed again.
      if (deps.queue.getAll().some((c) => c.hash === `${BOOKING}:${id}`)) return null;
      // The queue remembers only the newest decisions; an approved slot stays in the calendar for good,
      // on whatever day the operator has moved it to since.
      const booked = await wholeCalendar(invoke);
      if (booked.some((b) => b.id === id || (b.conversation_id === input.conversationId && b.date === date && b.start_min === start))) return null;
      const x = texts();
      const r = admit({
        kind: 'booking',
        // Shown as a calendar card with the customer's words quoted; its source is the chat, not a booking id.
        archetype: 'booking',
        title: x.title(name, date, start),
        subtitle: name,
        body: [x.why],
        labels: { quote: last.text },
        source: { kind: 'watcher', ref: input.conversationId },
        hash: `${BOOKING}:${id}`,
        handler: BOOKING,
        handlerPayload: {
          booking: {
            id,
            kind: 'booking',
            customer: name,
            service: CHAT_BOOKING_SERVICE,
            date,
            start_min: start,
            dur: CHAT_BOOKING_MINUTES,
            source: input.source,
            note: null,
            status: 'pending',
            conversation_id: input.conversationId,
            created_ms: clock.now(),
          },
          customerId: input.customer?.id ?? null,
        },
        contact: input.contact,
        stakes: [x.stakes],
        stakesTone: 'calm',
      });
      return r.admitted ? r.id : null;
    },
  };
}

export type ChatBookings = ReturnType<typeof createChatBookings>;
