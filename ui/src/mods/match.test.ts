import { describe, expect, it } from 'vitest';
import type { Card } from '../queue/record';
import { cardData, cardMatches, fillStep, fillTemplate, mayTrigger } from './match';
import type { When } from './modFile';

const card = (extra: Partial<Card> = {}): Card => ({
  id: 'c1~abcd',
  kind: 'decision',
  badge: 'Booking',
  title: 'New booking: Friday 3pm',
  subtitle: 'Ann Lee',
  body: ['Table for two', 'by the window'],
  source: { kind: 'watcher', ref: 'screen:till' },
  status: 'pending',
  ts: 1,
  hash: 'h',
  contact: 'Ann Lee',
  ...extra,
});

describe('which cards set off a rule', () => {
  it.each<[string, When, Partial<Card>, string, boolean]>([
    ['badge ignoring case and blanks', { cardBadge: 'booking' }, { badge: ' BOOKING ' }, 'booking', true],
    ['another badge', { cardBadge: 'Booking' }, { badge: 'Bookings' }, 'booking', false],
    ['a card without a badge', { cardBadge: 'Booking' }, { badge: undefined }, 'booking', false],
    ['title part ignoring case', { titleContains: 'FRIDAY' }, {}, 'booking', true],
    ['title part in another language, ignoring case', { titleContains: 'ÉTÉ' }, { title: 'Réservation été' }, 'booking', true],
    ['title part not there', { titleContains: 'invoice' }, {}, 'booking', false],
    ['kind is exact', { cardKind: 'info' }, {}, 'booking', false],
    ['archetype as the queue shows it', { archetype: 'booking' }, {}, 'booking', true],
    ['a chat conversation counts as a watcher', { sourceKind: 'watcher' }, { source: { kind: 'conv', ref: 'conv-1' } }, 'reply', true],
    ['every field must match', { cardBadge: 'booking', cardKind: 'decision', titleContains: 'monday' }, {}, 'booking', false],
    ['all fields matching', { cardBadge: 'booking', cardKind: 'decision', sourceKind: 'watcher', archetype: 'booking' }, {}, 'booking', true],
  ])('%s', (_, when, extra, archetype, want) => {
    expect(cardMatches(when, card(extra), archetype)).toBe(want);
  });

  it.each<[string, Partial<Card>, boolean]>([
    ['a watcher card', {}, true],
    ['a card a mod proposed', { source: { kind: 'mod', ref: 'mod:other' } }, false],
    ['the send of a draft a mod had typed', { source: { kind: 'mod', ref: 'mod:x' }, handler: 'web-send' }, false],
    ['the send of a typed reply', { handler: 'web-send', handlerPayload: { composeCardId: 'c0' } }, false],
    ['the approval of a tool call', { handler: 'mcp-call', source: { kind: 'system', ref: 'mcp:s' } }, false],
    ['the approval of a new mod', { handler: 'mod-create', source: { kind: 'manual', ref: 'modcreate-x' } }, false],
    ['the welcome card', { id: 'welcome', source: { kind: 'system', ref: 'welcome' } }, false],
    ['a reply card of a chat', { handler: 'compose-draft', source: { kind: 'conv', ref: 'conv-1' } }, true],
  ])('%s may trigger: %s', (_, extra, want) => {
    expect(mayTrigger(card(extra))).toBe(want);
  });
});

describe('templates filled from the triggering card', () => {
  const data = cardData(card(), 'booking');
  it.each([
    ['each listed field', '{{card.id}}|{{card.contact}}|{{card.title}}|{{card.subtitle}}|{{card.badge}}|{{card.archetype}}', 'c1~abcd|Ann Lee|New booking: Friday 3pm|Ann Lee|Booking|booking'],
    ['the body as lines', '{{card.body}}', 'Table for two\nby the window'],
    ['another field name is left as written', 'Hi {{card.phone}} {{card.toString}} {{ card.title }} {{shop.name}}', 'Hi {{card.phone}} {{card.toString}} {{ card.title }} {{shop.name}}'],
  ])('%s', (_, template, want) => {
    expect(fillTemplate(template, data)).toBe(want);
  });

  it('never expands what the card holds, and drops its control characters', () => {
    const hostile = cardData(card({ title: 'Pay {{card.contact}}\u0000\u001b[2J\u0007 now', contact: '{{card.title}}', body: ['a\tb\nc\r\u0085'] }), 'money');
    expect(fillTemplate('{{card.title}} / {{card.contact}} / {{card.body}}', hostile)).toBe('Pay {{card.contact}}[2J now / {{card.title}} / a\tb\nc');
  });

  it('fills the texts of every step kind, values of mcp arguments at any depth but never their keys', () => {
    expect(fillStep({ kind: 'mcp', serverId: 's', tool: 't', args: { '{{card.title}}': ['{{card.contact}}', { n: 1, x: '{{card.badge}}' }] } }, data)).toEqual({
      kind: 'mcp',
      serverId: 's',
      tool: 't',
      args: { '{{card.title}}': ['Ann Lee', { n: 1, x: 'Booking' }] },
    });
    expect(fillStep({ kind: 'send-text', app: 'whatsapp', contact: '{{card.contact}}', text: 'Noted: {{card.title}}' }, data)).toEqual({
      kind: 'send-text',
      app: 'whatsapp',
      contact: 'Ann Lee',
      text: 'Noted: New booking: Friday 3pm',
    });
    expect(fillStep({ kind: 'fill-form', appName: 'Till', title: 'T', fields: [{ label: '{{card.title}}', value: '{{card.subtitle}}' }] }, data)).toEqual({
      kind: 'fill-form',
      appName: 'Till',
      title: 'T',
      fields: [{ label: '{{card.title}}', value: 'Ann Lee' }],
    });
  });
});
