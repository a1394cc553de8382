import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFeed, FEED_PAGE, FEED_REFRESH_MS, type FeedRow } from './feed';
import { startOfLocalDay } from '../queue/clock';

const DAY0 = new Date(2026, 2, 10, 15, 0, 0).getTime();

function row(id: number, ts = DAY0): FeedRow {
  return { id, watcher_id: 'screen:x', classification: 'unchanged', card_id: null, ts, card_source_kind: null, card_source_ref: null, took_ms: 1, repeat_count: 0, card_practice: false };
}

/** A fake store: every row with id > afterId and ts >= sinceMs, in id order, limited. */
function fakeLog(rows: FeedRow[]) {
  const calls: { sinceMs: number; afterId: number; limit: number }[] = [];
  let inflight = 0;
  let maxInflight = 0;
  let fail = false;
  const invoke = vi.fn(async (cmd: string, args: any) => {
    expect(cmd).toBe('db_list_action_log_attributed');
    calls.push(args);
    inflight++;
    maxInflight = Math.max(maxInflight, inflight);
    await new Promise((r) => setTimeout(r, 5));
    inflight--;
    if (fail) throw 'db: disk I/O error';
    return rows.filter((r) => r.id > args.afterId && r.ts >= args.sinceMs).slice(0, args.limit);
  });
  return { invoke, calls, maxInflight: () => maxInflight, setFail: (f: boolean) => (fail = f), rows };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(DAY0);
});
afterEach(() => vi.useRealTimers());

describe('action-log feed', () => {
  it('pages while a page comes back full, after the highest id seen', async () => {
    const log = fakeLog(Array.from({ length: FEED_PAGE * 2 + 5 }, (_, i) => row(i + 1)));
    const feed = createFeed({ invoke: log.invoke as any });
    const off = feed.watch(() => {});
    await vi.advanceTimersByTimeAsync(100);
    expect(log.calls).toEqual([
      { sinceMs: startOfLocalDay(DAY0), afterId: 0, limit: 2000 },
      { sinceMs: startOfLocalDay(DAY0), afterId: 2000, limit: 2000 },
      { sinceMs: startOfLocalDay(DAY0), afterId: 4000, limit: 2000 },
    ]);
    expect(feed.state().rows).toHaveLength(4005);
    off();
  });

  it('never runs two fetches at once however often it is woken', async () => {
    const log = fakeLog([row(1)]);
    const feed = createFeed({ invoke: log.invoke as any });
    const off = feed.watch(() => {});
    for (let i = 0; i < 5; i++) feed.wake();
    await vi.advanceTimersByTimeAsync(100);
    expect(log.maxInflight()).toBe(1);
    // the wakes during the first fetch fold into one more fetch
    expect(log.calls).toHaveLength(2);
    expect(log.calls[1].afterId).toBe(1);
    expect(feed.state().rows.map((r) => r.id)).toEqual([1]);
    off();
  });

  it('refreshes every ten seconds while watched and stops when nobody watches', async () => {
    const log = fakeLog([]);
    const feed = createFeed({ invoke: log.invoke as any });
    const off = feed.watch(() => {});
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS * 3 + 100);
    expect(log.calls).toHaveLength(4);
    off();
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS * 3);
    expect(log.calls).toHaveLength(4);
  });

  it('a ledger event while nobody watches causes no fetch', async () => {
    const log = fakeLog([row(1)]);
    const feed = createFeed({ invoke: log.invoke as any });
    feed.wake();
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS * 2);
    expect(log.invoke).not.toHaveBeenCalled();
  });

  it('completes the old day at midnight, then keeps only the new day', async () => {
    const late = new Date(2026, 2, 10, 23, 59, 58).getTime();
    vi.setSystemTime(late);
    const rows = [row(1, late)];
    const log = fakeLog(rows);
    const feed = createFeed({ invoke: log.invoke as any });
    const off = feed.watch(() => {});
    await vi.advanceTimersByTimeAsync(50);
    rows.push(row(2, late + 1000), row(3, late + 5000));
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS);
    const newDay = startOfLocalDay(late + 5000);
    expect(log.calls.map((c) => [c.sinceMs, c.afterId])).toEqual([
      [startOfLocalDay(late), 0],
      [startOfLocalDay(late), 1],
      [newDay, 3],
    ]);
    expect(feed.state().rows.map((r) => r.id)).toEqual([3]);
    off();
  });

  it('turns degraded once on failure and recovers on the next success', async () => {
    const log = fakeLog([row(1)]);
    const degraded = vi.fn();
    const feed = createFeed({ invoke: log.invoke as any, onDegraded: degraded });
    log.setFail(true);
    const off = feed.watch(() => {});
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS * 2 + 100);
    expect(feed.state().degraded).toBe(true);
    expect(degraded).toHaveBeenCalledTimes(1);
    log.setFail(false);
    await vi.advanceTimersByTimeAsync(FEED_REFRESH_MS);
    expect(feed.state().degraded).toBe(false);
    expect(feed.state().rows.map((r) => r.id)).toEqual([1]);
    off();
  });
});
