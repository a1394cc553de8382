// The passive watch of the linked web chat apps: one loop per app reads the
// app's chat list through the core, mirrors it into the conversation store,
// fills a few conversations that have no messages yet, recycles the browser
// page now and then, and writes one action-log row per pass. Failures back
// off; a signed-out app is marked offline.

import type { Invoke } from '../bridge';
import type { Admit } from '../queue/queue';
import { cardHash } from '../queue/record';
import { realClock, type Clock } from './clock';
import { initials } from './initials';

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

/** The conversation of one contact on a labelled channel (a web chat app, Email). */
export function labelConversationId(label: string, contact: string): string {
  return `conv-${cardHash(`${label.toLowerCase()}::${contact.toLowerCase()}`)}`;
}

export function conversationId(app: string, contact: string): string {
  return labelConversationId(appLabel(app), contact);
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
}

function errorText(err: unknown): string {
  return typeof err === 'string' ? err : err instanceof Error ? err.message : JSON.stringify(err);
}

export function createWebChatWatch(deps: WebChatDeps) {
  const { invoke, isPaused, report } = deps;
  const clock = deps.clock ?? realClock;
  const states = new Map<string, AppState>();
  const timers = new Map<string, unknown>();
  let apps: WebChatApp[] = [];
  const appsListeners = new Set<() => void>();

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

  async function fill(app: string, chats: DataChat[], s: AppState, gen: number): Promise<number> {
    const populated = new Set(await invoke<string[]>('db_list_populated_conversation_ids'));
    const now = clock.now();
    const due = chats
      .filter((c) => c.unread === 0 && now - c.t * 1000 <= WEB_CHAT_FILL_AGE_MS)
      .filter((c) => !populated.has(conversationId(app, c.name)))
      .slice(0, WEB_CHAT_READS_PER_PASS);
    let read = 0;
    for (const c of due) {
      const n = await readInto(app, c.name, c.jid.endsWith('@g.us'));
      if (s.generation !== gen) return read;
      if (n > 0) read += 1;
      await sleep(WEB_CHAT_READ_GAP_MS);
    }
    return read;
  }

  /** Reads one chat and saves its messages; the number saved (0 when the app cannot read it or is signed out). */
  async function readInto(app: string, contact: string, group: boolean): Promise<number> {
    const answer = await withLimit(
      invoke<{ logged_in: boolean; dive_supported: boolean; messages: ReadMessage[] }>('web_read_chat', { app, contact }),
      WEB_CHAT_READ_LIMIT_MS,
    );
    if (!answer.dive_supported || !answer.logged_in || answer.messages.length === 0) return 0;
    const conv = conversationId(app, contact);
    await invoke('db_save_messages', {
      messages: answer.messages.map((m) => ({
        id: `msg-${conv}-${cardHash(m.id || `${m.dir}|${m.ts}|${m.text}`)}`,
        conversation_id: conv,
        direction: m.dir === 'me' ? 'out' : 'in',
        text: m.sender && m.dir !== 'me' && group ? `${m.sender}: ${m.text}` : m.text,
        sender_label: m.dir === 'me' ? null : m.sender || null,
        source_capture_id: null,
        ts: m.ts,
        media_thumb: m.thumb || null,
      })),
    });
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
      try {
        await invoke('db_upsert_conversations_meta', { rows: [...rows.values()] });
      } catch (err) {
        report('webchat', err);
      }
      let dived = 0;
      try {
        dived = await fill(app, chats, s, gen);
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
    /** The operator reads one chat now; the number of messages saved. Refused for an app that is not linked. */
    async dive(app: string, contact: string): Promise<number> {
      const id = app.trim().toLowerCase();
      if (!apps.some((a) => a.app === id && a.enabled)) throw new Error(`web-chat app ${id} is not linked; link it first`);
      watch.clearBackoff(id);
      const started = clock.now();
      const n = await readInto(id, contact, state(id).groups.has(contact));
      if (n > 0) await row(id, 'dived', `operator dive +${n} message(s)`, clock.now() - started);
      return n;
    },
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
