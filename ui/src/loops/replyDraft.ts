// Reply drafts for mirrored chats: the local model writes the operator's next
// message from the conversation's latest messages, after what memory recalls
// for the newest message; the draft waits in the chat's draft field, and its
// origin is stamped so that what is finally sent can be compared with what
// the model began with.

import type { Invoke } from '../bridge';
import type { DraftStore } from './drafts';
import type { ReportError } from './errorReports';
import { runLocalTask } from './usage';
import { realClock, type Clock } from '../queue/clock';
import { textOnly } from './promptData';

/** The newest messages the model sees; older ones rarely change the reply. */
export const DRAFT_CONTEXT_MESSAGES = 12;

const isMine = (direction: string) => direction === 'out' || direction === 'outgoing' || direction === 'sent';

export interface TranscriptMessage {
  direction: string;
  text: string;
}

/**
 * The conversation as the drafting task reads it: one line per message,
 * oldest first. A message is data: its line breaks become blanks, so it
 * cannot speak as another line, and control text in it is broken.
 */
export function transcript(contact: string, messages: readonly TranscriptMessage[]): string {
  const one = (s: string) => textOnly(s.replace(/\s+/g, ' ').trim());
  const lines = messages.slice(-DRAFT_CONTEXT_MESSAGES).map((m) => `${isMine(m.direction) ? 'Me' : one(contact) || 'Them'}: ${one(m.text)}`);
  return `Conversation with ${one(contact) || 'a contact'}:\n${lines.join('\n')}`;
}

export interface ReplyDrafterDeps {
  invoke: Invoke;
  ensureModel: () => Promise<void>;
  drafts: DraftStore;
  /** The recalled blocks for a message (business facts, approved answers, past edits, memory); empty for none. */
  recall: (text: string) => Promise<string>;
  /** Files a usage row that could not be written. */
  report?: ReportError;
  clock?: Clock;
}

/** The drafting task's input: the recalled blocks, then the conversation. */
export function draftInput(blocks: string, conversation: string): string {
  return blocks.trim() === '' ? conversation : `${blocks}\n\n${conversation}`;
}

export type DraftOutcome = { kind: 'drafted'; text: string } | { kind: 'kept' } | { kind: 'nothing' };

export function createReplyDrafter({ invoke, ensureModel, drafts, recall, report, clock = realClock }: ReplyDrafterDeps) {
  /**
   * Drafts a reply to a conversation whose newest message is theirs. With
   * keepOwn, a draft the operator already wrote stays as it is.
   */
  return async (conversationId: string, contact: string, opts: { keepOwn: boolean }): Promise<DraftOutcome> => {
    const messages = await invoke<{ direction: string; text: string; ts: number }[]>('db_list_messages', { conversationId });
    const sorted = [...messages].sort((a, b) => a.ts - b.ts);
    const last = sorted[sorted.length - 1];
    if (!last || isMine(last.direction)) return { kind: 'nothing' };
    if (opts.keepOwn && drafts.get(conversationId).trim() !== '') return { kind: 'kept' };
    const blocks = await recall(last.text);
    await ensureModel();
    const input = draftInput(blocks, transcript(contact, sorted));
    const answer = await runLocalTask(invoke, report, 'draft_reply', input, { clock });
    const text = String(answer?.raw ?? '').trim();
    if (text === '') return { kind: 'nothing' };
    await invoke('db_stamp_draft_origin', { conversationId, draftText: text, ts: clock.now() });
    drafts.set(conversationId, text);
    return { kind: 'drafted', text };
  };
}

export type ReplyDrafter = ReturnType<typeof createReplyDrafter>;
