// The membrane in front of the card door: an observation that is too old, that
// repeats the last accepted value, or that contradicts a more trusted source
// keeps its card out.

export interface Observation {
  key: string;
  value: unknown;
  source: string;
  ageMs: number;
  confidence?: number;
}

export type MembraneRefusal = 'membrane-stale' | 'membrane-unchanged' | 'membrane-lower-trust';

export const OBSERVATION_MAX_AGE_MS = 21_600_000; // six hours

const TRUST: Record<string, number> = {
  portal: 1,
  calendar: 1,
  db: 1,
  manual: 1,
  'uia-rich': 0.9,
  model: 0.7,
  ocr: 0.6,
  webBadge: 0.5,
};

export function sourceTrust(source: string): number {
  return Object.hasOwn(TRUST, source) ? TRUST[source] : 0.4;
}

function same(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

export function judgeObservation(obs: Observation, last: Observation | undefined): MembraneRefusal | null {
  if (obs.ageMs > OBSERVATION_MAX_AGE_MS) return 'membrane-stale';
  if (!last) return null;
  if (same(last.value, obs.value)) return 'membrane-unchanged';
  if (sourceTrust(last.source) > sourceTrust(obs.source)) return 'membrane-lower-trust';
  return null;
}
