// The mailbox watch: every two minutes it lists recent mail, notes what is
// new or changed, mirrors one conversation per correspondent into the
// conversation store, stores the messages of up to three correspondents, and
// raises one health card when the mailbox stops answering or its sign-in fails.

import type { Args, Invoke } from '../bridge';
import { errorKind, errorText } from '../bridge/errors';
import { cutText } from '../cut';
import { readRefusal } from './refusal';
import { msg, t } from '../i18n';
import type { Admit } from '../queue/queue';
import { cardHash, type Proposal } from '../queue/record';
import { MAILBOX_WATCHER } from './chatsBadge';
import { realClock, type Clock } from '../queue/clock';
import { initials } from './initials';
import { startPoll } from './poll';
import { labelConversationId } from './webChat';
import { addressShown, holdsAddressOrNumber } from './customerAlias';
import { loadForgotten } from './forgotten';

export const MAILBOX_LOOP = 'mail:inbox';
export const MAILBOX_TICK_MS = 120_000;
/** A pass whose command has gone this long unanswered is given up, unless it waits on the mail server. */
export const PASS_WEDGED_MS = 300_000;
// Commands that wait on the mail server. The core cuts one off when the server
// stops sending, so the pass waits for it however long a slow, steady link takes.
const SERVER_COMMANDS = new Set(['mail_list', 'mail_read']);
// Thrown by a given-up pass's next command instead of running it.
const GIVEN_UP = Symbol('pass given up');
const BACKOFF_STEPS = [60_000, 120_000, 300_000, 900_000];
const EMAIL_LABEL = 'Email';
const READS_PER_PASS = 3;
const STORED_TEXT_MAX = 16_000;

export interface MailMeta {
  uid: number;
  message_id: string;
  from_address: string;
  from_display: string;
  to_addresses: string[];
  cc_addresses: string[];
  subject: string;
  date_ms: number;
  seen: boolean;
  has_attachments: boolean;
  in_reply_to: string;
  references: string[];
  list_unsubscribe: string;
  list_id: string;
  precedence: string;
  auto_submitted: string;
  size_bytes: number;
}

export interface MailAttachment {
  name: string;
  mime: string;
  bytes: number;
}

export interface MailMessage {
  meta: MailMeta;
  body: string;
  body_kind: string;
  refusal: string;
  attachments: MailAttachment[];
}

export type FailureKey = 'no-auth' | 'unreachable' | 'throttled' | 'read-failed' | 'error';
/** `cause` is the mailbox's own sentence for the last failure (see `mailErrorSentence`). */
export type MailboxStatus =
  | { state: 'idle' }
  | { state: 'ok' }
  | { state: 'degraded' | 'stopped'; key: FailureKey; cause?: MailErrorSentence };

/** A listing holds at most this many messages; older mail is reached page by page. */
export const LIST_LIMIT = 200;

export const STATUS_LINES: Record<FailureKey, string> = {
  'no-auth': msg(
    'The saved password stopped working. Open Email and sign in again. Nothing else was tried, so your mail provider will not lock you out.',
  ),
  unreachable: msg('Your mailbox is not answering. Trying again. Nothing was lost; new mail appears as soon as it reconnects.'),
  throttled: msg('Your mail provider asked Korvane to slow down. Checking less often for a while.'),
  'read-failed': msg('Your mail could not be read this time. Trying again.'),
  error: msg('Something went wrong while checking your mail. Trying again.'),
};

export interface MailErrorSentence {
  /** The mail error's class ("tls", "timeout", …), or null for other errors. */
  cls: string | null;
  /** What happened, as one sentence without the error's kind and class words. */
  sentence: string;
}

/** A mail error's sentence: "mail-unreachable: tls: the server's …" reads "The server's …". */
export function mailErrorSentence(err: unknown): MailErrorSentence {
  const text = errorText(err);
  const m = /^mail(?:-auth|-unreachable|-throttled)?: ([a-z-]+): ([\s\S]+)$/.exec(text);
  if (!m) return { cls: null, sentence: readRefusal(text).sentence };
  return { cls: m[1], sentence: m[2][0].toUpperCase() + m[2].slice(1) };
}

const REPLY_PREFIX = /^\s*(re|aw|sv|antw)\s*(\[\d+\])?\s*:\s*/i;

/** "Re: " and the subject on one line, without a pile of earlier "Re:" prefixes. */
export function replySubject(subject: string): string {
  let s = collapse(subject);
  while (REPLY_PREFIX.test(s)) s = s.replace(REPLY_PREFIX, '');
  return `Re: ${s}`.trim();
}

export interface ReplyTarget {
  subject: string;
  inReplyTo: string;
  references: string;
}

/** Whether a message id can go into a reply's headers as it is. */
const usableId = (id: string) => /^<[^<>\s]+>$/.test(id);

/** A reply's thread headers: the message replied to, and its References followed by it. */
export function replyTarget(m: MailMeta): ReplyTarget {
  const own = usableId(m.message_id) ? m.message_id : '';
  const refs = m.references.filter(usableId);
  if (own && refs[refs.length - 1] !== own) refs.push(own);
  return { subject: replySubject(m.subject), inReplyTo: own, references: refs.join(' ') };
}

/** The message a reply answers: the newest one written to the operator, else the newest from them. */
export function messageToAnswer(read: readonly MailMessage[], own: string): MailMessage | null {
  const theirs = read.filter((r) => addressForm(r.meta.from_address) !== own);
  const newest = (list: readonly MailMessage[]) =>
    list.reduce<MailMessage | null>((best, r) => (!best || r.meta.date_ms >= best.meta.date_ms ? r : best), null);
  return newest(theirs.filter((r) => bulkReason(r.meta, own) === null)) ?? newest(theirs);
}

/** The part inside the last angle brackets (if any), trimmed and lower-cased. */
export function addressForm(s: string): string {
  let v = s;
  const lt = v.lastIndexOf('<');
  const gt = v.lastIndexOf('>');
  if (lt >= 0 && gt > lt) v = v.slice(lt + 1, gt);
  v = v.trim();
  while (v.startsWith('<')) v = v.slice(1);
  while (v.endsWith('>')) v = v.slice(0, -1);
  return v.trim().toLowerCase();
}

const firstWord = (s: string) => s.trim().split(/\s+/)[0]?.toLowerCase() ?? '';

/** Why a message is bulk mail, or null for mail written to the operator. */
export function bulkReason(m: MailMeta, own: string): string | null {
  if (m.list_unsubscribe.trim()) return 'list-unsubscribe';
  if (m.list_id.trim()) return 'list-id';
  if (['bulk', 'list', 'junk'].includes(firstWord(m.precedence))) return 'precedence';
  if (m.auto_submitted.trim() && firstWord(m.auto_submitted) !== 'no') return 'auto-submitted';
  const recipients = [...m.to_addresses, ...m.cc_addresses].map(addressForm);
  if (!recipients.includes(own)) return 'no-personal-recipient';
  return null;
}

/**
 * Who an inbox message is from; empty when its From names no single sender.
 * Mail the operator sends never lands in the inbox (it is filed in Sent, and
 * the program stores its own sends itself), so inbox mail whose From is the
 * operator's own address is only someone writing under it: it is filed under
 * that address, never into a correspondent's conversation as the operator's words.
 */
export function correspondentOf(m: MailMeta): string {
  return addressForm(m.from_address);
}

/** Whether a read inbox message belongs to the conversation with `who`: sent by them, by the parsed address. */
export function belongsTo(m: MailMeta, who: string): boolean {
  const from = addressForm(m.from_address);
  return !!from && from === who;
}

/**
 * The name a mail's From gives its sender, or '' when it is none: a display
 * name holding an address or a number (a stranger writing a customer's
 * address as their name) names no one.
 */
export function senderName(display: string): string {
  const name = display.trim();
  return name && !holdsAddressOrNumber(name) ? name : '';
}

export const messageKey = (m: MailMeta) => (m.message_id ? `mid:${m.message_id}` : `uid:${m.uid}`);
export const signatureOf = (m: MailMeta) => `${m.date_ms}:${m.seen ? 1 : 0}`;
export const emailConversationId = (address: string) => labelConversationId(EMAIL_LABEL, address);

const collapse = (s: string) => s.replace(/\s+/g, ' ').trim();
/** A text as one header line: every run of white space, line breaks included, one blank. */
export const oneLine = collapse;

function avatarOf(display: string, address: string): string {
  return initials(display.trim() || address.split('@')[0] || '', /[\s._-]+/);
}

interface Candidate {
  newest: number;
  human: boolean;
  unread: boolean;
}

/** Which correspondents are read first: mail written to the operator, then unread mail, then the newest. */
const readOrder = (a: [string, Candidate], b: [string, Candidate]) =>
  Number(b[1].human) - Number(a[1].human) || Number(b[1].unread) - Number(a[1].unread) || b[1].newest - a[1].newest;

/** The body without quoted history: quoted lines and what follows an "On … wrote:" line. */
export function withoutQuotedHistory(body: string): string {
  const out: string[] = [];
  for (const line of body.split('\n')) {
    if (/^On .+ wrote:\s*$/.test(line.trim()) || /^-----Original Message-----/.test(line.trim())) break;
    if (line.trimStart().startsWith('>')) continue;
    out.push(line);
  }
  return out.join('\n').trim();
}

export function storedText(msg: MailMessage): string {
  const shown = msg.body_kind === 'text' || msg.body_kind === 'html-stripped';
  let text = `${collapse(msg.meta.subject)}\n\n${shown ? withoutQuotedHistory(msg.body) : msg.refusal}`;
  const cut = cutText(text, STORED_TEXT_MAX);
  if (cut !== text) text = `${cut} [truncated]`;
  return text;
}

export interface StoredMessageRow {
  id: string;
  conversation_id: string;
  direction: string;
  text: string;
  sender_label: string | null;
  source_capture_id: string | null;
  ts: number;
  media_thumb: string | null;
}

export interface MailboxDeps {
  invoke: Invoke;
  admit: Admit;
  isPaused: () => boolean;
  report: (source: string, err: unknown) => void;
  clock?: Clock;
  onStatus?: (s: MailboxStatus) => void;
  /** Mail from someone other than the operator was stored: its sender is met, by address, under the name their newest mail gives. */
  onSender?: (sender: { address: string; name: string; conversationId: string }) => void;
}

/** One message of an operator's read, with the id it is stored under. */
export interface ReadMessage {
  id: string;
  message: MailMessage;
}

export interface MailboxLoop {
  tick(): Promise<void>;
  /** Reads one correspondent now (the operator opened the conversation) and stores what is new. */
  readCorrespondent(address: string): Promise<ReadMessage[]>;
  /** Whether the last listing was full, so older mail lies beyond it. */
  olderMail(): boolean;
  /** Lists the page of mail before the oldest listed so far and mirrors its correspondents; the count listed. */
  listOlder(): Promise<number>;
  /** The operator's "check now": "busy" while a pass runs; a pass that could not read the mail answers its error. */
  checkNow(): Promise<'busy' | 'ran' | { failed: unknown }>;
  /** After the account was set up, cleared or probed. */
  accountChanged(kind: 'setup' | 'probe'): void;
  status(): MailboxStatus;
  start(): () => void;
}

interface Status {
  configured: boolean;
  address: string;
  has_password: boolean;
}

export function createMailboxLoop(deps: MailboxDeps): MailboxLoop {
  const clock = deps.clock ?? realClock;
  const { invoke } = deps;
  let signatures: Map<string, string> | null = null;
  let streak = 0;
  let episode = 0;
  let failKey: FailureKey | null = null;
  let failCount = 0;
  let backoffUntil = 0; // Infinity after a refused sign-in
  // The pass in flight: when it started, when its last command answered and
  // how many of its commands wait on the mail server now.
  let inFlight: { started: number; gen: number; lastAnswer: number; serverWaits: number } | null = null;
  let generation = 0;
  let status: MailboxStatus = { state: 'idle' };
  // Why the latest pass could not read the mail (null when it could): the
  // background loop lets one failure pass quietly, the operator's check does not.
  let passFailure: { failed: unknown } | null = null;
  let own = '';
  // The lowest UID of the listings so far, when the last one was full: the
  // mail before it is only reached by paging back.
  let olderBefore: number | null = null;

  const setStatus = (s: MailboxStatus) => {
    status = s;
    deps.onStatus?.(s);
  };
  const resetFailures = () => {
    failKey = null;
    failCount = 0;
    backoffUntil = 0;
  };

  function logRow(classification: string, detail: string, started: number, cardId: string | null = null) {
    invoke('db_log_action', {
      entry: { watcher_id: MAILBOX_LOOP, classification, action_text: detail, took_ms: clock.now() - started, card_id: cardId, ts: clock.now() },
    }).catch((err) => deps.report('mail', err));
  }

  function countFailure(key: FailureKey) {
    failCount = failKey === key ? failCount + 1 : 1;
    failKey = key;
    if (key === 'no-auth') {
      backoffUntil = Infinity;
      setStatus({ state: 'stopped', key });
      return;
    }
    if (failCount < 2) return;
    const step = Math.min(failCount - 2 + (key === 'throttled' ? 2 : 0), BACKOFF_STEPS.length - 1);
    backoffUntil = clock.now() + BACKOFF_STEPS[step];
    setStatus({ state: 'degraded', key });
  }

  function offline(err: unknown, started: number) {
    passFailure = { failed: err };
    const kind = errorKind(err);
    const [key, outcome]: [FailureKey, string] =
      kind === 'mail-auth'
        ? ['no-auth', 'signed-out']
        : kind === 'mail-unreachable'
          ? ['unreachable', 'offline']
          : kind === 'mail-throttled'
            ? ['throttled', 'rate-limited']
            : kind === 'mail'
              ? ['read-failed', 'offline']
              : ['error', 'error'];
    if (streak === 0) episode += 1;
    streak += 1;
    countFailure(key);
    if (status.state === 'degraded' || status.state === 'stopped') setStatus({ ...status, cause: mailErrorSentence(err) });
    const signIn = key === 'no-auth';
    if (signIn || streak >= 2) {
      const proposal: Proposal = {
        kind: 'decision',
        badge: t('Reception'),
        badgeTone: 'message',
        time: t('just now'),
        title: signIn ? t('Your mailbox sign-in stopped working') : t('Your mailbox is not answering'),
        subtitle: signIn ? t('Mail is not being checked until you sign in again.') : t('Mail could not be read {n} times in a row.', { n: 2 }),
        body: [t(STATUS_LINES[key])],
        labels: { approve: t('Got it'), reject: t('Dismiss'), snooze: t('Later') },
        source: { kind: 'watcher', ref: MAILBOX_LOOP },
        hash: signIn ? 'mail-health-auth' : 'mail-health-offline',
      };
      const r = deps.admit(proposal, {
        key: 'mailhealth:inbox',
        value: `${signIn ? 'auth' : 'offline'}:${episode}`,
        source: 'db',
        ageMs: 0,
      });
      if (r.admitted) {
        logRow('carded', `${key} · mailbox health card admitted`, started, r.id);
        return;
      }
    }
    logRow(outcome, `${key}: ${errorText(err)}`, started);
  }

  /**
   * One conversation row per correspondent of the list, from their newest
   * message; the correspondents. The address of a forgotten customer is left
   * out until it writes after the forget.
   */
  async function mirror(list: readonly MailMeta[], inv: Invoke = invoke): Promise<Map<string, Candidate>> {
    const forgotten = await loadForgotten(inv);
    const newest = new Map<string, MailMeta>();
    const unread = new Set<string>();
    for (const m of list) {
      const who = correspondentOf(m);
      if (!who) continue;
      const cur = newest.get(who);
      if (!cur || m.date_ms > cur.date_ms) newest.set(who, m);
      if (!m.seen) unread.add(who);
    }
    const out = new Map<string, Candidate>();
    for (const [who, m] of newest) {
      const since = forgotten.since(emailConversationId(who));
      if (since !== null && m.date_ms <= since) continue;
      const now = clock.now();
      const display = senderName(m.from_display);
      out.set(who, { newest: m.date_ms, human: bulkReason(m, own) === null, unread: unread.has(who) });
      await inv('db_save_conversation', {
        conversation: {
          id: emailConversationId(who),
          watcher_id: MAILBOX_WATCHER,
          source_label: EMAIL_LABEL,
          contact_label: who,
          avatar_text: avatarOf(display, who),
          preview: cutText(m.subject || display || who, 80),
          unread_count: 0,
          status: 'open',
          last_msg_ms: m.date_ms || now,
          created_ms: m.date_ms || now,
          avatar_thumb: null,
        },
      }).catch((err) => {
        if (err === GIVEN_UP) throw err;
        deps.report('mail', err);
      });
    }
    return out;
  }

  /**
   * Reads a correspondent's mail and stores the messages not stored yet; null
   * when the pass it belongs to was given up meanwhile.
   */
  async function readAndStore(
    who: string,
    gen: number | null,
    inv: Invoke = invoke,
  ): Promise<{ stored: number; bulk: number; read: ReadMessage[] } | null> {
    const read = await inv<MailMessage[]>('mail_read', { address: who, sinceDays: 30, limit: 25 });
    if (gen !== null && gen !== generation) return null;
    const convId = emailConversationId(who);
    // After a forget only what they wrote since is theirs to meet, as someone new.
    const forgottenAt = (await loadForgotten(inv)).since(convId);
    const existing = await inv<StoredMessageRow[]>('db_list_messages', { conversationId: convId });
    const ids = new Set(existing.map((r) => r.id));
    const sameText = new Set(existing.map((r) => `${r.direction}::${r.text}`));
    const rows: StoredMessageRow[] = [];
    // The name each stored message's From gives, where it gives one.
    const names = new Map<string, string>();
    const all: ReadMessage[] = [];
    let bulkCount = 0;
    read.forEach((msg, i) => {
      // Only this conversation's mail, whatever the read answered.
      if (!belongsTo(msg.meta, who)) return;
      if (forgottenAt !== null && msg.meta.date_ms <= forgottenAt) return;
      const text = storedText(msg);
      if (!text.trim()) return;
      // Inbox mail is never the operator's own words, whatever its From says.
      const direction = 'incoming';
      const bulk = bulkReason(msg.meta, own) !== null;
      const mid = msg.meta.message_id;
      const hash = cardHash(mid ? `mid::${mid}` : `${direction}::${collapse(text).toLowerCase()}`);
      const id = `msg-${convId}-${bulk ? 'b' : 'e'}${hash}`;
      all.push({ id, message: msg });
      if (ids.has(id) || (!mid && sameText.has(`${direction}::${text}`))) return;
      ids.add(id);
      const name = senderName(msg.meta.from_display);
      names.set(id, name);
      rows.push({
        id,
        conversation_id: convId,
        direction,
        text,
        sender_label: name || addressShown(addressForm(msg.meta.from_address)),
        source_capture_id: null,
        ts: msg.meta.date_ms || clock.now() - (read.length - i) * 1000,
        media_thumb: null,
      });
      if (bulk) bulkCount += 1;
    });
    if (rows.length) {
      await inv('db_save_messages', { messages: rows });
      await inv('db_prune_conversation', { conversationId: convId, keep: 200 });
      const newest = [...rows].sort((a, b) => b.ts - a.ts)[0];
      if (newest && addressForm(who) !== own) {
        deps.onSender?.({ address: addressForm(who), name: names.get(newest.id) ?? '', conversationId: convId });
      }
    }
    return { stored: rows.length, bulk: bulkCount, read: all };
  }

  async function ownAddress(): Promise<string | null> {
    const st = await invoke<Status>('mail_credentials_status');
    if (!st.configured || !st.has_password) return null;
    own = st.address.trim().toLowerCase();
    return own;
  }

  async function pass(gen: number, started: number, inv: Invoke): Promise<void> {
    const st = await inv<Status>('mail_credentials_status');
    if (gen !== generation) return;
    if (!st.configured || !st.has_password) {
      setStatus({ state: 'idle' });
      signatures = null;
      return;
    }
    own = st.address.trim().toLowerCase();
    const mem = await inv<{ over_cap?: boolean; used_pct?: number; cap_pct?: number }>('mem_status').catch(() => null);
    if (mem?.over_cap) {
      logRow('throttled', `memory ${mem.used_pct}% ≥ cap ${mem.cap_pct}%. Indeterminate, streak untouched`, started);
      return;
    }
    let list: MailMeta[];
    try {
      list = await inv<MailMeta[]>('mail_list', { sinceDays: 30, limit: LIST_LIMIT });
    } catch (err) {
      if (gen === generation) offline(err, started);
      return;
    }
    if (gen !== generation) return;
    streak = 0;
    resetFailures();
    setStatus({ state: 'ok' });
    olderBefore = list.length >= LIST_LIMIT ? Math.min(...list.map((m) => m.uid)) : null;

    const baseline = signatures === null;
    const prev = signatures ?? new Map<string, string>();
    const next = new Map<string, string>();
    const changed = new Map<string, Candidate>();
    let changedCount = 0;
    for (const m of list) {
      const key = messageKey(m);
      const sig = signatureOf(m);
      next.set(key, sig);
      if (!baseline && prev.get(key) !== sig) {
        changedCount += 1;
        const who = correspondentOf(m);
        if (!who) continue;
        const c = changed.get(who) ?? { newest: 0, human: false, unread: false };
        c.newest = Math.max(c.newest, m.date_ms);
        c.human = c.human || bulkReason(m, own) === null;
        c.unread = c.unread || !m.seen;
        changed.set(who, c);
      }
    }
    signatures = next;

    const everyone = await mirror(list, inv);

    const chosen = [...changed.entries()].sort(readOrder).map(([who]) => who).slice(0, READS_PER_PASS);
    if (chosen.length < READS_PER_PASS) {
      const populated = new Set(await inv<string[]>('db_list_populated_conversation_ids').catch(() => [] as string[]));
      const rest = [...everyone.entries()]
        .filter(([who]) => !chosen.includes(who) && !populated.has(emailConversationId(who)))
        .sort(readOrder);
      for (const [who] of rest) {
        if (chosen.length >= READS_PER_PASS) break;
        chosen.push(who);
      }
    }

    let stored = 0;
    let storedBulk = 0;
    for (const who of chosen) {
      try {
        const r = await readAndStore(who, gen, inv);
        if (r === null) return;
        stored += r.stored;
        storedBulk += r.bulk;
      } catch (err) {
        if (err === GIVEN_UP) return;
        deps.report('mail', err);
      }
    }
    const outcome = baseline || changedCount > 0 || stored > 0 ? 'mirrored' : 'unchanged';
    logRow(
      outcome,
      `checked=${list.length} changed=${changedCount} stored=${stored} bulk=${storedBulk}${baseline ? ' baseline' : ''}`,
      started,
    );
  }

  async function run(): Promise<void> {
    const gen = ++generation;
    const started = clock.now();
    const p = { started, gen, lastAnswer: started, serverWaits: 0 };
    inFlight = p;
    passFailure = null;
    // The pass's commands: each answer counts as progress, and once the pass
    // is given up it sends nothing more, so it ends with the command it waits on.
    const inv = async <T = unknown>(cmd: string, args?: Args): Promise<T> => {
      if (gen !== generation) throw GIVEN_UP;
      const server = SERVER_COMMANDS.has(cmd);
      if (server) p.serverWaits += 1;
      try {
        return await invoke<T>(cmd, args);
      } finally {
        if (server) p.serverWaits -= 1;
        p.lastAnswer = clock.now();
      }
    };
    try {
      await pass(gen, started, inv);
    } catch (err) {
      if (gen === generation) {
        passFailure = { failed: err };
        countFailure('error');
        logRow('error', errorText(err), started);
      }
    } finally {
      if (inFlight === p) inFlight = null;
    }
  }

  async function tick(): Promise<void> {
    if (deps.isPaused()) return;
    const now = clock.now();
    if (now < backoffUntil) return;
    if (inFlight) {
      // One pass at a time: a given-up pass still holds the loop until the
      // command it waits on has answered.
      const p = inFlight;
      if (p.gen !== generation || p.serverWaits > 0 || now - p.lastAnswer < PASS_WEDGED_MS) return;
      generation += 1; // the given-up pass's late results are discarded
      countFailure('error');
      logRow('error', 'tick wedged. Pass abandoned', p.started);
      return;
    }
    await run();
  }

  return {
    tick,
    async readCorrespondent(address) {
      if ((await ownAddress()) === null) return [];
      const r = await readAndStore(addressForm(address), null);
      return r?.read ?? [];
    },
    olderMail: () => olderBefore !== null,
    async listOlder() {
      if (olderBefore === null || (await ownAddress()) === null) return 0;
      const list = await invoke<MailMeta[]>('mail_list', { sinceDays: 30, limit: LIST_LIMIT, beforeUid: olderBefore });
      olderBefore = list.length >= LIST_LIMIT ? Math.min(...list.map((m) => m.uid)) : null;
      await mirror(list);
      return list.length;
    },
    async checkNow() {
      resetFailures();
      if (inFlight) return 'busy';
      await run();
      return passFailure ?? 'ran';
    },
    accountChanged(kind) {
      resetFailures();
      if (kind === 'setup') setStatus({ state: 'idle' });
    },
    status: () => status,
    start() {
      // The tick itself keeps a pass in flight apart, so the timer never waits for one.
      const poll = startPoll(async () => void tick(), MAILBOX_TICK_MS, clock);
      return () => poll.stop();
    },
  };
}
