// When a scheduled button of a mod runs: every day, week or month at a local
// time of day. A missed moment is caught up once, only within a couple of
// hours; otherwise it is skipped with a note. What was handled last is kept
// per button, so a restart neither repeats nor loses a run.

import type { Schedule } from './modFile';

/** How late a missed moment may still be caught up. */
export const CATCH_UP_MS = 2 * 60 * 60 * 1000;
export const SCHEDULE_KEY = 'mod_schedule_state';

/** Local calendar and wall time, injected so tests can use a zone with a daylight-saving gap. */
export interface LocalZone {
  /** The local calendar date of an instant (month 0 to 11). */
  date(ms: number): { year: number; month: number; day: number };
  /** The instant of a local wall time; a time inside a daylight-saving gap lands after the gap. */
  instant(year: number, month: number, day: number, hour: number, minute: number): number;
}

export const systemZone: LocalZone = {
  date(ms) {
    const d = new Date(ms);
    return { year: d.getFullYear(), month: d.getMonth(), day: d.getDate() };
  },
  instant: (y, mo, d, h, mi) => new Date(y, mo, d, h, mi).getTime(),
};

interface Day {
  year: number;
  month: number;
  day: number;
}

/** Pure calendar arithmetic, free of any zone. */
function addDays(d: Day, n: number): Day & { weekday: number } {
  const u = new Date(Date.UTC(d.year, d.month, d.day + n));
  return { year: u.getUTCFullYear(), month: u.getUTCMonth(), day: u.getUTCDate(), weekday: u.getUTCDay() };
}

function candidateDays(s: Schedule, today: Day): Day[] {
  switch (s.every) {
    case 'day':
      return [0, -1, -2].map((n) => addDays(today, n));
    case 'week':
      return Array.from({ length: 15 }, (_, i) => addDays(today, -i)).filter((d) => d.weekday === s.weekday);
    case 'month':
      return [0, -1, -2].map((n) => {
        const u = new Date(Date.UTC(today.year, today.month + n, 1));
        return { year: u.getUTCFullYear(), month: u.getUTCMonth(), day: s.dayOfMonth };
      });
  }
}

/** The latest planned moment at or before `now`. */
export function latestPlanned(s: Schedule, now: number, zone: LocalZone = systemZone): number {
  let best = -Infinity;
  for (const d of candidateDays(s, zone.date(now))) {
    const at = zone.instant(d.year, d.month, d.day, s.at.hour, s.at.minute);
    if (at <= now && at > best) best = at;
  }
  return best;
}

export type ScheduleStep =
  /** Nothing new since the moment handled last. */
  | { kind: 'wait' }
  /** First sight of this button, or a clock put right after running ahead: moments before now are not owed. */
  | { kind: 'baseline'; planned: number }
  /** The mod did not act at that moment (not acknowledged or disabled): it never fires for it. */
  | { kind: 'pass'; planned: number }
  | { kind: 'run'; planned: number; late: boolean }
  | { kind: 'skip'; planned: number; why: 'late' | 'paused' };

export function scheduleStep(
  s: Schedule,
  lastHandled: number | undefined,
  now: number,
  opts: { active: boolean; paused: boolean; zone?: LocalZone },
): ScheduleStep {
  const planned = latestPlanned(s, now, opts.zone);
  if (!Number.isFinite(planned)) return { kind: 'wait' };
  // A moment handled further ahead of now than a catch-up reaches was handled
  // under a clock that ran ahead and has since been put right: counted from
  // now, as at first sight, or the button would stay silent until that date.
  // A clock put back by less keeps waiting, so the moment just run never repeats.
  if (lastHandled === undefined || lastHandled - now > CATCH_UP_MS) return { kind: 'baseline', planned };
  if (planned <= lastHandled) return { kind: 'wait' };
  if (!opts.active) return { kind: 'pass', planned };
  if (opts.paused) return { kind: 'skip', planned, why: 'paused' };
  const lateBy = now - planned;
  if (lateBy > CATCH_UP_MS) return { kind: 'skip', planned, why: 'late' };
  return { kind: 'run', planned, late: lateBy > 60_000 };
}

/** Per button ("<mod id>#<block>"): the planned moment handled last. */
export type ScheduleState = Record<string, { last: number }>;

export function parseScheduleState(text: string | null | undefined): ScheduleState {
  let v: unknown;
  try {
    v = typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    return {};
  }
  const out: ScheduleState = {};
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, e] of Object.entries(v as Record<string, unknown>)) {
    const last = (e as { last?: unknown } | null)?.last;
    if (typeof last === 'number' && Number.isFinite(last)) out[k] = { last };
  }
  return out;
}

export const scheduleKey = (modId: string, block: number) => `${modId}#${block}`;
