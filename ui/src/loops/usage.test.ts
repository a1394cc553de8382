import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import { logUsage, runLocalTask, type UsageEntry } from './usage';

const entry = (lane: UsageEntry['lane']): UsageEntry => ({
  ts: 1,
  lane,
  purpose: lane === 'embed' ? 'embed query' : 'chat',
  provider: null,
  model_id: null,
  prompt_chars: 1,
  completion_chars: 1,
  prompt_tokens: null,
  completion_tokens: null,
  took_ms: null,
});

describe('usage log', () => {
  it('runs a classification task and writes its row as "bullet " and the task', async () => {
    const core = fakeCore({ run_smart_regex: () => ({ task: 'redact_pii', raw: 'Mail [Email1]', elapsed_ms: 9, model: 'tiny.gguf' }) });
    let now = 100;
    const answer = await runLocalTask(core.invoke, vi.fn(), 'redact_pii', 'Mail a@b.sg', { clock: { now: () => (now += 7) } });
    expect(answer.raw).toBe('Mail [Email1]');
    expect(core.of('run_smart_regex')[0].args).toEqual({ task: 'redact_pii', input: 'Mail a@b.sg', patient: true });
    expect(core.of('db_log_usage')[0].args.entry).toEqual({
      ts: 107,
      lane: 'local',
      purpose: 'bullet redact_pii',
      provider: null,
      model_id: 'tiny.gguf',
      prompt_chars: 11,
      completion_chars: 13,
      prompt_tokens: null,
      completion_tokens: null,
      took_ms: 7,
    });
  });

  it('writes no row for a task that failed', async () => {
    const core = fakeCore({
      run_smart_regex: () => {
        throw 'local-model: down';
      },
    });
    await expect(runLocalTask(core.invoke, vi.fn(), 'classify', 'x')).rejects.toBe('local-model: down');
    expect(core.of('db_log_usage')).toEqual([]);
  });

  it.each([
    { lane: 'local' as const, reported: true },
    { lane: 'cloud' as const, reported: true },
    { lane: 'embed' as const, reported: false },
  ])('a failed write of a $lane row is reported under "usage": $reported', async ({ lane, reported }) => {
    const core = fakeCore({
      db_log_usage: () => {
        throw 'db: database is locked';
      },
    });
    const report = vi.fn();
    logUsage(core.invoke, report, entry(lane));
    await vi.waitFor(() => expect(core.of('db_log_usage')).toHaveLength(1));
    await Promise.resolve();
    await Promise.resolve();
    if (reported) expect(report).toHaveBeenCalledWith('usage', 'db: database is locked');
    else expect(report).not.toHaveBeenCalled();
  });
});
