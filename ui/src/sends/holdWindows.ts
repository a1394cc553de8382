// Hold windows per lane: how long an approved send waits, undoable, before it
// goes. The operator's choice lives in the setting "send_hold_v1".

export const LANES = ['web-send', 'mail-send', 'uia-fill', 'practice'] as const;
export type Lane = (typeof LANES)[number];

export const HOLD_SETTING_KEY = 'send_hold_v1';
export const DEFAULT_HOLD_SECONDS: Readonly<Record<Lane, number>> = { 'web-send': 10, 'mail-send': 15, 'uia-fill': 10, practice: 10 };
export const HOLD_STEPS_SECONDS = [10, 15, 30, 60, 120] as const;
export const MIN_HOLD_MS = 10_000;
export const HOLD_SECONDS_MIN = 10;
export const HOLD_SECONDS_MAX = 300;
/** The window a card without a held lane names in its note. */
export const UNHELD_NOTE_SECONDS = 15;
/** The window of a hold armed without one. */
export const DEFAULT_ENQUEUE_HOLD_MS = 15_000;

export const HANDLER_LANE: Readonly<Record<string, Lane>> = {
  'web-send': 'web-send',
  'mail-send': 'mail-send',
  'form-fill': 'uia-fill',
  'act-noop': 'practice',
};

export function isLane(v: unknown): v is Lane {
  return typeof v === 'string' && (LANES as readonly string[]).includes(v);
}

/**
 * The four lanes' seconds from the setting's JSON text. Anything off in any
 * lane (a missing or extra key, a fraction, a value outside 10 to 300) makes
 * all four the defaults.
 */
export function parseHoldSetting(text: string | null | undefined): Record<Lane, number> {
  const defaults = { ...DEFAULT_HOLD_SECONDS };
  if (typeof text !== 'string') return defaults;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return defaults;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return defaults;
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o);
  if (keys.length !== LANES.length || !LANES.every((l) => keys.includes(l))) return defaults;
  const out = {} as Record<Lane, number>;
  for (const l of LANES) {
    const s = o[l];
    if (typeof s !== 'number' || !Number.isInteger(s) || s < HOLD_SECONDS_MIN || s > HOLD_SECONDS_MAX) return defaults;
    out[l] = s;
  }
  return out;
}

export function holdMsOf(seconds: number): number {
  return Math.max(seconds * 1000, MIN_HOLD_MS);
}

/** The next step up or down from the current seconds. */
export function stepHold(seconds: number, dir: 1 | -1): number {
  const steps = HOLD_STEPS_SECONDS as readonly number[];
  if (dir > 0) return steps.find((s) => s > seconds) ?? steps[steps.length - 1];
  return [...steps].reverse().find((s) => s < seconds) ?? steps[0];
}
