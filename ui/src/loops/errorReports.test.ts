import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createErrorReporter } from './errorReports';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

function setup() {
  const written: Record<string, unknown>[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === 'db_report_error') written.push(args!);
    return null;
  });
  return { written, report: createErrorReporter(invoke as any) };
}

describe('error reports', () => {
  it('writes five of ten like failures in a minute and carries the dropped count on the next', () => {
    const { written, report } = setup();
    for (let i = 0; i < 10; i++) {
      report('feed', `db: failure ${i}`);
      vi.advanceTimersByTime(1000);
    }
    expect(written).toHaveLength(5);
    expect(written.map((w) => w.droppedSinceLast)).toEqual([0, 0, 0, 0, 0]);
    vi.setSystemTime(1_000_000 + 60_000);
    report('feed', 'db: failure after the minute');
    expect(written).toHaveLength(6);
    expect(written[5]).toMatchObject({ source: 'feed', kind: 'db', droppedSinceLast: 5, message: 'db: failure after the minute' });
    report('feed', 'db: and one more');
    expect(written[6].droppedSinceLast).toBe(0);
  });

  it('keeps a separate window per source and per kind', () => {
    const { written, report } = setup();
    for (let i = 0; i < 6; i++) report('feed', 'db: x');
    report('feed', 'web: y');
    report('sweep', 'db: z');
    expect(written.map((w) => `${w.source}/${w.kind}`)).toEqual([
      'feed/db', 'feed/db', 'feed/db', 'feed/db', 'feed/db', 'feed/web', 'sweep/db',
    ]);
  });

  it('files an error without a known kind as "unknown" and cuts the message by code point', () => {
    const { written, report } = setup();
    report('ui', new Error('😀'.repeat(600)));
    expect(written[0].kind).toBe('unknown');
    expect([...(written[0].message as string)]).toHaveLength(500);
    expect(written[0].ts).toBe(1_000_000);
  });

  it('ignores a failure of the report itself', async () => {
    const invoke = vi.fn(async () => {
      throw 'db: db not initialized';
    });
    const report = createErrorReporter(invoke as any);
    expect(() => report('ui', 'x')).not.toThrow();
    await vi.runAllTimersAsync();
  });
});
