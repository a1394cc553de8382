import { describe, expect, it } from 'vitest';
import { unreadChats, type ConversationRow } from './chatsBadge';

const conv = (id: string, unread: number, watcher: string | null): ConversationRow => ({
  id, watcher_id: watcher, source_label: 'x', contact_label: id, avatar_text: null, preview: null,
  unread_count: unread, status: 'open', last_msg_ms: 0, created_ms: 0, avatar_thumb: null,
});

describe('Chats badge', () => {
  it('counts conversations with unread messages, not messages, and leaves the mailbox out', () => {
    expect(
      unreadChats([
        conv('a', 5, 'webchat:whatsapp'),
        conv('b', 1, 'webchat:telegram'),
        conv('c', 0, 'webchat:whatsapp'),
        conv('d', 3, 'mail-inbox'),
        conv('e', 2, null),
      ]),
    ).toBe(3);
  });
});
