import { describe, expect, it } from 'vitest';
import { stepText, whenText } from './modWords';

// A step as the Automations and Permissions pages list it: the card's fields in
// words, the chat app and the connected service by name, never the file's own
// template text or ids.
describe('an automation step in words', () => {
  it.each([
    [
      'a message to the card’s contact in WhatsApp',
      { kind: 'send-text', app: 'whatsapp', contact: '{{card.contact}}', text: 'Thanks! Noted: {{card.title}}' },
      'Propose a message to the card’s contact in WhatsApp: “Thanks! Noted: [the card’s title]”',
    ],
    ['a question about the card', { kind: 'ask', prompt: 'Summarise {{card.body}}' }, 'Ask the local AI: “Summarise [the card’s text]”'],
    ['a tool of a connected service, by its name', { kind: 'mcp', serverId: 'srv-1712345678901', tool: 'create_invoice', args: {} }, 'Propose running create_invoice on the connected service Shop books'],
    ['a field Korvane does not know stays as written', { kind: 'ask', prompt: 'Hi {{card.colour}}' }, 'Ask the local AI: “Hi {{card.colour}}”'],
  ] as const)('%s', (_name, step, said) => {
    const text = stepText(step as never, (id) => (id === 'srv-1712345678901' ? 'Shop books' : id));
    expect(text).toBe(said);
  });
});

it('a rule names the type of card as the Approvals page does', () => {
  expect(whenText({ archetype: 'booking' })).toBe('When a card arrives with type “Calendar”');
});
