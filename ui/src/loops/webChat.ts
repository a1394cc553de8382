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

export const WEB_CHAT_APPS_KEY = 'web_chat_apps';
/** The app's own chat ids of each mirrored conversation, by app: {app: {conversationId: [chat id, ...]}}. */
export const WEB_CHAT_IDS_KEY = 'web_chat_ids';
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

export function conversationId(app: string, contact: string): string {
  return labelConversationId(appLabel(app), contact);
}

/**
 * The app's own ids of the chats each conversation mirrors, in list order.
 * A conversation's id comes from the chat's name, so chats whose names
 * differ only in letter case share one; such a conversation has two ids.
 */
export type ChatIds = Record<string, string[]>;

export function chatIdsOf(app: string, chats: readonly DataChat[]): ChatIds {
  const out: ChatIds = {};
  for (const c of chats) {
    const id = conversationId(app, c.name);
    if (!out[id]) out[id] = [];
    if (!out[id].includes(c.jid)) out[id].push(c.jid);
  }
  return out;
}

/** Which chat a conversation's reply or read goes to: exactly one, or why none. */
export type ChatTarget = { chatId: string } | { refused: 'ambiguous' | 'unknown' };

export function chatTargetOf(ids: ChatIds | undefined, conversation: string): ChatTarget {
  const list = ids?.[conversation] ?? [];
  if (list.length === 0) return { refused: 'unknown' };
  if (list.length > 1) return { refused: 'ambiguous' };
  return { chatId: list[0] };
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
  /** Names of the group chats of the last list read. */
  groups: Set<string>;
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

  // The chat ids of the mirrored conversations, kept in the store so that a
  // reply after a restart is addressed before the next list read.
  let ids: Record<string, ChatIds> | null = null;
  let idsLoading: Promise<Record<string, ChatIds>> | null = null;
  const loadIds = (): Promise<Record<string, ChatIds>> => {
    if (ids) return Promise.resolve(ids);
    idsLoading ??= invoke<string | null>('db_get_setting', { key: WEB_CHAT_IDS_KEY })
      .then((text) => {
        let v: unknown = null;
        try {
          v = text === null ? null : JSON.parse(text);
        } catch {
          v = null;
        }
        const read: Record<string, ChatIds> = {};
        if (v && typeof v === 'object' && !Array.isArray(v)) {
          for (const [app, convs] of Object.entries(v as Record<string, unknown>)) {
            if (!convs || typeof convs !== 'object' || Array.isArray(convs)) continue;
            const m: ChatIds = {};
            for (const [conv, list] of Object.entries(convs as Record<string, unknown>)) {
              if (Array.isArray(list)) m[conv] = list.filter((x): x is string => typeof x === 'string' && x !== '');
            }
            read[app] = m;
          }
        }
        ids ??= read;
        return ids;
      })
      .finally(() => {
        idsLoading = null;
      });
    return idsLoading;
  };
  /** The list's ids replace those of the conversations it shows; others stay as last seen. */
  async function rememberIds(app: string, fresh: ChatIds): Promise<void> {
    const all = await loadIds();
    const before = all[app] ?? {};
    const next = { ...before, ...fresh };
    if (JSON.stringify(next) === JSON.stringify(before)) return;
    all[app] = next;
    await invoke('db_set_setting', { key: WEB_CHAT_IDS_KEY, valueJson: JSON.stringify(all) });
  }
  async function target(app: string, contact: string): Promise<{ chatId: string; conversationId: string }> {
    const conv = conversationId(app, contact);
    const t = chatTargetOf((await loadIds())[app], conv);
    if ('refused' in t) throw new ChatTargetError(t.refused, app, contact);
    return { chatId: t.chatId, conversationId: conv };
  }

  const state = (app: string): AppState => {
    let s = states.get(app);
    if (!s) {
      s = { signatures: null, passesSinceRecycle: 0, offlineStreak: 0, episode: 0, listedOnce: false, failKind: null,
            failCount: 0, backoffUntil: 0, inFlightSince: null, generation: 0, offline: false, groups: new Set() };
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

  async function fill(app: string, chats: DataChat[], s: AppState, gen: number, listed: ChatIds): Promise<number> {
    const populated = new Set(await invoke<string[]>('db_list_populated_conversation_ids'));
    const now = clock.now();
    // A conversation that two chats share is never filled: their messages would mix.
    const due = chats
      .filter((c) => c.unread === 0 && now - c.t * 1000 <= WEB_CHAT_FILL_AGE_MS)
      .filter((c) => !populated.has(conversationId(app, c.name)))
      .filter((c) => (listed[conversationId(app, c.name)] ?? []).length === 1)
      .slice(0, WEB_CHAT_READS_PER_PASS);
    let read = 0;
    for (const c of due) {
      const n = await readInto(app, c.name, c.jid.endsWith('@g.us'), c.jid);
      if (s.generation !== gen) return read;
      if (n > 0) read += 1;
      await sleep(WEB_CHAT_READ_GAP_MS);
    }
    return read;
  }

  /** Reads one chat and saves its messages; the number saved (0 when the app cannot read it or is signed out). */
  async function readInto(app: string, contact: string, group: boolean, chatId: string): Promise<number> {
    const answer = await withLimit(
      invoke<{ logged_in: boolean; dive_supported: boolean; messages: ReadMessage[] }>('web_read_chat', { app, contact, chatId }),
      WEB_CHAT_READ_LIMIT_MS,
    );
    if (!answer.dive_supported || !answer.logged_in || answer.messages.length === 0) return 0;
    const conv = conversationId(app, contact);
    const saved = answer.messages.map((m) => ({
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
    return answer.messages.length;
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
      s.groups = new Set(chats.filter((c) => c.jid.endsWith('@g.us')).map((c) => c.name));

      const rows = new Map<string, Record<string, unknown>>();
      for (const c of chats) {
        const id = conversationId(app, c.name);
        const prev = rows.get(id);
        if (prev && (prev.last_msg_ms as number) >= c.t * 1000) continue;
        rows.set(id, {
          id,
          watcher_id: `web-${appLabel(app).toLowerCase()}`,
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
      const listed = chatIdsOf(app, chats);
      try {
        await invoke('db_upsert_conversations_meta', { rows: [...rows.values()] });
        for (const c of chats) {
          const id = conversationId(app, c.name);
          // Groups and the operator's own chat are no one customer; nor is a conversation two chats
          // share (a sender may call themself what a customer is called): it cannot be told whose it is.
          if (c.jid.endsWith('@g.us') || c.is_self || seenChats.has(id) || (listed[id] ?? []).length !== 1) continue;
          seenChats.add(id);
          deps.onChatSeen?.({ app, contact: c.name, conversationId: id, chatId: c.jid });
        }
      } catch (err) {
        report('webchat', err);
      }
      try {
        await rememberIds(app, listed);
      } catch (err) {
        report('webchat', err);
      }
      let dived = 0;
      try {
        dived = await fill(app, chats, s, gen, listed);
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
    async dive(app: string, contact: string): Promise<DiveResult> {
      const id = app.trim().toLowerCase();
      if (!apps.some((a) => a.app === id && a.enabled)) throw new Error(`web-chat app ${id} is not linked; link it first`);
      const to = await target(id, contact);
      watch.clearBackoff(id);
      const started = clock.now();
      const n = await readInto(id, contact, state(id).groups.has(contact), to.chatId);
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
      const r = deps.admit?.(replyCard({ app: id, contact, ...to }, d.text, deps.replyTexts?.()));
      if (r?.admitted) out.cardId = r.id;
      return out;
    },
    /** The chat a conversation's reply goes to; throws ChatTargetError when it cannot be told apart. */
    target: (app: string, contact: string) => target(app.trim().toLowerCase(), contact),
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
