import { describe, expect, it } from 'vitest';
import { approvedAnswerIn } from './approvedAnswers';

const book = [
  { id: 1, theme: 'parking', answer: 'Parking is behind the shop, free after 6 pm.' },
  { id: 2, theme: 'opening hours', answer: 'We open 10 to 7, closed on Mondays.' },
  { id: 3, theme: 'blank', answer: '   ' },
  { id: 4, theme: 'can I come today', answer: 'Yes' },
  { id: 5, theme: 'do you deliver', answer: 'No' },
  { id: 6, theme: '营业吗', answer: '营业' },
];

describe('an approved answer in an outgoing text', () => {
  it.each([
    ['the answer word for word inside a longer reply', 'Hi Mei! We open 10 to 7, closed on Mondays. See you!', 2],
    ['other case and line breaks', 'parking is behind the shop,\nfree after 6 PM.', 1],
    ['only part of an answer', 'We open 10 to 7.', null],
    ['an empty text, against an entry with no answer', '   ', null],
    ['a text with nothing approved', 'Thanks, see you Saturday', null],
    // A short answer is a word of its own, never part of another.
    ['a short answer inside a longer word', 'I saw it yesterday', null],
    ['short answers as the start of other words', 'Noted, that is not a problem', null],
    ['a short answer as the whole reply', 'yes', 4],
    ['a short answer as a word of the reply', 'Yes, come at ten. See you yesterday… I mean today!', 4],
    ['an answer after a word that contains it', 'Yesyes no', 5],
    ['a script written without spaces', '今天营业到七点', 6],
  ])('%s', (_name, text, want) => {
    expect(approvedAnswerIn(text, book)?.id ?? null).toBe(want);
  });
});
