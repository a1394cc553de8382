import { describe, expect, it, vi } from 'vitest';
import { fakeCore, pinClock } from '../testing/fakeCore';
import type { Admit } from '../queue/queue';
import type { ScreenLoopDef } from './screenDefs';
import { AUTO_PAUSE_AFTER, createScreenLoops, PASS_LIMIT_MS, RETRY_MS, type ChatMirror } from './screenLoops';

pinClock(1_700_000_000_000);

const CADENCE = 60_000;
const PNG = 'data:image/png;base64,iVBORw==';
const def = (over: Partial<ScreenLoopDef> = {}): ScreenLoopDef => ({
  id: 'L1',
  source: { appName: 'Acme Mail', title: 'Inbox (3)' },
  cadenceMs: CADENCE,
  draftMode: 'mirror',
  enabled: true,
  reader: 'ocr',
  ...over,
});

/** Distinct difference hashes, far apart, so each one counts as a moved picture. */
const HASHES = ['0000000000000000', 'ffffffffffffffff', '00000000ffffffff', 'ffffffff00000000'];

interface World {
  window: { id: number; title: string; app_name: string; is_minimized: boolean } | null;
  findError: string | null;
  captureError: string | null;
  dhash: string;
  text: string;
  lane: string;
  overCap: boolean;
  tree: { ascii: string; verdict: string };
  hang: boolean;
  log: unknown[];
}

function setup(opts: { defs?: ScreenLoopDef[]; mirror?: ChatMirror; admit?: Admit; cooling?: boolean } = {}) {
  const w: World = {
    window: { id: 7, title: 'Inbox (3)', app_name: 'Acme Mail', is_minimized: false },
    findError: null,
    captureError: null,
    dhash: HASHES[0],
    text: 'Can you book me for Friday?',
    lane: 'needs_reasoning',
    overCap: false,
    tree: { ascii: '', verdict: 'opaque' },
    hang: false,
    log: [],
  };
  const core = fakeCore({
    mem_status: () => ({ avail_mb: 100, used_pct: w.overCap ? 93 : 40, cap_pct: 90, over_cap: w.overCap }),
    find_window: () => {
      if (w.findError) throw w.findError;
      return w.window;
    },
    capture_window: () => {
      if (w.hang) return new Promise(() => {});
      if (w.captureError) throw w.captureError;
      return { id: 7, title: w.window?.title ?? '', width: 10, height: 10, png: PNG, captured_at_ms: 1, dhash: w.dhash, tiles: '' };
    },
    pp_ocr_boxes: () => (w.text === '' ? [] : [{ text: w.text, x: 0, y: 0, w: 100, h: 10, conf: 0.8 }]),
    uia_read_tree: () => w.tree,
    run_smart_regex: () => ({ task: 'classify', raw: ` ${w.lane.toUpperCase()} `, elapsed_ms: 1, model: 'tiny' }),
    db_list_action_log: () => w.log,
  });
  let paused = false;
  let cards = 0;
  const admit = vi.fn(opts.admit ?? ((() => ({ admitted: true, id: `card-${++cards}` })) as Admit));
  const autoPause = vi.fn(async () => {});
  const report = vi.fn();
  const notify = vi.fn();
  const loops = createScreenLoops({
    invoke: core.invoke,
    admit,
    isPaused: () => paused,
    modelCoolingDown: () => opts.cooling === true,
    ensureModel: async () => {
      if (paused) throw 'paused (panic-stop): the local model was not started. Nothing was sent.';
    },
    autoPause,
    report,
    notify,
    texts: () => ({ windowGone: 'GONE', autoPaused: (n) => `FAILED ${n}` }),
    mirror: opts.mirror,
  });
  loops.reload(opts.defs ?? [def()]);
  const rows = () => core.of('db_log_action').map((c) => c.args.entry);
  const outcomes = () => rows().map((r) => r.classification);
  const tick = () => vi.advanceTimersByTimeAsync(CADENCE);
  return { w, core, loops, admit, autoPause, report, notify, rows, outcomes, tick, pause: (p: boolean) => (paused = p) };
}

describe('a screen pass', () => {
  it('reads a moved picture, classifies it and proposes a card', async () => {
    const t = setup();
    await t.tick();
    expect(t.core.names()).toEqual(['mem_status', 'find_window', 'capture_window', 'pp_ocr_boxes', 'run_smart_regex', 'db_log_usage', 'db_log_action']);
    expect(t.core.of('db_log_usage')[0].args.entry).toMatchObject({ lane: 'local', purpose: 'bullet classify' });
    expect(t.core.of('find_window')[0].args).toEqual({ appName: 'Acme Mail', title: 'Inbox (3)' });
    expect(t.core.of('pp_ocr_boxes')[0].args.png).toBe(PNG.slice(PNG.indexOf(',') + 1));
    expect(t.core.of('run_smart_regex')[0].args).toEqual({
      task: 'classify',
      input: 'App: Acme Mail\nWindow title: Inbox (3)\nVisible content (OCR):\nCan you book me for Friday?',
      patient: true,
    });
    const [proposal, obs] = t.admit.mock.calls[0];
    expect(proposal).toMatchObject({
      kind: 'decision',
      badge: 'Acme Mail',
      badgeTone: 'message',
      time: 'just now',
      title: 'Needs judgment on Acme Mail',
      body: ['From Acme Mail · classified needs_reasoning', 'Can you book me for Friday?'],
      source: { kind: 'watcher', ref: 'screen:L1' },
      kindHint: 'alert',
    });
    expect(proposal.hash).toMatch(/^screen:L1:[0-9a-f]{8}$/);
    expect(obs).toEqual({ key: 'screen:L1', value: proposal.hash.slice('screen:L1:'.length), source: 'ocr', confidence: 0.8, ageMs: 0 });
    expect(t.rows()).toEqual([
      { watcher_id: 'screen:L1', classification: 'carded', action_text: 'classify=needs_reasoning', took_ms: 0, card_id: 'card-1', ts: expect.any(Number) },
    ]);
  });

  it('skips an unchanged picture without reading or classifying it', async () => {
    const t = setup();
    await t.tick();
    await t.tick();
    expect(t.outcomes()).toEqual(['carded', 'unchanged-pixels']);
    expect(t.rows()[1].action_text).toBe('hamming ≤ 4');
    expect(t.core.of('pp_ocr_boxes')).toHaveLength(1);
    expect(t.core.of('run_smart_regex')).toHaveLength(1);
  });

  it('skips an unchanged text, and a changed text makes a new card', async () => {
    const t = setup();
    await t.tick();
    t.w.dhash = HASHES[1];
    await t.tick();
    t.w.dhash = HASHES[2];
    t.w.text = 'Please send the invoice';
    t.w.lane = 'routine';
    await t.tick();
    expect(t.outcomes()).toEqual(['carded', 'unchanged-text', 'carded']);
    expect(t.rows()[1].action_text).toBe('full-text hash unchanged');
    expect(t.admit.mock.calls[1][0].title).toBe('Review activity on Acme Mail');
  });

  it.each([
    ['mirrored chat', { kind: 'saved', count: 3 } as const, 'mirror', 'mirrored', '+3 message(s)'],
    ['chat with drafting', { kind: 'saved', count: 1 } as const, 'auto', 'conversation', '+1 message(s)'],
    ['chat save failed', { kind: 'failed' } as const, 'mirror', 'error', 'chat detected. Save failed; retrying next tick'],
    ['unstable identity', { kind: 'unstable' } as const, 'on-demand', 'dropped', 'chat: unstable identity, not mirrored'],
  ])('%s', async (_n, result, draftMode, outcome, detail) => {
    const mirror = vi.fn(async () => result);
    const t = setup({ mirror, defs: [def({ draftMode: draftMode as ScreenLoopDef['draftMode'] })] });
    await t.tick();
    expect(t.outcomes()).toEqual([outcome]);
    expect(t.rows()[0].action_text).toBe(detail);
    expect((mirror.mock.calls[0] as unknown[])[1]).toMatchObject({ watcherId: 'screen:L1', draftMode });
    expect(t.core.of('run_smart_regex')).toHaveLength(0);
  });

  it('a failed chat save retries the same picture on the next tick', async () => {
    const results = [{ kind: 'failed' } as const, { kind: 'saved', count: 2 } as const];
    const t = setup({ mirror: async () => results.shift()! });
    await t.tick();
    await t.tick();
    expect(t.outcomes()).toEqual(['error', 'mirrored']);
  });

  it.each([
    ['the model says drop', 'drop', 'Can you book me?', 'dropped', 'classify=drop'],
    ['a metrics dashboard', 'routine', 'Revenue $1,200 · conversion 3%', 'dropped', 'classify=drop'],
  ])('%s', async (_n, lane, text, outcome, detail) => {
    const t = setup();
    t.w.lane = lane;
    t.w.text = text;
    await t.tick();
    expect(t.outcomes()).toEqual([outcome]);
    expect(t.rows()[0].action_text).toBe(detail);
    expect(t.admit).not.toHaveBeenCalled();
  });

  it('a card the door refuses is logged with the reason', async () => {
    const t = setup({ admit: () => ({ admitted: false, reason: 'membrane-unchanged' }) });
    await t.tick();
    expect(t.rows()[0]).toMatchObject({ classification: 'unchanged-text', action_text: 'door: membrane-unchanged', card_id: null });
  });

  it.each([
    ['rich tree', { ascii: '<Edit> "To" = ann', verdict: 'rich' }, 'uia-rich', 1, 'Visible content (UIA tree):'],
    ['partial tree', { ascii: '<Text> "Hi"', verdict: 'partial' }, 'uia-rich', 0.7, 'Visible content (UIA tree):'],
    ['opaque tree falls back to text recognition', { ascii: '', verdict: 'opaque' }, 'ocr', 0.8, 'Visible content (OCR):'],
  ])('accessibility reader: %s', async (_n, tree, source, confidence, heading) => {
    const t = setup({ defs: [def({ reader: 'uia-rich' })] });
    t.w.tree = tree;
    await t.tick();
    expect(t.core.of('uia_read_tree')[0].args).toEqual({ windowId: 7 });
    expect(t.core.of('pp_ocr_boxes')).toHaveLength(source === 'ocr' ? 1 : 0);
    expect(t.core.of('run_smart_regex')[0].args.input).toContain(heading);
    expect(t.admit.mock.calls[0][1]).toMatchObject({ source, confidence });
  });

  it.each([
    ['memory over its cap', (t: ReturnType<typeof setup>) => (t.w.overCap = true), 'throttled', 'memory 93% ≥ cap 90%'],
    ['a minimized window', (t: ReturnType<typeof setup>) => (t.w.window!.is_minimized = true), 'skipped-minimized', 'window minimized'],
    ['a lookup error of another kind', (t: ReturnType<typeof setup>) => (t.w.findError = 'uia: busy'), 'error', 'uia: busy'],
    ['a capture error of another kind', (t: ReturnType<typeof setup>) => (t.w.captureError = 'db: locked'), 'error', 'db: locked'],
  ])('%s ends the pass without a failure', async (_n, arrange, outcome, detail) => {
    const t = setup();
    arrange(t);
    await t.tick();
    expect(t.rows()).toEqual([expect.objectContaining({ classification: outcome, action_text: detail })]);
    expect(t.loops.views()[0].failures).toBe(0);
    expect(t.autoPause).not.toHaveBeenCalled();
  });

  it('stands down while the local model cools down after a failed start', async () => {
    const t = setup({ cooling: true });
    await t.tick();
    expect(t.rows()[0]).toMatchObject({ classification: 'throttled', action_text: 'local model unavailable. Standing down, no failure counted' });
    expect(t.core.of('find_window')).toHaveLength(0);
  });

  it('a window that is gone pauses the loop and tells the operator', async () => {
    const t = setup();
    t.w.window = null;
    await t.tick();
    expect(t.outcomes()).toEqual(['window-gone']);
    expect(t.autoPause).toHaveBeenCalledWith('L1');
    expect(t.notify).toHaveBeenCalledWith('GONE');
    await t.tick();
    expect(t.core.of('find_window')).toHaveLength(1);
  });

  it('a capture window error that finds the window minimized on a second look is no failure', async () => {
    const t = setup();
    t.w.captureError = 'window: capture failed: BadMatch';
    await t.tick();
    expect(t.outcomes()).toEqual(['error']);
    expect(t.core.of('find_window')).toHaveLength(2);
    expect(t.loops.views()[0].failures).toBe(1);
    t.w.window!.is_minimized = true;
    t.w.captureError = null;
    await t.tick();
    expect(t.outcomes()[1]).toBe('skipped-minimized');
  });
});

describe('failures', () => {
  it.each([
    [AUTO_PAUSE_AFTER - 1, false],
    [AUTO_PAUSE_AFTER, true],
  ])('%i capture failures in a row pause the loop: %s', async (n, pausedAfter) => {
    const t = setup();
    t.w.captureError = 'window-not-found: id=7';
    // The first failure comes from the tick, the rest from the 20 s retries.
    await t.tick();
    for (let i = 1; i < n; i++) await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.outcomes()).toEqual(Array(n).fill('error'));
    // Every failure is reported, besides its row.
    expect(t.report.mock.calls.filter(([, e]) => e === 'window-not-found: id=7')).toHaveLength(n);
    expect(t.autoPause).toHaveBeenCalledTimes(pausedAfter ? 1 : 0);
    if (pausedAfter) {
      expect(t.notify).toHaveBeenCalledWith('FAILED 5');
      expect(t.report).toHaveBeenCalledWith('screen', 'window-not-found: auto-paused after 5 consecutive capture failures');
    }
  });

  it('watching again after an automatic pause counts failures afresh', async () => {
    const t = setup();
    t.w.captureError = 'window-not-found: id=7';
    await t.tick();
    for (let i = 1; i < AUTO_PAUSE_AFTER; i++) await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.loops.views()[0].autoPaused).toBe(true);
    t.loops.reload([def({ enabled: false })]);
    t.loops.reload([def()]);
    await t.tick();
    expect(t.loops.views()[0]).toMatchObject({ failures: 1, autoPaused: false });
    expect(t.autoPause).toHaveBeenCalledTimes(1);
  });

  it('a successful capture resets the count', async () => {
    const t = setup();
    t.w.captureError = 'window-not-found: id=7';
    await t.tick();
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.loops.views()[0].failures).toBe(2);
    t.w.captureError = null;
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.loops.views()[0].failures).toBe(0);
  });

  it('a pass older than the limit is abandoned as a failure, and its late result is discarded', async () => {
    const t = setup();
    t.w.hang = true;
    await t.tick();
    expect(t.rows()).toHaveLength(0);
    // Ticks within the limit are ignored.
    await t.tick();
    expect(t.core.of('capture_window')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(PASS_LIMIT_MS);
    expect(t.rows()[0]).toMatchObject({ classification: 'error', action_text: 'capture timeout >100000ms. Pass abandoned' });
    expect(t.loops.views()[0].failures).toBe(1);
  });
});

describe('the panic stop', () => {
  it('skips ticks and writes nothing while engaged', async () => {
    const t = setup();
    t.pause(true);
    await t.tick();
    await t.tick();
    expect(t.core.calls).toHaveLength(0);
    expect(t.loops.skippedTicks()).toBe(2);
    t.pause(false);
    await t.tick();
    expect(t.outcomes()).toEqual(['carded']);
  });

  it('a pass already running when STOP comes writes throttled and proposes nothing', async () => {
    let stop = () => {};
    // STOP arrives while the chat mirror looks at the text boxes.
    const t = setup({
      mirror: async () => {
        stop();
        return { kind: 'none' };
      },
    });
    stop = () => t.pause(true);
    await t.tick();
    expect(t.rows()).toEqual([expect.objectContaining({ classification: 'throttled', action_text: 'STOP engaged. Standing down, no failure counted' })]);
    expect(t.admit).not.toHaveBeenCalled();
    expect(t.core.of('run_smart_regex')).toHaveLength(0);
  });
});

describe('reloading', () => {
  it('a removed loop stops and a disabled one does not tick', async () => {
    const t = setup({ defs: [def(), def({ id: 'L2', source: { appName: 'Sheets', title: 'Q3' } })] });
    t.loops.reload([def({ enabled: false })]);
    await t.tick();
    expect(t.core.calls).toHaveLength(0);
    expect(t.loops.views().map((v) => v.def.id)).toEqual(['L1']);
  });

  it('a changed source drops the pass state, so the same picture is read again', async () => {
    const t = setup();
    await t.tick();
    t.loops.reload([def({ source: { appName: 'Acme Mail', title: 'Sent' } })]);
    await t.tick();
    expect(t.outcomes()).toEqual(['carded', 'carded']);
  });

  it('after a start, a loop shows the last check its action-log rows recorded until it runs again', async () => {
    const row = (watcher: string, classification: string, ts: number) => ({
      id: ts, watcher_id: watcher, classification, action_text: `${classification} detail`, took_ms: 12, card_id: null, ts, repeat_count: 1,
    });
    const t = setup({ defs: [def(), def({ id: 'L2', source: { appName: 'Sheets', title: 'Q3' } })] });
    // Newest first, as the log answers; another watcher's row and an older row of the loop are not its last check.
    t.w.log = [row('mail:inbox', 'carded', 30), row('screen:L1', 'window-gone', 20), row('screen:L1', 'carded', 10)];
    await t.loops.recallLast();
    expect(t.core.of('db_list_action_log')[0].args).toEqual({ limit: 2_000 });
    const last = (id: string) => t.loops.views().find((v) => v.def.id === id)?.last;
    expect(last('L1')).toEqual({ ts: 20, outcome: 'window-gone', detail: 'window-gone detail', tookMs: 12, cardId: null });
    expect(last('L2')).toBeNull();
    await t.tick();
    expect(last('L1')?.outcome).toBe('carded');
    // A pass of this run is newer than anything the log held at the start.
    await t.loops.recallLast();
    expect(last('L1')?.outcome).toBe('carded');
  });
});
