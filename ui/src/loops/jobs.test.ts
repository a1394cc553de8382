import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createJobs, JOB_MAX_AGE_MS, type JobRow } from './jobs';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(10_000_000_000);
});
afterEach(() => vi.useRealTimers());

function fakeStore(rows: JobRow[] = [], failSave = false) {
  const log: string[] = [];
  const invoke = vi.fn(async (cmd: string, args: any = {}) => {
    log.push(cmd === 'db_save_job' ? `save ${args.row.key}` : cmd === 'db_delete_job' ? `delete ${args.key}` : cmd);
    if (cmd === 'db_save_job' && failSave) throw 'db: disk full';
    if (cmd === 'db_list_jobs') return rows;
    if (cmd === 'db_prune_jobs') return 0;
    return null;
  });
  return { invoke, log };
}

describe('durable jobs', () => {
  it('saves the row before the job runs and deletes it after, also when the job fails', async () => {
    const { invoke, log } = fakeStore();
    const report = vi.fn();
    const jobs = createJobs({ invoke: invoke as any, report, warnUnprotected: vi.fn() });
    jobs.register('write-back', async (p) => {
      log.push(`run ${JSON.stringify(p)}`);
      if ((p as any).fail) throw 'db: locked';
    });
    await jobs.run('k1', 'write-back', { a: 1 });
    await expect(jobs.run('k2', 'write-back', { fail: true })).rejects.toBe('db: locked');
    expect(log).toEqual(['save k1', 'run {"a":1}', 'delete k1', 'save k2', 'run {"fail":true}', 'delete k2']);
    expect(invoke.mock.calls[0][1]).toEqual({ row: { key: 'k1', kind: 'write-back', payload_json: '{"a":1}', created_ms: 10_000_000_000 } });
    expect(report).toHaveBeenCalledWith('scheduler', 'db: locked');
  });

  it('runs the job even when its row cannot be saved, and warns the operator', async () => {
    const { invoke, log } = fakeStore([], true);
    const warn = vi.fn();
    const jobs = createJobs({ invoke: invoke as any, report: vi.fn(), warnUnprotected: warn });
    jobs.register('k', async () => void log.push('ran'));
    await jobs.run('x', 'k', null);
    expect(warn).toHaveBeenCalledWith('db: disk full');
    expect(log).toContain('ran');
  });

  it('leaves the row to a newer run of the same key', async () => {
    const { invoke, log } = fakeStore();
    const jobs = createJobs({ invoke: invoke as any, report: vi.fn(), warnUnprotected: vi.fn() });
    let finishFirst!: () => void;
    jobs.register('k', (p) => (p === 1 ? new Promise<void>((r) => (finishFirst = r)) : Promise.resolve()));
    const first = jobs.run('same', 'k', 1);
    await vi.advanceTimersByTimeAsync(0);
    const second = jobs.run('same', 'k', 2);
    await second;
    finishFirst();
    await first;
    expect(log.filter((l) => l === 'delete same')).toHaveLength(1);
    expect(log.indexOf('delete same')).toBeGreaterThan(log.lastIndexOf('save same'));
  });

  it('at start prunes rows older than seven days, reruns known kinds oldest first and keeps unknown ones', async () => {
    const rows: JobRow[] = [
      { key: 'a', kind: 'known', payload_json: '"first"', created_ms: 1 },
      { key: 'b', kind: 'mystery', payload_json: '{}', created_ms: 2 },
      { key: 'c', kind: 'known', payload_json: '"second"', created_ms: 3 },
    ];
    const { invoke, log } = fakeStore(rows);
    const report = vi.fn();
    const jobs = createJobs({ invoke: invoke as any, report, warnUnprotected: vi.fn() });
    jobs.register('known', async (p) => void log.push(`run ${p}`));
    await jobs.replay();
    expect(invoke.mock.calls[0]).toEqual(['db_prune_jobs', { beforeMs: 10_000_000_000 - JOB_MAX_AGE_MS }]);
    expect(log).toEqual(['db_prune_jobs', 'db_list_jobs', 'run first', 'delete a', 'run second', 'delete c']);
    expect(report).toHaveBeenCalledTimes(1);
    expect(report.mock.calls[0][0]).toBe('scheduler');
    expect(report.mock.calls[0][1]).toContain('mystery');
  });
});
