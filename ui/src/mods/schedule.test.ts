import { describe, expect, it } from 'vitest';
import { latestPlanned, parseScheduleState, scheduleStep } from './schedule';
import { GAP_UTC, gapZone } from './testFixtures';

const local = (d: number, h: number, mi = 0, month = 2) => gapZone.instant(2027, month, d, h, mi);

describe('when a scheduled button runs', () => {
  const daily = { every: 'day' as const, at: { hour: 8, minute: 30 } };
  const opts = { active: true, paused: false, zone: gapZone };

  it.each([
    ['first sight: nothing is owed', daily, undefined, local(10, 9), { kind: 'baseline', planned: local(10, 8, 30) }],
    ['before the time: wait', daily, local(9, 8, 30), local(10, 8, 29), { kind: 'wait' }],
    ['at the time: run once', daily, local(9, 8, 30), local(10, 8, 30), { kind: 'run', planned: local(10, 8, 30), late: false }],
    ['the same moment again: wait', daily, local(10, 8, 30), local(10, 8, 31), { kind: 'wait' }],
    ['missed, within two hours: one catch-up', daily, local(9, 8, 30), local(10, 10, 29), { kind: 'run', planned: local(10, 8, 30), late: true }],
    ['three days missed, now within two hours of the latest: one run', daily, local(6, 8, 30), local(10, 9), { kind: 'run', planned: local(10, 8, 30), late: true }],
    ['missed, more than two hours: skipped', daily, local(9, 8, 30), local(10, 10, 31), { kind: 'skip', planned: local(10, 8, 30), why: 'late' }],
    ['the clock put back a little just after a run: no repeat', daily, local(10, 8, 30), local(10, 8, 20), { kind: 'wait' }],
    // The run in June was made under a clock months ahead; once it is put right, waiting for June would lose every run till then.
    ['the clock ran months ahead and was put right: counted from now', daily, local(10, 8, 30, 5), local(10, 9), { kind: 'baseline', planned: local(10, 8, 30) }],
  ] as const)('%s', (_, s, last, now, want) => {
    expect(scheduleStep(s, last, now, opts)).toEqual(want);
  });

  it('a mod that was not active at its moment never fires for it; a paused one skips with a note', () => {
    expect(scheduleStep(daily, local(9, 8, 30), local(10, 8, 30), { ...opts, active: false })).toEqual({ kind: 'pass', planned: local(10, 8, 30) });
    expect(scheduleStep(daily, local(9, 8, 30), local(10, 8, 30), { ...opts, paused: true })).toEqual({ kind: 'skip', planned: local(10, 8, 30), why: 'paused' });
  });

  it('finds the latest weekly and monthly moment', () => {
    // 2027-03-10 is a Wednesday.
    expect(latestPlanned({ every: 'week', weekday: 1, at: { hour: 9, minute: 0 } }, local(10, 12), gapZone)).toBe(local(8, 9));
    expect(latestPlanned({ every: 'week', weekday: 3, at: { hour: 9, minute: 0 } }, local(10, 8), gapZone)).toBe(local(3, 9));
    expect(latestPlanned({ every: 'month', dayOfMonth: 15, at: { hour: 7, minute: 0 } }, local(10, 12), gapZone)).toBe(local(15, 7, 0, 1));
    expect(latestPlanned({ every: 'month', dayOfMonth: 28, at: { hour: 7, minute: 0 } }, gapZone.instant(2027, 0, 5, 0, 0), gapZone)).toBe(
      gapZone.instant(2026, 11, 28, 7, 0),
    );
  });

  it('a time inside the daylight-saving gap runs once, just after the gap', () => {
    const gap = { every: 'day' as const, at: { hour: 2, minute: 30 } };
    const planned = latestPlanned(gap, local(28, 12), gapZone);
    expect(planned).toBe(GAP_UTC + 30 * 60_000); // 03:30 local
    let last = latestPlanned(gap, local(27, 12), gapZone);
    const runs: number[] = [];
    for (let now = local(27, 12); now < local(29, 12); now += 30_000) {
      const step = scheduleStep(gap, last, now, opts);
      if (step.kind === 'run') runs.push(step.planned);
      if (step.kind !== 'wait') last = step.planned;
    }
    expect(runs).toEqual([planned, local(29, 2, 30)]);
  });

  it('reads back its state, dropping what is not a moment', () => {
    expect(parseScheduleState('{"a#2":{"last":5},"b#1":{"last":"x"},"c":null}')).toEqual({ 'a#2': { last: 5 } });
    expect(parseScheduleState('nope')).toEqual({});
  });
});
