// The operator's word on each mod, as kept in the settings: acknowledged
// (bound to the file's content hash, so a file changed on disk stops acting
// until it is acknowledged again), disabled, and the steps granted to run
// without a card. Anything unreadable grants nothing.

import type { Mod } from './modFile';

export const ACK_KEY = 'mods_acknowledged';
export const ACK_HASHES_KEY = 'mods_acknowledged_hashes';
export const DISABLED_KEY = 'mods_disabled';
/** Agreed flows; the steps a mod may run without a card are kept under `autofire`. */
export const CONSENT_KEY = 'flow_consent';

export interface Grant {
  /** The content hash the grant was given for: a changed file loses it. */
  hash: string;
  /** Step keys ("when:0", "block:3:1"). */
  steps: string[];
}

export interface Vouch {
  acknowledged: string[];
  hashes: Record<string, string>;
  disabled: string[];
  grants: Record<string, Grant>;
  /** The rest of the consent setting, kept as it was. */
  otherConsent: Record<string, unknown>;
}

export const EMPTY_VOUCH: Vouch = { acknowledged: [], hashes: {}, disabled: [], grants: {}, otherConsent: {} };

export type ModState = 'active' | 'unacknowledged' | 'changed' | 'disabled';

function parse(text: string | null | undefined): unknown {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
/** The record's own entry: a mod's id may be "constructor", which every object answers to. */
export const own = <T>(rec: Record<string, T>, key: string): T | undefined => (Object.hasOwn(rec, key) ? rec[key] : undefined);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function parseVouch(texts: { ack: string | null; hashes: string | null; disabled: string | null; consent: string | null }): Vouch {
  const h = parse(texts.hashes);
  const hashes: Record<string, string> = {};
  if (isObj(h)) for (const [id, v] of Object.entries(h)) if (typeof v === 'string') hashes[id] = v;
  const c = parse(texts.consent);
  const otherConsent: Record<string, unknown> = isObj(c) ? { ...c } : {};
  const grants: Record<string, Grant> = {};
  const g = otherConsent.autofire;
  delete otherConsent.autofire;
  if (isObj(g)) {
    for (const [id, v] of Object.entries(g)) {
      if (isObj(v) && typeof v.hash === 'string') grants[id] = { hash: v.hash, steps: strings(v.steps) };
    }
  }
  return { acknowledged: strings(parse(texts.ack)), hashes, disabled: strings(parse(texts.disabled)), grants, otherConsent };
}

/** Whether a mod acts: only when acknowledged for exactly this content and not disabled. */
export function modState(mod: Pick<Mod, 'id' | 'hash'>, v: Vouch): ModState {
  const acked = v.acknowledged.includes(mod.id) && own(v.hashes, mod.id) === mod.hash;
  if (!acked) return v.acknowledged.includes(mod.id) || Object.hasOwn(v.hashes, mod.id) ? 'changed' : 'unacknowledged';
  return v.disabled.includes(mod.id) ? 'disabled' : 'active';
}

export function acknowledge(v: Vouch, mod: Pick<Mod, 'id' | 'hash'>): Vouch {
  const acknowledged = v.acknowledged.includes(mod.id) ? v.acknowledged : [...v.acknowledged, mod.id];
  // Grants given for an earlier content of the file do not carry over.
  const grants = { ...v.grants };
  if (own(grants, mod.id) && grants[mod.id].hash !== mod.hash) delete grants[mod.id];
  return { ...v, acknowledged, hashes: { ...v.hashes, [mod.id]: mod.hash }, grants };
}

export function setDisabled(v: Vouch, id: string, disabled: boolean): Vouch {
  const rest = v.disabled.filter((x) => x !== id);
  return { ...v, disabled: disabled ? [...rest, id] : rest };
}

/** True when the step of this content of the mod may run without a card. */
export function granted(v: Vouch, mod: Pick<Mod, 'id' | 'hash'>, stepKey: string): boolean {
  const g = own(v.grants, mod.id);
  return !!g && g.hash === mod.hash && g.steps.includes(stepKey);
}

export function setGrant(v: Vouch, mod: Pick<Mod, 'id' | 'hash'>, stepKey: string, on: boolean): Vouch {
  const g = own(v.grants, mod.id);
  const steps = g && g.hash === mod.hash ? g.steps.filter((s) => s !== stepKey) : [];
  if (on) steps.push(stepKey);
  const grants = { ...v.grants };
  if (steps.length > 0) grants[mod.id] = { hash: mod.hash, steps };
  else delete grants[mod.id];
  return { ...v, grants };
}

export function revokeAllGrants(v: Vouch): Vouch {
  return { ...v, grants: {} };
}

/** The four settings rows as JSON text, in the shape they are read back. */
export function vouchRows(v: Vouch): { key: string; valueJson: string }[] {
  return [
    { key: ACK_KEY, valueJson: JSON.stringify(v.acknowledged) },
    { key: ACK_HASHES_KEY, valueJson: JSON.stringify(v.hashes) },
    { key: DISABLED_KEY, valueJson: JSON.stringify(v.disabled) },
    { key: CONSENT_KEY, valueJson: JSON.stringify({ ...v.otherConsent, autofire: v.grants }) },
  ];
}
