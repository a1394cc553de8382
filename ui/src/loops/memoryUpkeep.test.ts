import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import { createMemoryUpkeep, DOWN_RETRY_MS, RECOVERY_WAIT_MS, SWEEP_MAX_RUNS } from './memoryUpkeep';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

/** A core whose embedding server is up or down, and whose sweep updates `stale` rows once the server is up. */
function setup(opts: { up?: boolean; stale?: number[] } = {}) {
  const world = { up: opts.up ?? true, stale: [...(opts.stale ?? [])], sweepsRunning: 0, mostAtOnce: 0 };
  const reports: unknown[] = [];
  const core = fakeCore({
    embed_text: () => {
      if (!world.up) throw 'embedding: embedding model file not found on disk: nomic-embed-text-v1.5.Q4_K_M.gguf';
      return [0, 0, 128, 63];
    },
    db_reembed_stale: async () => {
      world.sweepsRunning++;
      world.mostAtOnce = Math.max(world.mostAtOnce, world.sweepsRunning);
      await Promise.resolve();
      world.sweepsRunning--;
      if (!world.up) return { swept: false, updated: 0 };
      return { swept: true, updated: world.stale.shift() ?? 0 };
    },
    db_run_memory_retention: () => ({ superseded_deleted: 0, aged_deleted: 0, capped: false }),
  });
  const upkeep = createMemoryUpkeep({ invoke: core.invoke, report: (_s, err) => reports.push(err) });
  return { core, upkeep, world, reports };
}

describe('memory upkeep', () => {
  it('logs each embedding in the usage log and asks to keep the vector only when told', async () => {
    const t = setup();
    vi.setSystemTime(1_000_000);
    expect(await t.upkeep.embed('Öffnungszeiten 🕘', 'query')).toEqual([0, 0, 128, 63]);
    await t.upkeep.embed('tool text', 'document', { save: true });
    expect(t.core.of('embed_text').map((c) => c.args)).toEqual([
      { text: 'Öffnungszeiten 🕘', task: 'query' },
      { text: 'tool text', task: 'document', save: true },
    ]);
    const [first, second] = t.core.of('db_log_usage').map((c) => c.args.entry);
    expect(first).toEqual({
      ts: 1_000_000, lane: 'embed', purpose: 'embed query', provider: null, model_id: null,
      prompt_chars: 16, completion_chars: 0, prompt_tokens: null, completion_tokens: null, took_ms: 0,
    });
    expect(second.purpose).toBe('embed document');
    expect(t.upkeep.state().server).toBe('ready');
  });

  it('a failed embedding marks the server down and is not logged; the sweep retries until the server is back', async () => {
    const t = setup({ up: false, stale: [1] });
    await expect(t.upkeep.embed('We close at 6 pm on Saturdays', 'document')).rejects.toMatch(/^embedding: /);
    expect(t.upkeep.state()).toEqual({ server: 'down', error: expect.stringContaining('model file not found'), sweeping: false });
    expect(t.core.of('db_log_usage')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(DOWN_RETRY_MS);
    expect(t.core.of('db_reembed_stale')).toHaveLength(1);
    expect(t.upkeep.state().server).toBe('down');
    t.world.up = true;
    await vi.advanceTimersByTimeAsync(DOWN_RETRY_MS);
    // updated 1, then a run that updates nothing ends the series
    expect(t.core.of('db_reembed_stale')).toHaveLength(3);
    expect(t.upkeep.state()).toEqual({ server: 'ready', error: null, sweeping: false });
    await vi.advanceTimersByTimeAsync(DOWN_RETRY_MS * 3);
    expect(t.core.of('db_reembed_stale')).toHaveLength(3);
  });

  it('an embedding that works again after a failure starts the sweep, and a query waits for it', async () => {
    const t = setup({ up: false, stale: [2] });
    await expect(t.upkeep.embed('x', 'document')).rejects.toBeTruthy();
    t.world.up = true;
    await t.upkeep.embedQuery('When do you close on Saturday?');
    expect(t.core.names().filter((n) => n !== 'db_log_usage')).toEqual(['embed_text', 'embed_text', 'db_reembed_stale', 'db_reembed_stale']);
    // The next query does not wait: nothing was down.
    await t.upkeep.embedQuery('again');
    expect(t.core.of('db_reembed_stale')).toHaveLength(2);
  });

  it('a query waits for a long sweep only for a while', async () => {
    let up = false;
    const core = fakeCore({
      embed_text: () => {
        if (!up) throw 'embedding: down';
        return [1, 2, 3, 4];
      },
      db_reembed_stale: () => new Promise(() => {}), // thousands of rows to read
    });
    const upkeep = createMemoryUpkeep({ invoke: core.invoke, report: () => {} });
    await expect(upkeep.embed('x', 'document')).rejects.toBeTruthy();
    up = true;
    let answered = false;
    const q = upkeep.embedQuery('question').then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(RECOVERY_WAIT_MS - 1);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await q;
    expect(upkeep.state().sweeping).toBe(true);
  });

  it(`repeats the sweep while it updates rows, at most ${SWEEP_MAX_RUNS} runs, and never runs two at once`, async () => {
    const t = setup({ stale: Array(SWEEP_MAX_RUNS * 3).fill(3) });
    const first = t.upkeep.sweep();
    const second = t.upkeep.sweep(); // asked while running: one more series afterwards
    const third = t.upkeep.sweep();
    expect(t.upkeep.state().sweeping).toBe(true);
    await Promise.all([first, second, third]);
    expect(t.core.of('db_reembed_stale')).toHaveLength(SWEEP_MAX_RUNS * 2);
    expect(t.world.mostAtOnce).toBe(1);
    expect(t.upkeep.state().sweeping).toBe(false);
    await t.upkeep.settled();
  });

  it('after start: one sweep series and one retention run; failures are reported, not thrown', async () => {
    const t = setup();
    t.upkeep.start();
    await t.upkeep.settled();
    await vi.runAllTimersAsync();
    expect(t.core.of('db_reembed_stale')).toHaveLength(1);
    expect(t.core.of('db_run_memory_retention')).toHaveLength(1);

    const failing = fakeCore({
      db_reembed_stale: () => {
        throw 'db: db not initialized';
      },
      db_run_memory_retention: () => {
        throw 'db: sqlite: disk I/O error';
      },
    });
    const reports: unknown[] = [];
    const u = createMemoryUpkeep({ invoke: failing.invoke, report: (_s, e) => reports.push(e) });
    u.start();
    await u.settled();
    await vi.runAllTimersAsync();
    expect(reports).toEqual(['db: db not initialized', 'db: sqlite: disk I/O error']);
  });
});
