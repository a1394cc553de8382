// The chat mirror of the screen loops: a window whose text boxes carry the
// times of several messages is read as a chat by the local model, and its
// messages are kept in the conversation store under the loop's watcher.

import type { Invoke } from '../bridge';
import { cardHash } from '../queue/record';
import type { ConversationRow } from './chatsBadge';
import type { ReportError } from './errorReports';
import { runLocalTask } from './usage';
import { realClock, type Clock } from '../queue/clock';
import type { ReplyDrafter } from './replyDraft';
import type { ChatMirror, MirrorResult } from './screenLoops';
import { layoutBoxes, type OcrBox } from './screenSeen';

/** A chat shows a time beside its messages; fewer than this many times is no chat. */
export const CHAT_MIN_TIMES = 3;
const TIME = /(?:^|\s)\d{1,2}[:.]\d{2}(?:\s?[ap]\.?m\.?)?(?:\s|$)/i;

export function looksLikeChat(boxes: readonly OcrBox[]): boolean {
  return boxes.filter((b) => TIME.test(b.text)).length >= CHAT_MIN_TIMES;
}

interface Extracted {
  is_conversation: boolean;
  contact?: unknown;
  messages?: unknown;
}

/** The model's answer, or null when it is no conversation or not the promised JSON. */
function parseExtracted(raw: string): { contact: string; messages: { from: 'them' | 'me'; text: string }[] } | null {
  let v: Extracted;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!v || v.is_conversation !== true || !Array.isArray(v.messages)) return null;
  const messages = v.messages
    .filter((m): m is { from: 'them' | 'me'; text: string } => !!m && (m.from === 'them' || m.from === 'me') && typeof m.text === 'string' && m.text.trim() !== '')
    .map((m) => ({ from: m.from, text: m.text.trim() }));
  return { contact: typeof v.contact === 'string' ? v.contact.trim() : '', messages };
}

/**
 * A contact is pinned down when the model named one and the screen shows that
 * name, in the window title or in the text; a name the model made up would
 * file messages under a stranger.
 */
export function stableContact(contact: string, title: string, text: string): boolean {
  const c = contact.toLowerCase();
  if (c === '' || c === 'unknown' || c === 'you') return false;
  return title.toLowerCase().includes(c) || text.toLowerCase().includes(c);
}

export interface ChatMirrorDeps {
  invoke: Invoke;
  ensureModel: () => Promise<void>;
  /** Writes reply drafts for screens that draft on their own. */
  draft?: ReplyDrafter;
  report?: (err: unknown) => void;
  /** Files a usage row that could not be written. */
  reportUsage?: ReportError;
  clock?: Clock;
}

export function createScreenChatMirror({ invoke, ensureModel, draft, report, reportUsage, clock = realClock }: ChatMirrorDeps): ChatMirror {
  return async (boxes, ctx): Promise<MirrorResult> => {
    if (!looksLikeChat(boxes)) return { kind: 'none' };
    const text = layoutBoxes(boxes);
    await ensureModel();
    const answer = await runLocalTask(invoke, reportUsage, 'extract_conversation', text, { clock });
    const chat = parseExtracted(String(answer?.raw ?? ''));
    if (!chat) return { kind: 'none' };
    if (!stableContact(chat.contact, ctx.title, text)) return { kind: 'unstable', detail: chat.contact || 'no contact' };

    const conversationId = `${ctx.watcherId}:${cardHash(chat.contact.toLowerCase())}`;
    const msgId = (m: { from: string; text: string }) => `msg-${conversationId}-${cardHash(`${m.from}:${m.text}`)}`;
    let newIn = 0;
    let rows: { direction: string }[] = [];
    try {
      const known = new Set((await invoke<{ id: string }[]>('db_list_messages', { conversationId })).map((m) => m.id));
      const now = clock.now();
      const fresh = chat.messages.filter((m) => !known.has(msgId(m)));
      const seen = new Set<string>();
      rows = fresh
        .filter((m) => !seen.has(msgId(m)) && seen.add(msgId(m)))
        .map((m, i) => ({
          id: msgId(m),
          conversation_id: conversationId,
          direction: m.from === 'me' ? 'out' : 'in',
          text: m.text,
          sender_label: m.from === 'me' ? null : chat.contact,
          source_capture_id: null,
          ts: now + i,
          media_thumb: null,
        }));
      const list = await invoke<ConversationRow[]>('db_list_conversations');
      const old = list.find((c) => c.id === conversationId);
      const last = chat.messages[chat.messages.length - 1];
      newIn = rows.filter((r) => r.direction === 'in').length;
      const row: ConversationRow = {
        id: conversationId,
        watcher_id: ctx.watcherId,
        source_label: ctx.appName,
        contact_label: chat.contact,
        avatar_text: old?.avatar_text ?? null,
        preview: last ? last.text : (old?.preview ?? null),
        unread_count: (old?.unread_count ?? 0) + newIn,
        status: old?.status ?? 'open',
        last_msg_ms: rows.length > 0 ? now : (old?.last_msg_ms ?? now),
        created_ms: old?.created_ms ?? now,
        avatar_thumb: old?.avatar_thumb ?? null,
      };
      await invoke('db_save_conversation', { conversation: row });
      if (rows.length > 0) await invoke('db_save_messages', { messages: rows });
    } catch {
      return { kind: 'failed' };
    }
    // A screen that drafts on its own answers what just came in; the chat is saved whatever the draft does.
    if (ctx.draftMode === 'auto' && newIn > 0 && draft) {
      try {
        await draft(conversationId, chat.contact, { keepOwn: true });
      } catch (err) {
        report?.(err);
      }
    }
    return { kind: 'saved', count: rows.length };
  };
}
