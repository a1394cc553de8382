// The model-usage view's periods: today, 7 days, 30 days or everything, each
// compared with the equally long period just before it.

export const PERIODS = ['today', '7d', '30d', 'all'] as const;
export type Period = (typeof PERIODS)[number];

const DAY = 86_400_000;

export interface PeriodBounds {
  sinceMs: number;
  /** Start of the period before; null for everything. */
  beforeSinceMs: number | null;
}

/** Today starts at local midnight and is compared with the whole of yesterday. */
export function periodBounds(period: Period, now: number): PeriodBounds {
  switch (period) {
    case 'today': {
      const d = new Date(now);
      const midnight = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
      const d2 = new Date(midnight - 1);
      return { sinceMs: midnight, beforeSinceMs: new Date(d2.getFullYear(), d2.getMonth(), d2.getDate()).getTime() };
    }
    case '7d':
      return { sinceMs: now - 7 * DAY, beforeSinceMs: now - 14 * DAY };
    case '30d':
      return { sinceMs: now - 30 * DAY, beforeSinceMs: now - 60 * DAY };
    case 'all':
      return { sinceMs: 0, beforeSinceMs: null };
  }
}

export interface UsageSummaryRow {
  lane: string;
  purpose: string;
  requests: number;
  prompt_chars: number;
  completion_chars: number;
}

export interface UsageCompared extends UsageSummaryRow {
  /** Requests of the period before; null when there is no period before. */
  before: number | null;
}

/** The current totals beside the period before; a lane and purpose used only before shows with 0 now. */
export function compareUsage(now: readonly UsageSummaryRow[], before: readonly UsageSummaryRow[] | null): UsageCompared[] {
  const key = (r: UsageSummaryRow) => `${r.lane}\u0000${r.purpose}`;
  const prev = new Map((before ?? []).map((r) => [key(r), r.requests]));
  const out: UsageCompared[] = now.map((r) => ({ ...r, before: before ? (prev.get(key(r)) ?? 0) : null }));
  const seen = new Set(now.map(key));
  for (const r of before ?? []) {
    if (!seen.has(key(r))) out.push({ lane: r.lane, purpose: r.purpose, requests: 0, prompt_chars: 0, completion_chars: 0, before: r.requests });
  }
  return out;
}
