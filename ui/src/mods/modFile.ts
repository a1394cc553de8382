// Reading the automation files of the mods folder: each file is parsed and
// checked whole against the shape the folder's guide promises; a file with a
// mistake is skipped whole and named with a reason the operator can act on,
// never half-loaded. Of two files with one id, the first by file name wins.

import { MAX_DEPTH, nestsDeeperThan } from '../loops/mcp';
import { ARCHETYPES, type Archetype, type FieldRow } from '../queue/record';

/** A file as `list_mods` answers it. */
export interface ModFile {
  name: string;
  contents: string;
}

/** Biggest file read, in UTF-8 bytes: a mod is a few kilobytes. */
export const MAX_MOD_BYTES = 1_048_576;
/** Most actions one mod may hold, over its `do` list and all its buttons. */
export const MAX_MOD_STEPS = 64;
export const MAX_LABEL_CHARS = 24;
export const MAX_PANEL_BLOCKS = 12;
export const MAX_FIELD_ROWS = 8;
/** Deepest nesting read; the same bound as every other JSON the interface reads from outside. */
export const MAX_MOD_DEPTH = MAX_DEPTH;

const MOD_ID = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const AT = /^([01]\d|2[0-3]):([0-5]\d)$/;
const CARD_TEMPLATE = /\{\{card\./;

export const CARD_KINDS = ['decision', 'info', 'action'] as const;
export const SOURCE_KINDS = ['watcher', 'file', 'mcp', 'manual', 'system', 'loop', 'mod'] as const;
export type SourceKind = (typeof SOURCE_KINDS)[number];
export const WHEN_FIELDS = ['cardBadge', 'cardKind', 'archetype', 'titleContains', 'sourceKind'] as const;

export interface When {
  cardBadge?: string;
  cardKind?: (typeof CARD_KINDS)[number];
  archetype?: Archetype;
  titleContains?: string;
  sourceKind?: SourceKind;
}

export type Step =
  | { kind: 'mcp'; serverId: string; tool: string; args: Record<string, unknown> }
  | { kind: 'send-text'; app: string; contact: string; text: string }
  | { kind: 'fill-form'; appName: string; title: string; fields: FieldRow[] }
  | { kind: 'ask'; prompt: string };

export type StepKind = Step['kind'];
export const STEP_KINDS: readonly StepKind[] = ['mcp', 'send-text', 'fill-form', 'ask'];

/** A local time of day, 24-hour. */
export interface At {
  hour: number;
  minute: number;
}

export type Schedule =
  | { every: 'day'; at: At }
  | { every: 'week'; weekday: number; at: At }
  | { every: 'month'; dayOfMonth: number; at: At };

export interface Trigger {
  label: string;
  do: Step[];
  schedule?: Schedule;
}

export type Block = { note: string } | { fields: FieldRow[] } | { trigger: Trigger };

export interface Surface {
  label: string;
  panel: Block[];
}

export interface Mod {
  id: string;
  name: string;
  /** The file's name without its extension. */
  file: string;
  /** The file content's SHA-256, in hex: what an acknowledgement is bound to. */
  hash: string;
  when?: When;
  do?: Step[];
  surface?: Surface;
}

/** Why a file was skipped; `where` names the part of the file ("step 2", "block 3"). */
export type Refusal =
  | { code: 'too-large'; limit: number }
  | { code: 'too-deep'; limit: number }
  | { code: 'not-json' }
  | { code: 'not-object' }
  | { code: 'id' }
  | { code: 'name' }
  | { code: 'shape' }
  | { code: 'when-empty' }
  | { code: 'when-field'; field: string }
  | { code: 'when-value'; field: string }
  | { code: 'do-empty'; where: string }
  | { code: 'too-many-steps'; limit: number }
  | { code: 'step-kind'; where: string }
  | { code: 'step-field'; where: string; field: string }
  | { code: 'surface' }
  | { code: 'label'; where: string; limit: number }
  | { code: 'panel'; limit: number }
  | { code: 'block'; where: string }
  | { code: 'rows'; where: string; limit: number }
  | { code: 'trigger-template'; where: string }
  | { code: 'schedule'; where: string }
  | { code: 'duplicate-id'; id: string; winner: string };

export interface RefusedFile {
  file: string;
  refusal: Refusal;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const chars = (s: string) => [...s].length;

class Refused {
  constructor(readonly refusal: Refusal) {}
}
const refuse = (r: Refusal): never => {
  throw new Refused(r);
};

/** UTF-8 length of a text, stopping early once it is over `limit`. */
function utf8Over(s: string, limit: number): boolean {
  if (s.length > limit) return true;
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c <= 0xdbff ? (i++, 4) : 3;
    if (n > limit) return true;
  }
  return false;
}

function stringsOf(v: unknown, out: string[] = []): string[] {
  if (typeof v === 'string') out.push(v);
  else if (Array.isArray(v)) v.forEach((x) => stringsOf(x, out));
  else if (isObj(v)) Object.values(v).forEach((x) => stringsOf(x, out));
  return out;
}

function rows(v: unknown, where: string): FieldRow[] {
  if (!Array.isArray(v) || v.length === 0 || v.length > MAX_FIELD_ROWS) refuse({ code: 'rows', where, limit: MAX_FIELD_ROWS });
  return (v as unknown[]).map((r) => {
    if (!isObj(r) || !text(r.label) || typeof r.value !== 'string') refuse({ code: 'rows', where, limit: MAX_FIELD_ROWS });
    const row = r as Obj;
    return { label: row.label as string, value: row.value as string };
  });
}

function step(v: unknown, where: string): Step {
  if (!isObj(v) || typeof v.kind !== 'string' || !(STEP_KINDS as readonly string[]).includes(v.kind)) refuse({ code: 'step-kind', where });
  const s = v as Obj;
  const need = (field: string) => {
    if (!text(s[field])) refuse({ code: 'step-field', where, field });
    return s[field] as string;
  };
  switch (s.kind as StepKind) {
    case 'mcp': {
      const serverId = need('serverId');
      const tool = need('tool');
      if (!isObj(s.args)) refuse({ code: 'step-field', where, field: 'args' });
      return { kind: 'mcp', serverId, tool, args: s.args as Obj };
    }
    case 'send-text':
      return { kind: 'send-text', app: need('app'), contact: need('contact'), text: need('text') };
    case 'fill-form': {
      const appName = need('appName');
      const title = need('title');
      if (!Array.isArray(s.fields) || s.fields.length === 0) refuse({ code: 'step-field', where, field: 'fields' });
      const fields = (s.fields as unknown[]).map((r) => {
        if (!isObj(r) || !text(r.label) || typeof r.value !== 'string') refuse({ code: 'step-field', where, field: 'fields' });
        const row = r as Obj;
        return { label: row.label as string, value: row.value as string };
      });
      return { kind: 'fill-form', appName, title, fields };
    }
    case 'ask':
      return { kind: 'ask', prompt: need('prompt') };
  }
}

function steps(v: unknown, where: string, budget: { left: number }): Step[] {
  if (!Array.isArray(v) || v.length === 0) refuse({ code: 'do-empty', where });
  const list = v as unknown[];
  budget.left -= list.length;
  if (budget.left < 0) refuse({ code: 'too-many-steps', limit: MAX_MOD_STEPS });
  return list.map((s, i) => step(s, `${where} ${i + 1}`));
}

function when(v: unknown): When {
  if (!isObj(v)) refuse({ code: 'when-empty' });
  const o = v as Obj;
  const keys = Object.keys(o);
  if (keys.length === 0) refuse({ code: 'when-empty' });
  const out: When = {};
  for (const k of keys) {
    const val = o[k];
    const bad = () => refuse({ code: 'when-value', field: k });
    switch (k) {
      case 'cardBadge':
      case 'titleContains':
        if (!text(val)) bad();
        // A badge is one word; a part of a title may mean its blanks.
        out[k] = k === 'cardBadge' ? (val as string).trim() : (val as string);
        break;
      case 'cardKind':
        if (!(CARD_KINDS as readonly unknown[]).includes(val)) bad();
        out.cardKind = val as When['cardKind'];
        break;
      case 'archetype':
        if (!(ARCHETYPES as readonly unknown[]).includes(val)) bad();
        out.archetype = val as Archetype;
        break;
      case 'sourceKind':
        if (!(SOURCE_KINDS as readonly unknown[]).includes(val)) bad();
        out.sourceKind = val as SourceKind;
        break;
      default:
        // An unknown field would otherwise leave a rule that matches more than was written.
        refuse({ code: 'when-field', field: k });
    }
  }
  return out;
}

function schedule(v: unknown, where: string): Schedule {
  const bad = () => refuse({ code: 'schedule', where });
  if (!isObj(v) || typeof v.at !== 'string') bad();
  const o = v as Obj;
  const m = AT.exec(o.at as string);
  if (!m) bad();
  const at = { hour: Number(m![1]), minute: Number(m![2]) };
  const keys = Object.keys(o).sort().join(',');
  const int = (x: unknown, lo: number, hi: number) => Number.isInteger(x) && (x as number) >= lo && (x as number) <= hi;
  if (o.every === 'day' && keys === 'at,every') return { every: 'day', at };
  if (o.every === 'week' && keys === 'at,every,weekday' && int(o.weekday, 0, 6)) return { every: 'week', weekday: o.weekday as number, at };
  if (o.every === 'month' && keys === 'at,dayOfMonth,every' && int(o.dayOfMonth, 1, 28)) {
    return { every: 'month', dayOfMonth: o.dayOfMonth as number, at };
  }
  return bad();
}

function label(v: unknown, where: string): string {
  if (!text(v) || chars(v.trim()) > MAX_LABEL_CHARS) refuse({ code: 'label', where, limit: MAX_LABEL_CHARS });
  return (v as string).trim();
}

function surface(v: unknown, budget: { left: number }): Surface {
  if (!isObj(v)) refuse({ code: 'surface' });
  const o = v as Obj;
  const railLabel = label(o.label, 'surface');
  if (!Array.isArray(o.panel) || o.panel.length === 0 || o.panel.length > MAX_PANEL_BLOCKS) {
    refuse({ code: 'panel', limit: MAX_PANEL_BLOCKS });
  }
  const panel = (o.panel as unknown[]).map((b, i): Block => {
    const where = `block ${i + 1}`;
    if (!isObj(b) || Object.keys(b).length !== 1) refuse({ code: 'block', where });
    const blk = b as Obj;
    if ('note' in blk) {
      if (!text(blk.note)) refuse({ code: 'block', where });
      return { note: blk.note as string };
    }
    if ('fields' in blk) return { fields: rows(blk.fields, where) };
    if ('trigger' in blk) {
      const tr = blk.trigger;
      if (!isObj(tr)) refuse({ code: 'block', where });
      const trig = tr as Obj;
      // A button has no card to fill a template from.
      if (stringsOf(trig.do).some((s) => CARD_TEMPLATE.test(s))) refuse({ code: 'trigger-template', where });
      const out: Trigger = { label: label(trig.label, where), do: steps(trig.do, `${where}, step`, budget) };
      if (trig.schedule !== undefined) out.schedule = schedule(trig.schedule, where);
      return { trigger: out };
    }
    return refuse({ code: 'block', where });
  });
  return { label: railLabel, panel };
}

/** The mod one file's text holds, or why the file is skipped. */
export function checkMod(contents: string): { mod: Omit<Mod, 'file' | 'hash'> } | { refusal: Refusal } {
  if (utf8Over(contents, MAX_MOD_BYTES)) return { refusal: { code: 'too-large', limit: MAX_MOD_BYTES } };
  if (nestsDeeperThan(contents, MAX_MOD_DEPTH)) return { refusal: { code: 'too-deep', limit: MAX_MOD_DEPTH } };
  let v: unknown;
  try {
    v = JSON.parse(contents);
  } catch {
    return { refusal: { code: 'not-json' } };
  }
  try {
    if (!isObj(v)) refuse({ code: 'not-object' });
    const o = v as Obj;
    if (typeof o.id !== 'string' || !MOD_ID.test(o.id)) refuse({ code: 'id' });
    if (!text(o.name)) refuse({ code: 'name' });
    const rule = 'when' in o || 'do' in o;
    if ((rule && !('when' in o && 'do' in o)) || (!rule && !('surface' in o))) refuse({ code: 'shape' });
    const budget = { left: MAX_MOD_STEPS };
    const mod: Omit<Mod, 'file' | 'hash'> = { id: o.id as string, name: (o.name as string).trim() };
    if (rule) {
      mod.when = when(o.when);
      mod.do = steps(o.do, 'step', budget);
    }
    if ('surface' in o) mod.surface = surface(o.surface, budget);
    return { mod };
  } catch (err) {
    if (err instanceof Refused) return { refusal: err.refusal };
    throw err;
  }
}

/** SHA-256 of the text's UTF-8 bytes, in lower-case hex. */
export async function contentHash(contents: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(contents));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function idOf(contents: string): string | null {
  try {
    const id = (JSON.parse(contents) as { id?: unknown } | null)?.id;
    return typeof id === 'string' && MOD_ID.test(id) ? id : null;
  } catch {
    return null;
  }
}

const byName = (a: ModFile, b: ModFile) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

/** Every file checked, in file-name order; the first file of an id wins, later ones are refused. */
export async function readMods(files: readonly ModFile[]): Promise<{ mods: Mod[]; refused: RefusedFile[] }> {
  const mods: Mod[] = [];
  const refused: RefusedFile[] = [];
  const owner = new Map<string, string>();
  for (const f of [...files].sort(byName)) {
    const r = checkMod(f.contents);
    if ('refusal' in r) {
      refused.push({ file: f.name, refusal: r.refusal });
      // A first file with a mistake still holds its id: a later copy does not start acting in its place.
      const id = r.refusal.code === 'too-large' || r.refusal.code === 'too-deep' ? null : idOf(f.contents);
      if (id !== null && !owner.has(id)) owner.set(id, f.name);
      continue;
    }
    const winner = owner.get(r.mod.id);
    if (winner !== undefined) {
      refused.push({ file: f.name, refusal: { code: 'duplicate-id', id: r.mod.id, winner } });
      continue;
    }
    owner.set(r.mod.id, f.name);
    mods.push({ ...r.mod, file: f.name, hash: await contentHash(f.contents) });
  }
  return { mods, refused };
}
