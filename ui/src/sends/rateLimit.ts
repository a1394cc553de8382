// A fixed-window rate limiter: at most `max` actions in a window that starts
// with the first action after the previous window has run out.

import { realClock, type Clock } from '../queue/clock';

export const RATE_MAX = 6;
export const RATE_WINDOW_MS = 60_000;

export function createRateLimiter(clock: Pick<Clock, 'now'> = realClock, max = RATE_MAX, windowMs = RATE_WINDOW_MS) {
  let start = -Infinity;
  let count = 0;
  return {
    /** Counts one action and answers true, or answers false when the window is full. */
    take(): boolean {
      const now = clock.now();
      if (now - start >= windowMs) {
        start = now;
        count = 0;
      }
      if (count >= max) return false;
      count++;
      return true;
    },
  };
}

export type RateLimiter = ReturnType<typeof createRateLimiter>;
