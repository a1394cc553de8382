import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { fakeCore } from '../testing/fakeCore';
import { archetypeOf } from '../queue/archetype';
import { BOOKING, createChatBookings, minutesOf, parseCommitment, resolveDay } from './bookings';

// Thursday 17 December 2026, 10:00 local time.
const NOW = new Date(2026, 11, 17, 10, 0).getTime();

describe('the day and time a chat settled on', () => {
  it.each([
    ['today', '2026-12-17'],
    ['tomorrow', '2026-12-18'],
    ['Tuesday', '2026-12-22'],
    ['thursday', '2026-12-24'], // the same weekday means next week's
    ['2027-01-05', '2027-01-05'],
    ['2027-02-30', null],
    ['someday', null],
  ])('%s', (day, want) => {
    expect(resolveDay(day, new Date(NOW))).toBe(want);
  });

  it.each([
    ['15:00', 900],
    ['00:05', 5],
    ['24:00', null],
    ['3pm', null],
  ])('time %s', (time, want) => {
    expect(minutesOf(time)).toBe(want);
  });

  it.each([
    ['{"has_appt":true,"day":"tuesday","time":"15:00"}', { day: 'tuesday', time: '15:00' }],
    ['{"has_appt":false}', null],
    ['not json', null],
    ['{"has_appt":true,"day":"tuesday"}', null],
  ])('answer %s', (raw, want) => {
    expect(parseCommitment(raw)).toEqual(want);
  });
});

function setup(raw: string, answers: Parameters<typeof fakeCore>[0] = {}) {
  const core = fakeCore({ db_list_cards: () => [], run_smart_regex: () => ({ task: 'extract_commitment', raw, model: 'm' }), db_get_customer: ({ id }) => ({ id, display_name: id, created_ms: 1, merged_into: null }), db_list_bookings: () => [], ...answers });
  const report = vi.fn();
  const refused = vi.fn();
  const queue = createCardQueue({ invoke: core.invoke, report, warn: vi.fn() });
  const bookings = createChatBookings({
    invoke: core.invoke, admit: queue.claimAdd(), queue, report, refused, ensureModel: async () => {}, clock: { now: () => NOW },
  });
  return { core, queue, bookings, report, refused };
}

const chat = (last: { direction: string; text: string; ts?: number }) => ({
  conversationId: 'conv-1',
  contact: '+65 9123 4567',
  customer: { id: 'cu-1', display_name: '+65 9123 4567' },
  source: 'WhatsApp',
  messages: [{ direction: 'out', text: 'Hello, how can I help?', ts: NOW - 60_000 }, { ts: NOW, ...last }],
});

describe('a booking proposed from a chat', () => {
  it('a customer asking for a time gets a booking card; approving books it for them', async () => {
    const { core, queue, bookings } = setup('{"has_appt":true,"day":"tuesday","time":"15:00"}');
    const id = (await bookings.proposeFromChat(chat({ direction: 'in', text: 'can I come Tuesday at 3?' })))!;
    expect(core.of('run_smart_regex')[0].args.task).toBe('extract_commitment');
    expect(core.of('run_smart_regex')[0].args.input).toContain('+65 9123 4567: can I come Tuesday at 3?');
    expect(core.of('db_log_usage')[0].args.entry.purpose).toBe('bullet extract_commitment');
    const card = queue.get(id)!;
    expect(card).toMatchObject({ handler: BOOKING, title: 'Book +65 9123 4567 on 2026-12-22 at 15:00?', labels: { quote: 'can I come Tuesday at 3?' } });
    // A calendar card, which shows what the customer wrote.
    expect(archetypeOf(card)).toBe('booking');
    expect(core.of('db_save_booking')).toEqual([]);
    await queue.setStatus(id, 'approved');
    expect(core.of('db_save_booking')[0].args.booking).toMatchObject({
      kind: 'booking', customer: '+65 9123 4567', date: '2026-12-22', start_min: 900, dur: 60, status: 'confirmed', conversation_id: 'conv-1', source: 'WhatsApp',
    });
    const bookingId = core.of('db_save_booking')[0].args.booking.id;
    expect(core.of('db_link_customer')[0].args).toEqual({ entity: 'booking', id: bookingId, customerId: 'cu-1' });
    // The same slot asked again is not a second card.
    expect(await bookings.proposeFromChat(chat({ direction: 'in', text: 'Tuesday 3pm ok?' }))).toBeNull();
  });

  it.each([
    ['the operator wrote last', { direction: 'out', text: 'See you Tuesday at 3' }, '{"has_appt":true,"day":"tuesday","time":"15:00"}', false],
    ['no day and time', { direction: 'in', text: 'how much is a cut?' }, '{"has_appt":false}', true],
    ['a time that is not one', { direction: 'in', text: 'Tuesday at 29?' }, '{"has_appt":true,"day":"tuesday","time":"29:00"}', true],
    ['an old message whose day is past', { direction: 'in', text: 'Tuesday at 3?', ts: NOW - 30 * 86_400_000 }, '{"has_appt":true,"day":"tuesday","time":"15:00"}', true],
  ])('no card when %s', async (_name, last, raw, asked) => {
    const { core, queue, bookings } = setup(raw);
    expect(await bookings.proposeFromChat(chat(last))).toBeNull();
    expect(core.of('run_smart_regex')).toHaveLength(asked ? 1 : 0);
    expect(queue.getPending().filter((c) => c.handler === BOOKING)).toEqual([]);
  });

  it('rejecting books nothing; a save the store refuses shows on the card', async () => {
    const { core, queue, bookings } = setup('{"has_appt":true,"day":"tomorrow","time":"09:30"}');
    const id = (await bookings.proposeFromChat(chat({ direction: 'in', text: 'tomorrow 9:30?' })))!;
    await queue.setStatus(id, 'rejected');
    expect(core.of('db_save_booking')).toEqual([]);

    const s2 = setup('{"has_appt":true,"day":"tomorrow","time":"09:30"}', {
      db_save_booking: () => {
        throw 'db: sqlite: disk full';
      },
    });
    const id2 = (await s2.bookings.proposeFromChat(chat({ direction: 'in', text: 'tomorrow 9:30?' })))!;
    await s2.queue.setStatus(id2, 'approved');
    expect(s2.refused).toHaveBeenCalledWith(id2, 'db: sqlite: disk full');
    expect(s2.core.of('db_link_customer')).toEqual([]);
  });
});

describe('a booking card decided after its customer changed', () => {
  it.each([
    ['merged into another customer: the booking is theirs', { id: 'cu-0', display_name: 'Mei Ling' }, 'cu-0'],
    ['forgotten: nothing is booked and the card says so', null, null],
  ])('%s', async (_name, now, linkedTo) => {
    const s = setup('{"has_appt":true,"day":"tomorrow","time":"09:30"}', {
      db_get_customer: () => now,
      db_link_customer: ({ customerId }) => {
        if (customerId !== 'cu-0') throw 'db: link refused: customer is merged (link to the winner instead)';
      },
    });
    const id = (await s.bookings.proposeFromChat(chat({ direction: 'in', text: 'tomorrow 9:30?' })))!;
    await s.queue.setStatus(id, 'approved');
    expect(s.core.of('db_save_booking')).toHaveLength(linkedTo ? 1 : 0);
    expect(s.core.of('db_link_customer').map((c) => c.args.customerId)).toEqual(linkedTo ? [linkedTo] : []);
    expect(s.refused).toHaveBeenCalledTimes(linkedTo ? 0 : 1);
  });
});

describe('a slot proposed again after a restart', () => {
  it('a slot already in the calendar is not proposed again once its card is no longer remembered', async () => {
    const calendar: { id: string; date: string }[] = [];
    const answers = {
      db_save_booking: ({ booking }: { booking: { id: string; date: string } }) => void calendar.push(booking),
      db_list_bookings: ({ fromDate, toDate }: { fromDate: string; toDate: string }) => calendar.filter((b) => b.date >= fromDate && b.date < toDate),
    };
    const raw = '{"has_appt":true,"day":"tuesday","time":"15:00"}';
    const before = setup(raw, answers);
    await before.queue.setStatus((await before.bookings.proposeFromChat(chat({ direction: 'in', text: 'can I come Tuesday at 3?' })))!, 'approved');
    expect(calendar).toHaveLength(1);
    // After a restart the decided card is gone from the queue (the store keeps only the newest decisions).
    const after = setup(raw, answers);
    expect(await after.bookings.proposeFromChat(chat({ direction: 'in', text: 'see you Tuesday at 3 then?' }))).toBeNull();
    expect(after.queue.getPending().filter((c) => c.handler === BOOKING)).toEqual([]);
  });
});

describe('a booking the operator changed', () => {
  // The operator moved the chat's Tuesday 15:00 booking to Friday, with another service and a note.
  const moved = (b: Record<string, unknown>) => ({ ...b, date: '2026-12-25', start_min: 600, service: 'Colour', note: 'moved by phone' });

  it.each([
    ['the slot asked again after its card left the queue is not proposed', 'after'],
    ['a card for the slot still waiting books nothing over it', 'waiting'],
  ])('%s', async (_name, when) => {
    const calendar: Record<string, unknown>[] = [];
    const answers = {
      db_save_booking: ({ booking }: { booking: Record<string, unknown> }) => {
        const i = calendar.findIndex((b) => b.id === booking.id);
        if (i >= 0) calendar[i] = { ...calendar[i], ...booking };
        else calendar.push(booking);
      },
      db_list_bookings: ({ fromDate, toDate }: { fromDate: string; toDate: string }) =>
        calendar.filter((b) => (b.date as string) >= fromDate && (b.date as string) < toDate),
    };
    const raw = '{"has_appt":true,"day":"tuesday","time":"15:00"}';
    const before = setup(raw, answers);
    const first = (await before.bookings.proposeFromChat(chat({ direction: 'in', text: 'can I come Tuesday at 3?' })))!;
    // A second card for the slot, waiting from before (two runs proposed it).
    const later = setup(raw, answers);
    const waiting = when === 'waiting' ? (await later.bookings.proposeFromChat(chat({ direction: 'in', text: 'Tuesday at 3 then?' })))! : null;
    await before.queue.setStatus(first, 'approved');
    calendar[0] = moved(calendar[0]);
    const want = { ...calendar[0] };
    if (waiting) {
      await later.queue.setStatus(waiting, 'approved');
      expect(later.refused).toHaveBeenCalledWith(waiting, expect.objectContaining({ message: expect.stringMatching(/^booking refused: already in the calendar/) }));
    } else {
      expect(await later.bookings.proposeFromChat(chat({ direction: 'in', text: 'see you Tuesday at 3 then?' }))).toBeNull();
      expect(later.queue.getPending().filter((c) => c.handler === BOOKING)).toEqual([]);
    }
    expect(calendar).toEqual([want]);
  });
});
