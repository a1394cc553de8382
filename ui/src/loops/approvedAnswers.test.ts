import { describe, expect, it } from 'vitest';
import { approvedAnswerIn } from './approvedAnswers';

const book = [
  { id: 1, theme: 'parking', answer: 'Parking is behind the shop, free after 6 pm.' },
  { id: 2, theme: 'opening hours', answer: 'We open 10 to 7, closed on Mondays.' },
  { id: 3, theme: 'blank', answer: '   ' },
];

describe('an approved answer in an outgoing text', () => {
  it.each([
    ['the answer word for word inside a longer reply', 'Hi Mei! We open 10 to 7, closed on Mondays. See you!', 2],
    ['other case and line breaks', 'parking is behind the shop,\nfree after 6 PM.', 1],
    ['only part of an answer', 'We open 10 to 7.', null],
    ['an empty text, against an entry with no answer', '   ', null],
    ['a text with nothing approved', 'Thanks, see you Saturday', null],
  ])('%s', (_name, text, want) => {
    expect(approvedAnswerIn(text, book)?.id ?? null).toBe(want);
  });
});
