// The passive watch of the linked web chat apps: one loop per app reads the
// app's chat list through the core, mirrors it into the conversation store,
// fills a few conversations that have no messages yet, recycles the browser
// page now and then, and writes one action-log row per pass. Failures back
// off; a signed-out app is marked offline.

import type { Invoke } from '../bridge';
import type { Admit } from '../queue/queue';
import { cardHash, type Proposal } from '../queue/record';
import { realClock, type Clock } from '../queue/clock';
import { initials } from './initials';
import type { ReplyDrafter } from './replyDraft';
import { loadForgotten, NOTHING_FORGOTTEN, type Forgotten } from './forgotten';

export const WEB_CHAT_APPS_KEY = 'web_chat_apps';
export const WEB_CHAT_TICK_MS = 45_000;
export const WEB_CHAT_WEDGED_MS = 270_000;
export const WEB_CHAT_RECYCLE_EVERY = 80;
export const WEB_CHAT_READS_PER_PASS = 3;
export const WEB_CHAT_READ_GAP_MS = 2_500;
export const WEB_CHAT_READ_LIMIT_MS = 30_000;
export const WEB_CHAT_FILL_AGE_MS = 5_184_000_000;
export const WEB_CHAT_MAX_APPS = 8;
export const WEB_CHAT_BACKOFF_MS = [60_000, 120_000, 300_000, 900_000] as const;

export interface WebChatApp {
  app: string;
  enabled: boolean;
}

export interface DataChat {
  jid: string;
  name: string;
  t: number;
  unread: number;
  preview: string;
  avatar: string;
  is_self: boolean;
}

interface ReadMessage {
  dir: string;
  sender: string;
  text: string;
  thumb: string;
  id: string;
  ts: number;
}

const APP_ID = /^[a-z0-9][a-z0-9._-]*$/;

/** The app list from the setting's JSON text; rows that break the rules are dropped and named in `dropped`. */
export function readWebChatApps(valueJson: string | null): { apps: WebChatApp[]; dropped: string[] } {
  const apps: WebChatApp[] = [];
  const dropped: string[] = [];
  let v: unknown;
  try {
    v = valueJson === null ? [] : JSON.parse(valueJson);
  } catch {
    return { apps, dropped: ['web-chat app list is not JSON'] };
  }
  if (!Array.isArray(v)) return { apps, dropped };
  for (const row of v) {
    const r = (row ?? {}) as { app?: unknown; enabled?: unknown };
    const id = typeof r.app === 'string' ? r.app.trim().toLowerCase() : '';
    if (!APP_ID.test(id)) {
      dropped.push(`web-chat app id must match [a-z0-9][a-z0-9._-]*: ${JSON.stringify(r.app ?? null)}`);
    } else if (typeof r.enabled !== 'boolean') {
      dropped.push(`web-chat app ${id}: enabled must be true or false`);
    } else if (apps.length >= WEB_CHAT_MAX_APPS) {
      dropped.push(`web-chat app cap reached (${WEB_CHAT_MAX_APPS})`);
    } else if (!apps.some((a) => a.app === id)) {
      apps.push({ app: id, enabled: r.enabled });
    }
  }
  return { apps, dropped };
}

const LABELS: Record<string, string> = { whatsapp: 'WhatsApp', telegram: 'Telegram', messenger: 'Messenger', instagram: 'Instagram' };

/** The list with the app enabled (added at the end when missing), or the refusal text. */
export function withAppLinked(list: readonly WebChatApp[], app: string): WebChatApp[] | string {
  const id = app.trim().toLowerCase();
  if (!APP_ID.test(id)) return `web-chat app id must match [a-z0-9][a-z0-9._-]*: ${JSON.stringify(app)}`;
  if (list.some((a) => a.app === id)) return list.map((a) => (a.app === id ? { app: id, enabled: true } : a));
  if (list.length >= WEB_CHAT_MAX_APPS) return `web-chat app cap reached (${WEB_CHAT_MAX_APPS})`;
  return [...list, { app: id, enabled: true }];
}

/** What `web_link_state` answers: the app's sign-in state and, while signed out, its login code as an image data URL. */
export interface WebLinkState {
  app: string;
  state: 'linked' | 'not-linked' | 'unknown';
  code: string;
}

export function appLabel(app: string): string {
  return LABELS[app] ?? app.charAt(0).toUpperCase() + app.slice(1);
}

/**
 * Who a one-to-one chat is with, as the app itself vouches for it: the phone
 * number behind a WhatsApp chat, else the app's own id for the person. The
 * chat's shown name is no identity: for a number the shop has not saved it is
 * whatever the sender chose to be called, a customer's name or number included.
 */
export function chatIdentity(app: string, chatId: string): { kind: 'phone' | 'handle'; value: string } | null {
  const id = chatId.trim().toLowerCase();
  if (id === '') return null;
  const number = /^(\d{7,15})@(?:c\.us|s\.whatsapp\.net)$/.exec(id);
  return number ? { kind: 'phone', value: `+${number[1]}` } : { kind: 'handle', value: `${app.trim().toLowerCase()}:${id}` };
}

/** The conversation of one contact on a labelled channel (a web chat app, Email). */
export function labelConversationId(label: string, contact: string): string {
  return `conv-${cardHash(`${label.toLowerCase()}::${contact.toLowerCase()}`)}`;
}

/** The conversation of a chat known only by its shown name (an app that vouches for no id). */
export function conversationId(app: string, contact: string): string {
  return labelConversationId(appLabel(app), contact);
}

/**
 * The conversation of a chat the app vouches for by its own id. The name a
 * chat shows is whatever its holder chose, so it is only the label: a chat
 * renamed stays its conversation, and another chat showing the old name is
 * another conversation.
 */
export function chatConversationId(app: string, chatId: string): string {
  return `conv-${cardHash(`${appLabel(app).toLowerCase()}#${chatId}`)}`;
}

/** The watcher id of the conversations mirrored from an app. */
export const webWatcherId = (app: string) => `web-${appLabel(app).toLowerCase()}`;

/** A stored conversation as the mirror needs it. */
export interface StoredChatRow {
  id: string;
  watcher_id: string | null;
  contact_label: string;
  last_msg_ms: number;
  chat_id: string | null;
}

/** One listed chat and the conversation it is mirrored into. */
export interface MappedChat {
  chat: DataChat;
  conversationId: string;
  /** Two chats without an id of their own show one name: whose it is cannot be told. */
  shared: boolean;
}

/**
 * Which conversation each listed chat is. A chat with the app's own id is the
 * conversation already tied to that id (one kept from before, when
 * conversations were named after chats), else its own new one; a conversation
 * tied to a chat is never written by another chat, whatever it is called.
 * Only a chat without an id goes by its name, and two such chats of one name
 * share a conversation nobody can address. Chats of a forgotten customer are
 * left out until they write after the forget.
 */
export function mapChats(app: string, chats: readonly DataChat[], stored: readonly StoredChatRow[], forgotten: Forgotten = NOTHING_FORGOTTEN): MappedChat[] {
  const watcher = webWatcherId(app);
  const mine = stored.filter((r) => r.watcher_id === watcher && r.chat_id);
  const tiedIds = new Set(mine.map((r) => r.id));
  const tied = new Map<string, string>();
  for (const r of mine) if (r.id === chatConversationId(app, r.chat_id!)) tied.set(r.chat_id!, r.id);
  // A chat seen under two names before keeps writing to the one it used last.
  for (const r of [...mine].sort((a, b) => b.last_msg_ms - a.last_msg_ms)) if (!tied.has(r.chat_id!)) tied.set(r.chat_id!, r.id);
  const out: MappedChat[] = [];
  const byName = new Map<string, number>();
  for (const c of chats) {
    let id: string;
    if (c.jid !== '') {
      id = tied.get(c.jid) ?? chatConversationId(app, c.jid);
      // Another chat's conversation under the same id (a hash collision) is left alone.
      if (!tied.has(c.jid) && tiedIds.has(id)) continue;
    } else {
      id = conversationId(app, c.name);
      if (tiedIds.has(id)) continue;
      byName.set(id, (byName.get(id) ?? 0) + 1);
    }
    const since = forgotten.since(id, c.jid || null);
    if (since !== null && c.t * 1000 <= since) continue;
    out.push({ chat: c, conversationId: id, shared: false });
  }
  for (const m of out) m.shared = m.chat.jid === '' && (byName.get(m.conversationId) ?? 0) > 1;
  return out;
}

/** A read or reply that is not addressed: the chat's id is unknown or shared by two chats. */
export class ChatTargetError extends Error {
  constructor(
    readonly reason: 'ambiguous' | 'unknown',
    readonly app: string,
    readonly contact: string,
  ) {
    super(
      reason === 'ambiguous'
        ? `web-chat refused: two ${app} chats share the conversation of "${contact}"; nothing is read or typed until one is renamed`
        : `web-chat refused: the ${app} chat list has not shown "${contact}" yet, so its own id is unknown; nothing is read or typed`,
    );
  }
}

/** The texts of a reply card ({name} and {app} filled in). */
export interface ReplyCardTexts {
  title: string;
  subtitle: string;
}

export const REPLY_CARD_TEXTS: ReplyCardTexts = {
  title: 'Type a reply to {name} into {app}',
  subtitle: 'Approving types the draft into the chat without sending it. Sending is a card of its own.',
};

/** A reply to a mirrored web chat: approving it types the text into exactly that chat's composer. */
export interface ReplyTarget {
  app: string;
  contact: string;
  chatId: string;
  conversationId: string;
}

/** The chat a conversation reads from and replies to, and the name it shows now. */
export interface ChatAddress {
  chatId: string;
  conversationId: string;
  contact: string;
}

export function replyCard(to: ReplyTarget, text: string, texts: ReplyCardTexts = REPLY_CARD_TEXTS): Proposal {
  const fill = (s: string) => s.replaceAll('{name}', to.contact).replaceAll('{app}', appLabel(to.app));
  return {
    kind: 'reply',
    title: fill(texts.title),
    subtitle: fill(texts.subtitle),
    body: [text],
    draft: text,
    source: { kind: 'conv', ref: to.conversationId },
    hash: `chat-reply:${to.conversationId}:${cardHash(text)}`,
    handler: 'compose-draft',
    handlerPayload: { app: to.app, contact: to.contact, text, conversationId: to.conversationId, chatId: to.chatId },
    contact: to.contact,
  };
}

/** What the operator's read of one chat came to. */
export interface DiveResult {
  /** Messages read and saved. */
  read: number;
  /** The draft the local model wrote, when it wrote one; it waits on a reply card. */
  drafted: string | null;
  /** The reply card's id when one was admitted. */
  cardId: string | null;
  /** Why no draft was written, when drafting failed (the messages are saved all the same). */
  draftError: string | null;
}

export function backoffMs(failures: number): number {
  if (failures < 2) return 0;
  return WEB_CHAT_BACKOFF_MS[Math.min(failures - 2, WEB_CHAT_BACKOFF_MS.length - 1)];
}

interface AppState {
  signatures: Map<string, string> | null;
  passesSinceRecycle: number;
  offlineStreak: number;
  episode: number;
  listedOnce: boolean;
  failKind: string | null;
  failCount: number;
  backoffUntil: number;
  inFlightSince: number | null;
  generation: number;
  offline: boolean;
  /** Conversations of the last list read that two chats without an id of their own share. */
  shared: Set<string>;
}

/** The visible texts of the reception card ({app} and {n} filled in). */
export interface OfflineCardTexts {
  badge: string;
  time: string;
  title: string;
  subtitle: string;
  body: string;
  approve: string;
  reject: string;
  snooze: string;
}

export const OFFLINE_CARD_TEXTS: OfflineCardTexts = {
  badge: 'Reception',
  time: 'just now',
  title: '{app} reception is offline',
  subtitle: 'Session dropped. Reconnect to resume the passive mirror',
  body: 'The owned browser lost its {app} session ({n} consecutive checks failed). Reconnect (re-scan the QR if asked) to resume monitoring.',
  approve: 'Reconnect',
  reject: 'Dismiss',
  snooze: 'Later',
};

/** Consecutive failed checks that mark an app offline and raise its card. */
export const WEB_CHAT_OFFLINE_AFTER = 2;

export interface WebChatDeps {
  invoke: Invoke;
  isPaused: () => boolean;
  report: (source: string, err: unknown) => void;
  clock?: Clock;
  /** Called when an app's offline mark changes. */
  onOffline?: (app: string, offline: boolean) => void;
  /** The admission door for the reception card; without it no card is raised. */
  admit?: Admit;
  /** The card's texts in the operator's language, read when a card is raised. */
  texts?: () => OfflineCardTexts;
  /** Drafts the reply to a chat the operator read; without it a read drafts nothing. */
  draftReply?: ReplyDrafter;
  /** The reply card's texts in the operator's language. */
  replyTexts?: () => ReplyCardTexts;
  /** A one-to-one chat was listed (once per chat in a run): its contact is met. `chatId` is the app's own id of the chat. */
  onChatSeen?: (chat: { app: string; contact: string; conversationId: string; chatId: string }) => void;
  /** A one-to-one chat's messages were read and saved, oldest first. */
  onChatRead?: (chat: { app: string; contact: string; conversationId: string; chatId: string; messages: { direction: string; text: string; ts: number }[] }) => void;
}

function errorText(err: unknown): string {
  return typeof err === 'string' ? err : err instanceof Error ? err.message : JSON.stringify(err);
}

export function createWebChatWatch(deps: WebChatDeps) {
  const { invoke, isPaused, report } = deps;
  const clock = deps.clock ?? realClock;
  const states = new Map<string, AppState>();
  /** Chats whose contact was met in this run. */
  const seenChats = new Set<string>();
  const timers = new Map<string, unknown>();
  let apps: WebChatApp[] = [];
  const appsListeners = new Set<() => void>();

  /** The stored conversations the app's chats map to. */
  const storedRows = (): Promise<StoredChatRow[]> => invoke<StoredChatRow[]>('db_list_conversations');
  const forgottenNow = (): Promise<Forgotten> => loadForgotten(invoke);

  /** The chat a conversation reads from and replies to: the one it is tied to, or why none. */
  async function target(app: string, conversation: string): Promise<ChatAddress> {
    const row = (await storedRows()).find((r) => r.id === conversation && r.watcher_id === webWatcherId(app));
    if (!row || !row.chat_id) {
      throw new ChatTargetError(state(app).shared.has(conversation) ? 'ambiguous' : 'unknown', app, row?.contact_label ?? '');
    }
    return { chatId: row.chat_id, conversationId: row.id, contact: row.contact_label };
  }

  /**
   * The chat an automation names by its shown name: exactly one conversation
   * of the app shows it (letter case aside), or none is chosen.
   */
  async function targetByName(app: string, contact: string): Promise<ChatAddress> {
    const key = contact.trim().toLowerCase();
    const named = (await storedRows()).filter((r) => r.watcher_id === webWatcherId(app) && r.contact_label.trim().toLowerCase() === key);
    if (named.length > 1 || named.some((r) => state(app).shared.has(r.id))) throw new ChatTargetError('ambiguous', app, contact);
    if (named.length === 0 || !named[0].chat_id) throw new ChatTargetError('unknown', app, contact);
    return { chatId: named[0].chat_id, conversationId: named[0].id, contact: named[0].contact_label };
  }

  const state = (app: string): AppState => {
    let s = states.get(app);
    if (!s) {
      s = { signatures: null, passesSinceRecycle: 0, offlineStreak: 0, episode: 0, listedOnce: false, failKind: null,
            failCount: 0, backoffUntil: 0, inFlightSince: null, generation: 0, offline: false, shared: new Set() };
      states.set(app, s);
    }
    return s;
  };

  const fail = (s: AppState, kind: string) => {
    s.failCount = s.failKind === kind ? s.failCount + 1 : 1;
    s.failKind = kind;
    const wait = backoffMs(s.failCount);
    s.backoffUntil = wait ? clock.now() + wait : 0;
  };

  const row = (app: string, classification: string, text: string, tookMs: number | null, cardId: string | null = null) =>
    invoke('db_log_action', {
      entry: { watcher_id: `webchat:${app}`, classification, action_text: text, took_ms: tookMs, card_id: cardId, ts: clock.now() },
    }).catch((err) => report('webchat', err));

  const setOffline = (app: string, s: AppState, offline: boolean) => {
    if (s.offline !== offline) {
      s.offline = offline;
      deps.onOffline?.(app, offline);
    }
  };

  async function offlineHandling(app: string, s: AppState, reason: string, detail: string, started: number) {
    if (s.offlineStreak === 0) s.episode += 1;
    s.offlineStreak += 1;
    fail(s, reason);
    if (s.offlineStreak >= WEB_CHAT_OFFLINE_AFTER) {
      setOffline(app, s, true);
      const cardId = offlineCard(app, s.episode);
      if (cardId) {
        await row(app, 'carded', `offline streak ${s.offlineStreak} · reception card admitted`, clock.now() - started, cardId);
        return;
      }
    }
    await row(app, 'offline', detail, clock.now() - started);
  }

  // One card per offline episode: the observation's value names the episode,
  // so the door refuses a second card until the app has been back online.
  function offlineCard(app: string, episode: number): string | null {
    if (!deps.admit) return null;
    const x = deps.texts?.() ?? OFFLINE_CARD_TEXTS;
    const name = appLabel(app);
    const fill = (s: string) => s.replaceAll('{app}', name).replaceAll('{n}', String(WEB_CHAT_OFFLINE_AFTER));
    const r = deps.admit(
      {
        kind: 'decision',
        badge: x.badge,
        badgeTone: 'message',
        time: x.time,
        title: fill(x.title),
        subtitle: x.subtitle,
        body: [fill(x.body)],
        labels: { approve: x.approve, reject: x.reject, snooze: x.snooze },
        source: { kind: 'watcher', ref: `webchat:${app}` },
        hash: `web-health-offline-${app}`,
      },
      { key: `webhealth:${app}`, value: `offline:${episode}`, source: 'db', ageMs: 0 },
    );
    return r.admitted ? r.id : null;
  }

  async function fill(app: string, mapped: MappedChat[], s: AppState, gen: number, forgotten: Forgotten): Promise<number> {
    const populated = new Set(await invoke<string[]>('db_list_populated_conversation_ids'));
    const now = clock.now();
    // A conversation that two chats share is never filled: their messages would mix.
    const due = mapped
      .filter(({ chat: c }) => c.unread === 0 && now - c.t * 1000 <= WEB_CHAT_FILL_AGE_MS)
      .filter((m) => !populated.has(m.conversationId) && !m.shared)
      .slice(0, WEB_CHAT_READS_PER_PASS);
    let read = 0;
    for (const { chat: c, conversationId: conv } of due) {
      const n = await readInto(app, conv, c.name, c.jid, forgotten.since(conv, c.jid || null));
      if (s.generation !== gen) return read;
      if (n > 0) read += 1;
      await sleep(WEB_CHAT_READ_GAP_MS);
    }
    return read;
  }

  /**
   * Reads one chat into its conversation; the number saved (0 when the app
   * cannot read it or is signed out). After a forget only what the chat
   * wrote since is saved.
   */
  async function readInto(app: string, conv: string, contact: string, chatId: string, forgottenAt: number | null): Promise<number> {
    const group = chatId.endsWith('@g.us');
    const answer = await withLimit(
      invoke<{ logged_in: boolean; dive_supported: boolean; messages: ReadMessage[] }>('web_read_chat', { app, contact, chatId }),
      WEB_CHAT_READ_LIMIT_MS,
    );
    if (!answer.dive_supported || !answer.logged_in) return 0;
    const fresh = forgottenAt === null ? answer.messages : answer.messages.filter((m) => m.ts > forgottenAt);
    if (fresh.length === 0) return 0;
    const saved = fresh.map((m) => ({
        id: `msg-${conv}-${cardHash(m.id || `${m.dir}|${m.ts}|${m.text}`)}`,
        conversation_id: conv,
        direction: m.dir === 'me' ? 'out' : 'in',
        text: m.sender && m.dir !== 'me' && group ? `${m.sender}: ${m.text}` : m.text,
        sender_label: m.dir === 'me' ? null : m.sender || null,
        source_capture_id: null,
        ts: m.ts,
        media_thumb: m.thumb || null,
      }));
    await invoke('db_save_messages', { messages: saved });
    if (!group) {
      const messages = [...saved].sort((a, b) => a.ts - b.ts).map((m) => ({ direction: m.direction, text: m.text, ts: m.ts }));
      deps.onChatRead?.({ app, contact, conversationId: conv, chatId, messages });
    }
    return saved.length;
  }

  const withLimit = <T,>(p: Promise<T>, ms: number): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      const timer = clock.setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms);
      p.then(
        (v) => {
          clock.clearTimeout(timer);
          resolve(v);
        },
        (e) => {
          clock.clearTimeout(timer);
          reject(e);
        },
      );
    });
  const sleep = (ms: number) => new Promise<void>((r) => clock.setTimeout(r, ms));

  /** One pass for the app; resolves when its row is written. */
  async function pass(app: string): Promise<void> {
    const s = state(app);
    const gen = ++s.generation;
    const started = clock.now();
    s.inFlightSince = started;
    try {
      const mem = await invoke<{ over_cap?: boolean; used_pct?: number; cap_pct?: number } | null>('mem_status').catch(() => null);
      if (mem?.over_cap) {
        await row(app, 'throttled', `memory ${mem.used_pct}% ≥ cap ${mem.cap_pct}%. Indeterminate, streak untouched`, clock.now() - started);
        return;
      }
      s.passesSinceRecycle += 1;
      if (s.passesSinceRecycle >= WEB_CHAT_RECYCLE_EVERY) {
        try {
          if (await invoke<boolean>('web_recycle', { app })) s.passesSinceRecycle = 0;
        } catch (err) {
          report('webchat', err);
        }
      }
      let chats: DataChat[];
      try {
        chats = await invoke<DataChat[]>('web_data_chats', { app });
      } catch (err) {
        if (s.generation !== gen) return;
        s.listedOnce = true;
        const text = errorText(err);
        if (text.includes('no data-layer list reader') || text.includes('unknown web app')) {
          fail(s, 'unsupported');
          await row(app, 'skipped-unsupported', text, clock.now() - started);
        } else if (text.includes('is too large to read')) {
          // The app is signed in; its list is more than the core takes. Not a reception problem.
          fail(s, 'error');
          await row(app, 'error', text, clock.now() - started);
        } else {
          await offlineHandling(app, s, 'read-failed', `chat list read failed: ${text}`, started);
        }
        return;
      }
      if (s.generation !== gen) return;
      s.listedOnce = true;
      if (chats.length === 0) {
        await offlineHandling(app, s, 'not-logged-in', 'empty chat list, not signed in', started);
        return;
      }
      s.offlineStreak = 0;
      s.failCount = 0;
      s.failKind = null;
      s.backoffUntil = 0;
      setOffline(app, s, false);

      const baseline = s.signatures === null;
      const before = s.signatures ?? new Map<string, string>();
      const next = new Map<string, string>();
      let changed = 0;
      for (const c of chats) {
        const sig = `${c.t}:${c.unread}`;
        if (!baseline && before.get(c.jid) !== sig) changed += 1;
        next.set(c.jid, sig);
      }
      s.signatures = next;

      let mapped: MappedChat[] = [];
      let forgotten = NOTHING_FORGOTTEN;
      try {
        forgotten = await forgottenNow();
        mapped = mapChats(app, chats, await storedRows(), forgotten);
      } catch (err) {
        report('webchat', err);
      }
      if (s.generation !== gen) return;
      s.shared = new Set(mapped.filter((m) => m.shared).map((m) => m.conversationId));
      const rows = new Map<string, Record<string, unknown>>();
      for (const { chat: c, conversationId: id } of mapped) {
        const prev = rows.get(id);
        if (prev && (prev.last_msg_ms as number) >= c.t * 1000) continue;
        rows.set(id, {
          id,
          // The chat the conversation is tied to; a row without one goes by the name.
          ...(c.jid !== '' ? { chat_id: c.jid } : {}),
          watcher_id: webWatcherId(app),
          source_label: appLabel(app),
          contact_label: c.name,
          avatar_text: initials(c.name),
          preview: c.preview,
          avatar: c.avatar,
          unread_count: c.unread,
          last_msg_ms: c.t * 1000,
          created_ms: c.t * 1000,
        });
      }
      try {
        await invoke('db_upsert_conversations_meta', { rows: [...rows.values()] });
        for (const { chat: c, conversationId: id, shared } of mapped) {
          // Groups and the operator's own chat are no one customer; nor is a conversation two chats
          // share (a sender may call themself what a customer is called): it cannot be told whose it is.
          // A chat met once in this run is met again after its customer was forgotten, once it writes again.
          const key = `${id}@${forgotten.since(id, c.jid || null) ?? ''}`;
          if (c.jid.endsWith('@g.us') || c.is_self || seenChats.has(key) || shared) continue;
          seenChats.add(key);
          deps.onChatSeen?.({ app, contact: c.name, conversationId: id, chatId: c.jid });
        }
      } catch (err) {
        report('webchat', err);
      }
      let dived = 0;
      try {
        dived = await fill(app, mapped, s, gen, forgotten);
      } catch (err) {
        report('webchat', err);
      }
      if (s.generation !== gen) return;
      const outcome = dived > 0 ? 'dived' : baseline || changed > 0 ? 'mirrored' : 'unchanged';
      let detail = `checked=${chats.length} changed=${changed} dived=${dived}`;
      if (dived > 0) detail += ` (populate ${dived})`;
      if (baseline) detail += ' baseline';
      await row(app, outcome, detail, clock.now() - started);
    } catch (err) {
      if (s.generation !== gen) return;
      fail(s, 'error');
      await row(app, 'error', errorText(err), clock.now() - started);
    } finally {
      if (s.generation === gen) s.inFlightSince = null;
    }
  }

  /** One tick of the app's loop. */
  async function tick(app: string): Promise<void> {
    if (isPaused()) return;
    const entry = apps.find((a) => a.app === app);
    if (!entry || !entry.enabled) {
      await row(app, 'skipped-disabled', 'stray wake on a disabled app. Refused', null);
      return;
    }
    const s = state(app);
    if (clock.now() < s.backoffUntil) return;
    if (s.inFlightSince !== null) {
      if (clock.now() - s.inFlightSince <= WEB_CHAT_WEDGED_MS || !s.listedOnce) return;
      s.generation += 1; // the pass in flight is abandoned; its late results are dropped
      s.inFlightSince = null;
      fail(s, 'error');
      await row(app, 'error', `tick wedged >${WEB_CHAT_WEDGED_MS}ms. Pass abandoned`, null);
      return;
    }
    await pass(app);
  }

  function schedule(app: string) {
    const timer = clock.setTimeout(() => {
      void tick(app);
      if (timers.has(app)) schedule(app);
    }, WEB_CHAT_TICK_MS);
    timers.set(app, timer);
  }

  // Changes of the app list run one after another, each on the stored list.
  let listChange: Promise<unknown> = Promise.resolve();
  async function link(app: string): Promise<void> {
    const run = listChange.then(async () => {
      const stored = readWebChatApps(await invoke<string | null>('db_get_setting', { key: WEB_CHAT_APPS_KEY }));
      const next = withAppLinked(stored.apps, app);
      if (typeof next === 'string') throw new Error(next);
      await invoke('db_set_setting', { key: WEB_CHAT_APPS_KEY, valueJson: JSON.stringify(next) });
      watch.clearBackoff(app.trim().toLowerCase());
      watch.start(next);
    });
    listChange = run.catch(() => {});
    await run;
  }

  const watch = {
    tick,
    pass,
    /** The apps of the running loops. */
    apps: (): readonly WebChatApp[] => apps,
    /** Calls fn whenever the loops restart on a new app list; answers the unsubscribe. */
    subscribeApps(fn: () => void): () => void {
      appsListeners.add(fn);
      return () => void appsListeners.delete(fn);
    },
    /** Enables the app in the stored list (adding it, refused at the cap) and reloads the loops. */
    link,
    /** Links the app, then opens it in its browser and waits for its sign-in; true once it is signed in. */
    async open(app: string): Promise<boolean> {
      await link(app);
      return invoke<boolean>('web_open', { app: app.trim().toLowerCase() });
    },
    linkState: (app: string) => invoke<WebLinkState>('web_link_state', { app }),
    /**
     * The operator reads one chat now and, when its newest message is theirs,
     * the local model drafts the reply onto a card. Refused for an app that is
     * not linked, and for a chat that cannot be told apart from another.
     */
    async dive(app: string, conversation: string): Promise<DiveResult> {
      const id = app.trim().toLowerCase();
      if (!apps.some((a) => a.app === id && a.enabled)) throw new Error(`web-chat app ${id} is not linked; link it first`);
      const to = await target(id, conversation);
      const contact = to.contact;
      watch.clearBackoff(id);
      const started = clock.now();
      const n = await readInto(id, to.conversationId, contact, to.chatId, (await forgottenNow()).since(to.conversationId, to.chatId));
      if (n > 0) await row(id, 'dived', `operator dive +${n} message(s)`, clock.now() - started);
      const out: DiveResult = { read: n, drafted: null, cardId: null, draftError: null };
      if (n === 0 || !deps.draftReply) return out;
      // The operator's own unsent words are kept; the model writes only into an empty draft.
      let d: Awaited<ReturnType<ReplyDrafter>>;
      try {
        d = await deps.draftReply(to.conversationId, contact, { keepOwn: true });
      } catch (err) {
        out.draftError = errorText(err);
        return out;
      }
      if (d.kind !== 'drafted') return out;
      out.drafted = d.text;
      const r = deps.admit?.(replyCard({ app: id, ...to }, d.text, deps.replyTexts?.()));
      if (r?.admitted) out.cardId = r.id;
      return out;
    },
    /** The chat a conversation's reply goes to; throws ChatTargetError when it has none it is tied to. */
    target: (app: string, conversation: string) => target(app.trim().toLowerCase(), conversation),
    /** The chat an automation names by its shown name; throws ChatTargetError unless exactly one shows it. */
    targetByName: (app: string, contact: string) => targetByName(app.trim().toLowerCase(), contact),
    /** Ends the app's wait for its sign-in; false when none waits. */
    cancelOpen: (app: string) => invoke<boolean>('web_open_cancel', { app: app.trim().toLowerCase() }),
    /** Runs the loops of the enabled apps of the list (replacing earlier loops). */
    start(list: WebChatApp[]) {
      watch.stop();
      apps = list;
      for (const a of list) if (a.enabled) schedule(a.app);
      appsListeners.forEach((fn) => fn());
    },
    stop() {
      for (const t of timers.values()) clock.clearTimeout(t);
      timers.clear();
    },
    /** The operator linked, opened or read the app: its back-off ends. */
    clearBackoff(app: string) {
      const s = state(app);
      s.backoffUntil = 0;
      s.failCount = 0;
      s.failKind = null;
    },
    backoffUntil: (app: string) => state(app).backoffUntil,
    isOffline: (app: string) => state(app).offline,
  };
  return watch;
}
