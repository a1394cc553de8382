import { describe, expect, it } from 'vitest';
import type { Card } from '../queue/record';
import { fakeCore } from '../testing/fakeCore';
import { EPISODE_CHARS, episodeOf, recordSendCorrection, saveEpisode } from './memoryWrites';

const card = (over: Partial<Card> = {}): Card => ({
  id: 'card-1',
  kind: 'reply',
  title: 'Reply to Ana',
  source: { kind: 'watcher', ref: 'webchat:whatsapp' },
  status: 'approved',
  ts: 1,
  hash: 'h',
  handler: 'web-send',
  draft: 'Yes,  we are open\non Saturday.',
  ...over,
});

describe('send corrections', () => {
  it.each([
    ['a drafted reply', 'We open at 9', true],
    ['no draft was proposed', null, false],
    ['a blank draft', '  ', false],
  ])('%s', async (_n, origin, recorded) => {
    const c = fakeCore({ db_get_draft_origin: () => origin, db_record_correction: () => true });
    const ok = await recordSendCorrection(c.invoke, { cardId: 'card-9', conversationId: 'conv-1', text: 'We open at 9 am', ts: 77 });
    expect(ok).toBe(recorded);
    expect(c.of('db_get_draft_origin')[0].args).toEqual({ conversationId: 'conv-1' });
    expect(c.of('db_record_correction').map((x) => x.args.correction)).toEqual(
      recorded
        ? [{ lane: 'send', capability: 'web-send', card_id: 'card-9', conversation_id: 'conv-1', draft_text: origin, final_text: 'We open at 9 am', ts: 77 }]
        : [],
    );
  });
});

describe('card episodes', () => {
  it('tells what the approved card carried, tagged with its handler', () => {
    expect(episodeOf(card(), 500)).toEqual({
      id: 'episode-card-1',
      content: 'Reply to Ana: Yes, we are open on Saturday.',
      kind: 'episode',
      topic_tags: 'web-send',
      source: 'episode',
      ts: 500,
    });
    expect(episodeOf(card({ draft: undefined, body: ['Booked', 'Tue 3 pm'], handler: undefined, archetype: 'booking' }), 1)).toMatchObject({
      content: 'Reply to Ana: Booked Tue 3 pm',
      topic_tags: 'booking',
    });
    expect([...episodeOf(card({ draft: 'z'.repeat(2000) }), 1).content]).toHaveLength(EPISODE_CHARS);
  });

  it('saves the episode with its vector, or without one when the server is down, then marks the decision', async () => {
    for (const [name, embed, withVector] of [
      ['embedded', async () => [1, 2, 3, 4], true],
      ['server down', () => Promise.reject('embedding: down'), false],
    ] as const) {
      const c = fakeCore({ db_save_long_term_fact: () => null, db_annotate_episode: () => true });
      expect(await saveEpisode({ invoke: c.invoke, embed }, card(), 9), name).toBe(true);
      expect(c.names(), name).toEqual(['db_save_long_term_fact', 'db_annotate_episode']);
      expect('embedding' in c.of('db_save_long_term_fact')[0].args.fact, name).toBe(withVector);
      expect(c.of('db_annotate_episode')[0].args, name).toEqual({ episodeId: 'episode-card-1', cardId: 'card-1' });
    }
  });
});
