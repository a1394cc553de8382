// The cards the business records raise, in the operator's language.

import { formatDate, plural, t } from '../i18n';
import { dayLabel, minutesLabel } from '../ui/format';
import type { BookingCardTexts } from '../loops/bookings';
import type { CustomerCardTexts } from '../loops/customers';
import type { V1CardTexts } from '../loops/v1Import';

export function customerCardTexts(): CustomerCardTexts {
  return {
    mergeTitle: (keep, other) => t('Merge {other} into {keep}?', { keep, other }),
    mergeSide: (s) => {
      const vars = { name: s.name, ways: s.ways || t('their name only'), date: formatDate(s.firstSeenMs), messages: plural('1 message', '{n} messages', s.messages) };
      return s.kept
        ? t('Kept: {name}, known by {ways}, first seen {date}, {messages}.', vars)
        : t('Merged into it: {name}, known by {ways}, first seen {date}, {messages}.', vars);
    },
    mergeSubtitle: t('They look like one person. Merging keeps one customer and moves the other one’s numbers, names and bookings to it.'),
    mergeStakes: t('A merge cannot be undone.'),
    samePhone: t('Both have the same phone number, written differently.'),
    sameName: t('Both have the same name.'),
    linkTitle: (record, name) => t('Is {record} for {name}?', { record, name }),
    linkSubtitle: t('Approving files it under this customer.'),
    linkStakes: t('It then shows on the customer’s page and goes with them if they are forgotten.'),
    bookingRecord: (service, date) => t('the booking “{service}” on {date}', { service, date }),
    conversationRecord: (source, name) => t('the {source} chat “{name}”', { source, name }),
    linkedElsewhere: (name) => t('It is filed under {name} now. Approving moves it; rejecting leaves it there.', { name }),
    factTitle: (name) => t('Keep a note about {name}?', { name }),
    factSubtitle: t('Approving keeps it on the customer’s page, where drafts can use it.'),
  };
}

export function bookingCardTexts(): BookingCardTexts {
  return {
    title: (name, date, startMin) => t('Book {name} on {date} at {time}?', { name, date: dayLabel(date), time: minutesLabel(startMin) }),
    why: t('Their chat settled on this day and time. Approving puts it in the calendar; it does not reply to them.'),
    stakes: t('Check that the time is free before you approve.'),
  };
}

export function v1CardTexts(): V1CardTexts {
  return {
    title: t('Bring in the memory of your old Korvane app?'),
    body: (p) => [
      t('It holds {facts} facts, {files} files and {fixed} fixed facts.', { facts: p.facts + p.episodes, files: p.records, fixed: p.hard_facts }),
      t('They are copied; the old file is left as it is.'),
    ],
    stakes: t('Bringing them in twice copies nothing twice.'),
  };
}
