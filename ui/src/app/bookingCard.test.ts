// A booking proposed from a chat, as the operator meets it: the card names
// the day as their language writes it, and once approved the card and the
// History say it was booked.

import { afterEach, describe, expect, it, vi } from 'vitest';
import { setClock, setLanguage } from '../i18n';
import { createChatBookings } from '../loops/bookings';
import { createCardQueue } from '../queue/queue';
import { fakeCore } from '../testing/fakeCore';
import { cardOutcome } from '../views/console/cardOutcome';
import { describeRow } from '../views/history/describe';
import { bookingCardTexts } from './recordTexts';

// Thursday 17 December 2026, 10:00 local time.
const NOW = new Date(2026, 11, 17, 10, 0).getTime();

function setup(answers: Parameters<typeof fakeCore>[0] = {}) {
  const log: any[] = [];
  const core = fakeCore({
    db_list_cards: () => [],
    run_smart_regex: () => ({ task: 'extract_commitment', raw: '{"has_appt":true,"day":"tuesday","time":"15:00"}', model: 'm' }),
    db_get_customer: ({ id }) => ({ id, display_name: id, created_ms: 1, merged_into: null }),
    db_list_bookings: () => [],
    db_log_action: ({ entry }) => void log.push({ ...entry, id: log.length + 1 }),
    ...answers,
  });
  const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn() });
  const bookings = createChatBookings({
    invoke: core.invoke, admit: queue.claimAdd(), queue, report: vi.fn(), refused: vi.fn(), ensureModel: async () => {}, clock: { now: () => NOW }, texts: bookingCardTexts,
  });
  const chat = {
    conversationId: 'conv-1',
    contact: '+65 8111 2222',
    customer: { id: 'cu-1', display_name: 'Mei Ling' },
    source: 'WhatsApp',
    messages: [{ direction: 'in', text: 'can I come Tuesday at 3?', ts: NOW }],
  };
  return { queue, bookings, log, chat };
}

describe('an approved booking card', () => {
  afterEach(async () => {
    setClock(null);
    await setLanguage('en');
  });

  it('names the day as the language writes it, and says it was booked, on the card and in the History', async () => {
    setClock('24');
    const { queue, bookings, log, chat } = setup();
    const id = (await bookings.proposeFromChat(chat))!;
    expect(queue.get(id)!.title).toBe('Book Mei Ling on Tue, Dec 22, 2026 at 15:00?');
    await queue.setStatus(id, 'approved');
    const card = queue.get(id)!;
    expect(log.map((r) => [r.classification, r.card_id, r.watcher_id])).toContainEqual(['booking_confirmed', id, 'conv:conv-1']);
    expect(cardOutcome(card, log, null).text).toBe('Booked: Mei Ling is in the calendar on Tue, Dec 22, 2026 at 15:00.');
    const row = log.find((r) => r.classification === 'booking_confirmed');
    expect(describeRow(row, card)).toMatchObject({ what: 'Booked Mei Ling on Tue, Dec 22, 2026 at 15:00', who: 'Calendar' });
  });

  it('in Malay, the day is Malay', async () => {
    await setLanguage('ms');
    setClock('24');
    const { queue, bookings, chat } = setup();
    const id = (await bookings.proposeFromChat(chat))!;
    expect(queue.get(id)!.title).toMatch(/22 Dis 2026/);
    expect(queue.get(id)!.title).not.toMatch(/2026-12-22/);
  });

  it('a booking the store refused says so on the card and in the History', async () => {
    const { queue, bookings, log, chat } = setup({
      db_save_booking: () => {
        throw 'db: sqlite: disk full';
      },
    });
    const id = (await bookings.proposeFromChat(chat))!;
    await queue.setStatus(id, 'approved');
    const card = queue.get(id)!;
    expect(cardOutcome(card, log, null)).toMatchObject({ state: 'failed', text: 'Not booked: the calendar could not save it.' });
    const row = log.find((r) => r.classification === 'booking_failed');
    expect(describeRow(row, card)).toMatchObject({ what: 'A booking could not be saved in the calendar', tone: 'danger' });
  });
});
