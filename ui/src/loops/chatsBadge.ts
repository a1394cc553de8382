// The Chats badge: conversations with unread messages, read every 5 seconds
// and whenever the page becomes visible. The mailbox's own conversations are
// left out: they belong to Email.

import type { Invoke } from '../bridge';

export const CHATS_POLL_MS = 5_000;
export const MAILBOX_WATCHER = 'mail-inbox';

export interface ConversationRow {
  id: string;
  watcher_id: string | null;
  source_label: string;
  contact_label: string;
  avatar_text: string | null;
  preview: string | null;
  unread_count: number;
  status: string;
  last_msg_ms: number;
  created_ms: number;
  avatar_thumb: string | null;
  /** The customer the conversation is filed under, as listed; rows written here leave it out, since only linking sets it. */
  customer_id?: string | null;
  /** The chat app's own id of the chat the conversation is tied to; none for mail and screens. */
  chat_id?: string | null;
}

export function unreadChats(rows: readonly ConversationRow[]): number {
  return rows.filter((r) => r.unread_count > 0 && r.watcher_id !== MAILBOX_WATCHER).length;
}

export async function readUnreadChats(invoke: Invoke): Promise<number> {
  return unreadChats(await invoke<ConversationRow[]>('db_list_conversations'));
}
