// The interface's card record and its round trip through the stored card row.
// Everything the row has no column for travels in payload_json, in a fixed key
// order, and is read back only when it has the right shape.

import { cutText } from '../cut';

/** A card as the store lists it: the table's seventeen columns. */
export interface CardRow {
  id: string;
  kind: string;
  badge: string | null;
  badge_tone: string | null;
  time_label: string | null;
  title: string;
  subtitle: string | null;
  body_json: string | null;
  draft: string | null;
  labels_json: string | null;
  source_kind: string;
  source_ref: string;
  status: string;
  hash: string;
  ts: number;
  archetype: string | null;
  payload_json: string | null;
}

export type CardStatus = 'pending' | 'approved' | 'rejected' | 'snoozed';
export type Urgency = 'now' | 'soon' | 'low';
export type StakesTone = 'calm' | 'attention';

export interface FieldRow {
  label: string;
  value: string;
}

export const ARCHETYPES = [
  'reply', 'booking', 'money', 'quotepaid', 'dataentry', 'automation', 'providerapprove', 'v1import',
  'customermerge', 'customerlink', 'customerfact', 'setasideremove', 'escalation', 'review', 'alert', 'task', 'spam',
] as const;
export type Archetype = (typeof ARCHETYPES)[number];

export function isArchetype(v: unknown): v is Archetype {
  return typeof v === 'string' && (ARCHETYPES as readonly string[]).includes(v);
}

export interface Card {
  id: string;
  kind: string;
  badge?: string;
  badgeTone?: string;
  time?: string;
  title: string;
  subtitle?: string;
  body?: string[];
  draft?: string;
  labels?: unknown;
  source: { kind: string; ref: string };
  /** "pending", "approved", "rejected" or "snoozed"; a stored row may carry another text. */
  status: CardStatus | (string & {});
  ts: number;
  hash: string;
  handler?: string;
  handlerPayload?: unknown;
  archetype?: string;
  fields?: FieldRow[];
  targetWindowTitle?: string;
  urgency?: Urgency;
  escalationReason?: string;
  recordContent?: string;
  operatorEdited?: boolean;
  contact?: string;
  stakes?: string[];
  stakesTone?: StakesTone;
  kindHint?: Archetype;
}

/** What a proposer hands to the door: a card without id and status. */
export type Proposal = Omit<Card, 'id' | 'status' | 'ts'> & { ts?: number };

/** 32-bit FNV-1a over the UTF-16 code units, as 8 lower-case hex digits. */
export function cardHash(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

/** The card's id: the head of its hash and a fresh random tail. */
export function cardId(hash: string, uuid: string): string {
  return `${cutText(hash, 24)}~${cutText(uuid, 8)}`;
}

export const WELCOME_ID = 'welcome';

export function welcomeCard(now: number, texts: WelcomeTexts = WELCOME_TEXTS): Card {
  return {
    id: WELCOME_ID,
    kind: 'info',
    badge: texts.badge,
    badgeTone: 'onboarding',
    time: 'now',
    title: texts.title,
    subtitle: texts.subtitle,
    body: [...texts.body],
    source: { kind: 'system', ref: 'welcome' },
    status: 'pending',
    ts: now,
    hash: 'welcome',
  };
}

export interface WelcomeTexts {
  badge: string;
  title: string;
  subtitle: string;
  body: readonly string[];
}

export const WELCOME_TEXTS: WelcomeTexts = {
  badge: 'Welcome',
  title: 'Your first card. A practice one.',
  subtitle: 'Approving it changes nothing. It is here so you can feel how approving works.',
  body: [
    'Whenever the AI wants to do something real (send a message, change a booking), it asks here first, as a card like this one.',
    'Try it now: approve, snooze, or reject below. Nothing happens either way. This one is just for practice.',
  ],
};

export function isPracticeCard(c: Pick<Card, 'source' | 'hash' | 'status'>): boolean {
  return (
    c.source.kind === 'system' &&
    c.source.ref.startsWith('demo-invoice-') &&
    c.hash === c.source.ref &&
    (c.status === 'pending' || c.status === 'snoozed')
  );
}

// ---- to the stored row ----------------------------------------------------

const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

/** The payload object, keys in their fixed order; null when nothing is in it. */
export function payloadOf(c: Card): string | null {
  const p: Record<string, unknown> = {};
  if (c.fields !== undefined) {
    p.fields = c.fields;
    if (c.targetWindowTitle !== undefined) p.targetWindowTitle = c.targetWindowTitle;
  }
  if (c.urgency !== undefined) p.urgency = c.urgency;
  if (c.escalationReason !== undefined) p.escalationReason = c.escalationReason;
  if (c.handler !== undefined) p.handler = c.handler;
  if (c.handlerPayload !== undefined) p.handlerPayload = c.handlerPayload;
  if (c.recordContent !== undefined) p.recordContent = c.recordContent;
  if (c.operatorEdited === true) p.edited = true;
  if (c.contact !== undefined) p.contact = c.contact;
  if (c.stakes !== undefined && c.stakes.length > 0) p.stakes = c.stakes;
  if (c.stakesTone !== undefined) p.stakesTone = c.stakesTone;
  if (c.kindHint !== undefined) p.kindHint = c.kindHint;
  return Object.keys(p).length === 0 ? null : JSON.stringify(p);
}

export function toCardRow(c: Card): CardRow {
  return {
    id: c.id,
    kind: c.kind,
    badge: orNull(c.badge),
    badge_tone: orNull(c.badgeTone),
    time_label: orNull(c.time),
    title: c.title,
    subtitle: orNull(c.subtitle),
    body_json: c.body === undefined ? null : JSON.stringify(c.body),
    draft: orNull(c.draft),
    labels_json: c.labels === undefined ? null : JSON.stringify(c.labels),
    source_kind: c.source.kind,
    source_ref: c.source.ref,
    status: c.status,
    hash: c.hash,
    ts: c.ts,
    archetype: orNull(c.archetype),
    payload_json: payloadOf(c),
  };
}

// ---- from the stored row --------------------------------------------------

function parse(text: string | null): { ok: true; value: unknown } | { ok: false } {
  if (text === null) return { ok: false };
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const isText = (v: unknown): v is string => typeof v === 'string';
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

function fieldRows(v: unknown[]): FieldRow[] {
  const out: FieldRow[] = [];
  for (const f of v) {
    if (f && typeof f === 'object' && isText((f as FieldRow).label) && isText((f as FieldRow).value)) {
      out.push({ label: (f as FieldRow).label, value: (f as FieldRow).value });
    }
  }
  return out;
}

export function fromCardRow(r: CardRow): Card {
  const c: Card = {
    id: r.id,
    kind: r.kind,
    title: r.title,
    source: { kind: r.source_kind, ref: r.source_ref },
    status: r.status,
    ts: r.ts,
    hash: r.hash,
  };
  if (r.badge !== null) c.badge = r.badge;
  if (r.badge_tone !== null) c.badgeTone = r.badge_tone;
  if (r.time_label !== null) c.time = r.time_label;
  if (r.subtitle !== null) c.subtitle = r.subtitle;
  if (r.draft !== null) c.draft = r.draft;
  if (r.archetype !== null) c.archetype = r.archetype;
  const body = parse(r.body_json);
  if (body.ok && isTextList(body.value)) c.body = body.value;
  const labels = parse(r.labels_json);
  if (labels.ok) c.labels = labels.value;

  const payload = parse(r.payload_json);
  if (!payload.ok || !payload.value || typeof payload.value !== 'object' || Array.isArray(payload.value)) return c;
  const p = payload.value as Record<string, unknown>;
  if (Array.isArray(p.fields)) c.fields = fieldRows(p.fields);
  if (isText(p.targetWindowTitle)) c.targetWindowTitle = p.targetWindowTitle;
  if (p.urgency === 'now' || p.urgency === 'soon' || p.urgency === 'low') c.urgency = p.urgency;
  if (isText(p.escalationReason)) c.escalationReason = p.escalationReason;
  if (isText(p.handler)) c.handler = p.handler;
  if ('handlerPayload' in p) c.handlerPayload = p.handlerPayload;
  if (isText(p.recordContent)) c.recordContent = p.recordContent;
  if (p.edited === true) c.operatorEdited = true;
  if (isText(p.contact)) c.contact = p.contact;
  if (isTextList(p.stakes) && p.stakes.length > 0) c.stakes = p.stakes;
  if (p.stakesTone === 'calm' || p.stakesTone === 'attention') c.stakesTone = p.stakesTone;
  if (isArchetype(p.kindHint)) c.kindHint = p.kindHint;
  return c;
}
