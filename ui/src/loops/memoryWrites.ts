// What the interface writes back into memory as the operator works: a
// correction when a drafted chat reply went out changed, and an episode for
// each approved card, annotated with how the operator decided.

import type { Invoke } from '../bridge';
import { clipText } from '../cut';
import type { Card } from '../queue/record';
import type { EmbedTask } from './memoryUpkeep';

/** An episode keeps this much of what the card said. */
export const EPISODE_CHARS = 600;

/**
 * After a verified send of a chat reply: the draft the model proposed for
 * the conversation against the text that went out. The core keeps the pair
 * only when they differ. Resolves whether a correction was stored.
 */
export async function recordSendCorrection(
  invoke: Invoke,
  sent: { cardId: string; conversationId: string; text: string; ts: number },
): Promise<boolean> {
  const draft = await invoke<string | null>('db_get_draft_origin', { conversationId: sent.conversationId });
  if (typeof draft !== 'string' || draft.trim() === '') return false;
  const stored = await invoke<boolean>('db_record_correction', {
    correction: {
      lane: 'send',
      capability: 'web-send',
      card_id: sent.cardId,
      conversation_id: sent.conversationId,
      draft_text: draft,
      final_text: sent.text,
      ts: sent.ts,
    },
  });
  return stored === true;
}

/** What an approved card did, as one episode: its title and what it carried, tagged with its handler. */
export function episodeOf(card: Card, now: number) {
  const said = card.draft?.trim() || card.recordContent?.trim() || (card.body ?? []).join(' ').trim();
  const content = clipText([card.title.trim(), said].filter((x) => x !== '').join(': ').replace(/\s+/g, ' '), EPISODE_CHARS);
  return {
    id: `episode-${card.id}`,
    content,
    kind: 'episode',
    topic_tags: card.handler ?? card.archetype ?? card.kind,
    source: 'episode',
    ts: now,
  };
}

/**
 * Saves the episode of an approved card (with its vector when the embedding
 * server answers) and marks how the operator decided. Resolves whether the
 * episode was saved.
 */
export async function saveEpisode(
  deps: { invoke: Invoke; embed: (text: string, task: EmbedTask) => Promise<number[]> },
  card: Card,
  now: number,
): Promise<boolean> {
  const fact = episodeOf(card, now);
  if (fact.content === '') return false;
  let embedding: number[] = [];
  try {
    embedding = await deps.embed(fact.content, 'document');
  } catch {
    // kept without a vector: the re-embedding sweep gives it one
  }
  await deps.invoke('db_save_long_term_fact', { fact: embedding.length > 0 ? { ...fact, embedding } : fact });
  await deps.invoke('db_annotate_episode', { episodeId: fact.id, cardId: card.id });
  return true;
}
