// The chats and addresses of forgotten customers. Forgetting deletes the
// conversation, but the app still lists the chat and the mailbox still holds
// the mail: they are met again only once they write after the forget, and
// then only what they wrote since, as someone new.

import type { Invoke } from '../bridge';

export interface ForgottenRow {
  id: string;
  chat_id: string | null;
  forgotten_ms: number;
}

export interface Forgotten {
  /**
   * When the conversation (or the chat behind it) was forgotten last, or null
   * when it never was. Only what is newer than that is theirs to meet.
   */
  since(conversationId: string, chatId?: string | null): number | null;
}

export function forgottenOf(rows: readonly ForgottenRow[]): Forgotten {
  const byId = new Map<string, number>();
  const byChat = new Map<string, number>();
  const keep = (m: Map<string, number>, k: string, ms: number) => m.set(k, Math.max(ms, m.get(k) ?? ms));
  for (const r of rows) {
    keep(byId, r.id, r.forgotten_ms);
    if (r.chat_id) keep(byChat, r.chat_id, r.forgotten_ms);
  }
  return {
    since(conversationId, chatId) {
      const a = byId.get(conversationId);
      const b = chatId ? byChat.get(chatId) : undefined;
      if (a === undefined && b === undefined) return null;
      return Math.max(a ?? -Infinity, b ?? -Infinity);
    },
  };
}

export const NOTHING_FORGOTTEN: Forgotten = { since: () => null };

export async function loadForgotten(invoke: Invoke): Promise<Forgotten> {
  return forgottenOf(await invoke<ForgottenRow[]>('db_list_forgotten_conversations'));
}
