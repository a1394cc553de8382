import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startBackupSweep, SWEEP_EVERY_MS, SWEEP_FIRST_MS } from './backupSweep';
import { CANARY_DELAY_MS, CANARY_FAILED_LINE, startGrammarCanary } from './grammarCanary';
import { createPauseState } from './killSwitch';
import { createStatusLines } from './status';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const outcome = (o: string, extra = {}) => ({ outcome: o, file: '', bytes: 0, modified_ms: 0, pruned: 0, offsite: 'none', offsite_folder: '', offsite_landed_ms: 0, error: '', ...extra });

describe('backup sweep', () => {
  it('runs 12 s after start and then hourly', async () => {
    const invoke = vi.fn(async () => outcome('fresh'));
    const stop = startBackupSweep({ invoke: invoke as any, report: vi.fn() });
    await vi.advanceTimersByTimeAsync(SWEEP_FIRST_MS - 1);
    expect(invoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(invoke).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(SWEEP_EVERY_MS * 2);
    expect(invoke).toHaveBeenCalledTimes(3);
    stop();
  });

  it('reports a failed outcome under source db and announces a finished snapshot', async () => {
    const replies = [outcome('failed', { error: 'db: backup verify failed: x' }), outcome('done', { file: 's.db' })];
    const invoke = vi.fn(async () => replies.shift());
    const report = vi.fn();
    const onDone = vi.fn();
    const stop = startBackupSweep({ invoke: invoke as any, report, onDone });
    await vi.advanceTimersByTimeAsync(SWEEP_FIRST_MS + SWEEP_EVERY_MS);
    expect(report).toHaveBeenCalledWith('db', 'db: backup verify failed: x');
    expect(onDone).toHaveBeenCalledWith(expect.objectContaining({ outcome: 'done', file: 's.db' }));
    stop();
  });

  it('never runs two sweeps at once', async () => {
    let inflight = 0;
    let max = 0;
    const invoke = vi.fn(async () => {
      inflight++;
      max = Math.max(max, inflight);
      await new Promise((r) => setTimeout(r, SWEEP_EVERY_MS * 1.5));
      inflight--;
      return outcome('fresh');
    });
    const stop = startBackupSweep({ invoke: invoke as any, report: vi.fn() });
    await vi.advanceTimersByTimeAsync(SWEEP_EVERY_MS * 6);
    expect(max).toBe(1);
    stop();
  });
});

describe('grammar canary', () => {
  it.each([
    [false, 'failed', true, true],
    [true, 'passed', false, false],
    [null, 'not-run', false, false],
  ])('answer %j: state %s, redaction locked %j', async (answer, state, locked, logged) => {
    const invoke = vi.fn(async () => answer);
    const log = vi.fn();
    const canary = startGrammarCanary(invoke as any, undefined, log);
    await vi.advanceTimersByTimeAsync(CANARY_DELAY_MS - 1);
    expect(invoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(canary.state()).toBe(state);
    expect(canary.redactionLocked()).toBe(locked);
    expect(log.mock.calls.length > 0).toBe(logged);
    if (logged) expect(log).toHaveBeenCalledWith(CANARY_FAILED_LINE);
  });
});

describe('pause state', () => {
  const texts = () => ({
    haltedByHotkey: 'halted',
    resumedByHotkey: 'resumed',
    stopFailed: (e: string) => `stop failed: ${e}; close the program`,
    resumeFailed: (e: string) => `resume failed: ${e}`,
  });

  it('a failed status read at start counts as not paused', async () => {
    const p = createPauseState({ invoke: (async () => { throw 'x'; }) as any, status: vi.fn(), texts });
    await p.init();
    expect(p.paused()).toBe(false);
  });

  it('Stop pauses the interface before the core answers, and a failure tells the operator', async () => {
    let release!: () => void;
    const invoke = vi.fn(() => new Promise((_, rej) => (release = () => rej('db: locked'))));
    const status = vi.fn();
    const p = createPauseState({ invoke: invoke as any, status, texts });
    const done = p.stop();
    expect(p.paused()).toBe(true);
    expect(invoke).toHaveBeenCalledWith('pause_all');
    release();
    await done;
    expect(status).toHaveBeenCalledWith('error', 'stop failed: db: locked; close the program');
  });

  it('the STOP hotkey adds a status line and runs the pause hooks; a command change does neither', () => {
    const status = vi.fn();
    const hook = vi.fn();
    const p = createPauseState({ invoke: vi.fn() as any, status, texts });
    p.addPauseHook(hook);
    p.onEvent({ paused: true, origin: 'command' });
    expect(p.paused()).toBe(true);
    expect(status).not.toHaveBeenCalled();
    expect(hook).not.toHaveBeenCalled();
    p.onEvent({ paused: false, origin: 'command' });
    p.onEvent({ paused: true, origin: 'hotkey' });
    expect(status).toHaveBeenCalledWith('warn', 'halted');
    expect(hook).toHaveBeenCalledTimes(1);
    p.onEvent({ paused: false, origin: 'hotkey' });
    expect(status).toHaveBeenLastCalledWith('info', 'resumed');
    expect(hook).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the Stop button', (p: ReturnType<typeof createPauseState>) => p.stop(), async () => null],
    ['the Stop button, the core refusing', (p: ReturnType<typeof createPauseState>) => p.stop(), async () => Promise.reject('db: locked')],
    ['the STOP hotkey', async (p: ReturnType<typeof createPauseState>) => p.onEvent({ paused: true, origin: 'hotkey' }), async () => null],
  ])('%s runs every pause hook once, and Resume runs none of them', async (_case, press, answer) => {
    const hooks = [vi.fn(), vi.fn(() => { throw new Error('one hook failing stops no other'); }), vi.fn()];
    const p = createPauseState({ invoke: vi.fn(answer) as any, status: vi.fn(), texts });
    for (const h of hooks) p.addPauseHook(h);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await press(p);
    expect(p.paused()).toBe(true);
    for (const h of hooks) expect(h).toHaveBeenCalledTimes(1);
    await p.resume();
    for (const h of hooks) expect(h).toHaveBeenCalledTimes(1);
    expect(logged).toHaveBeenCalledTimes(1);
    logged.mockRestore();
  });

  it('each change the core announces is recorded once, however many events carry it', async () => {
    const record = vi.fn();
    const p = createPauseState({ invoke: vi.fn(async () => false) as any, status: vi.fn(), texts, record });
    await p.init();
    const stopping = p.stop();
    p.onEvent({ paused: true, origin: 'command' });
    p.onEvent({ paused: true, origin: 'command' });
    await stopping;
    p.onEvent({ paused: false, origin: 'hotkey' });
    p.onEvent({ paused: true, origin: 'hotkey' });
    expect(record.mock.calls).toEqual([[true, 'command'], [false, 'hotkey'], [true, 'hotkey']]);
  });

  it.each([
    ['Resume pressed on the page', (p: ReturnType<typeof createPauseState>) => p.resume()],
    ['the hotkey pressed again', (p: ReturnType<typeof createPauseState>) => p.onEvent({ paused: false, origin: 'hotkey' })],
    ['another window resuming the core', (p: ReturnType<typeof createPauseState>) => p.onEvent({ paused: false, origin: 'command' })],
  ])('the hotkey halted line is taken back once running again: %s', async (_case, resume) => {
    const lines = createStatusLines();
    const p = createPauseState({ invoke: vi.fn(async () => null) as any, status: (tone, text) => lines.push(tone, text), withdraw: lines.dismiss, texts });
    lines.push('info', 'older line');
    p.onEvent({ paused: true, origin: 'hotkey' });
    expect(lines.list()[0].text).toBe('halted');
    await resume(p);
    expect(lines.list().map((l) => l.text)).not.toContain('halted');
    expect(lines.list().map((l) => l.text)).toContain('older line');
  });
});
