import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { compareUsage, periodBounds } from './usage';
import { capabilityWords, laneWords, purposeWords } from './reportWords';

describe('usage periods', () => {
  const now = new Date(2024, 2, 15, 14, 30).getTime();
  it.each([
    ['today from local midnight, against yesterday', 'today', new Date(2024, 2, 15).getTime(), new Date(2024, 2, 14).getTime()],
    ['seven days against the seven before', '7d', now - 7 * 86_400_000, now - 14 * 86_400_000],
    ['everything has nothing before it', 'all', 0, null],
  ] as const)('%s', (_name, period, since, before) => {
    expect(periodBounds(period, now)).toEqual({ sinceMs: since, beforeSinceMs: before });
  });
});

describe('usage against the period before', () => {
  const row = (lane: string, purpose: string, requests: number) => ({ lane, purpose, requests, prompt_chars: requests * 10, completion_chars: 1 });
  it('pairs rows by lane and purpose and keeps what was used only before', () => {
    expect(compareUsage([row('local', 'chat', 5), row('embed', 'embed query', 2)], [row('local', 'chat', 3), row('cloud', 'cloud ask', 4)])).toEqual([
      { ...row('local', 'chat', 5), before: 3 },
      { ...row('embed', 'embed query', 2), before: 0 },
      { lane: 'cloud', purpose: 'cloud ask', requests: 0, prompt_chars: 0, completion_chars: 0, before: 4 },
    ]);
  });
  it('has no figure before everything', () => {
    expect(compareUsage([row('local', 'chat', 1)], null)[0].before).toBeNull();
  });
});

describe('model usage in words', () => {
  it.each([
    ['embed', 'embed query', 'Search', 'Finding what is relevant'],
    ['embed', 'embed document', 'Search', 'Making things findable'],
    ['local', 'assistant', 'On this computer', 'AI Assistant'],
    ['cloud', 'cloud ask', 'Cloud', 'A question to the cloud model'],
    // The purposes the program writes, and those earlier versions wrote, never as stored.
    ['local', 'chat', 'On this computer', 'Answers from the local model'],
    ['local', 'bullet draft_reply', 'On this computer', 'Drafting a reply'],
    ['local', 'bullet draft reply', 'On this computer', 'Drafting a reply'],
    ['local', 'bullet extract commitment', 'On this computer', 'Spotting a booking in a chat'],
    ['local', 'bullet extract_commitment', 'On this computer', 'Spotting a booking in a chat'],
    ['local', 'bullet redact_pii', 'On this computer', 'Taking out personal details'],
    ['local', 'bullet canary', 'On this computer', 'Checking the local model'],
    ['local', 'bullet some_future_task', 'On this computer', 'Other work of the local model'],
    ['local', 'mod ask', 'On this computer', 'A question from an automation'],
    ['cloud', 'thinker deepen', 'Cloud', 'Other work of the cloud model'],
  ])('%s / %s reads as %s / %s', (lane, purpose, model, said) => {
    expect(laneWords(lane)).toBe(model);
    expect(purposeWords(purpose, lane)).toBe(said);
  });

  it('speaks the chosen language', async () => {
    await setLanguage('ms');
    try {
      for (const [p, en] of [['chat', 'Answers from the local model'], ['bullet draft reply', 'Drafting a reply'], ['bullet extract commitment', 'Spotting a booking in a chat']]) {
        expect(purposeWords(p, 'local')).not.toBe(p);
        expect(purposeWords(p, 'local')).not.toBe(en);
      }
    } finally {
      await setLanguage('en');
    }
  });
});

describe('the kind of card a decision counts, in words', () => {
  it.each([
    ['a card with neither action nor archetype', 'card', 'Other'],
    ['an email send', 'mail-send', 'Email replies'],
    ['a practice run', 'act-noop', 'Practice cards'],
    ['an archetype', 'reply', 'Replies'],
    ['an action that always shows as one archetype', 'customer-merge', 'Customers'],
    ['a booking, both action and archetype', 'booking', 'Calendar'],
    ['an action this screen does not know', 'price_check-step', 'price check step'],
  ])('%s', (_name, capability, said) => {
    expect(capabilityWords(capability)).toBe(said);
  });
});
