// Stand-ins shared by the logic tests: a pinned clock and a core that answers
// from a table and records every call.

import { afterEach, beforeEach, vi } from 'vitest';
import type { Invoke } from '../bridge';

export interface Call {
  cmd: string;
  args: any;
}

/** One command's answer; `calls` holds every call so far, this one last. */
export type Handler = (args: any, calls: readonly Call[]) => unknown;

/** Fake timers with the clock at `now` for every test of the file. */
export function pinClock(now: number) {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
  });
  afterEach(() => vi.useRealTimers());
}

/** A core that answers from `answers` (null for any other command) and records every call. */
export function fakeCore(answers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const invoke = vi.fn(async (cmd: string, args: any = {}) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    return a ? a(args, calls) : null;
  });
  return {
    invoke: invoke as unknown as Invoke,
    calls,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd),
    names: () => calls.map((c) => c.cmd),
  };
}
