// The burst brake for automatic actions: a connected-service request that would
// run without a card becomes a card when too many ran in the last minute, or
// while everything is paused. A burst also drops autonomy to manual approval.

import { realClock, type Clock } from './clock';

export const BURST_WINDOW_MS = 60_000;
export const BURST_MAX = 20;

export interface BurstBrakeDeps {
  isPaused: () => boolean;
  /** Autonomy dropped to manual approval; `count` requests fell within the window. */
  onTrip: (count: number) => void;
  clock?: Pick<Clock, 'now'>;
}

export function createBurstBrake({ isPaused, onTrip, clock = realClock }: BurstBrakeDeps) {
  let times: number[] = [];
  let lastTrip = -Infinity;
  let manual = false;
  return {
    /** Called before a request runs without a card: run it, or propose it as a card. */
    decide(): 'run' | 'propose' {
      if (isPaused()) return 'propose';
      const now = clock.now();
      times = times.filter((t) => now - t < BURST_WINDOW_MS);
      times.push(now);
      if (times.length > BURST_MAX) {
        if (now - lastTrip >= BURST_WINDOW_MS) {
          lastTrip = now;
          manual = true;
          onTrip(times.length);
        }
        return 'propose';
      }
      return manual ? 'propose' : 'run';
    },
    manual: () => manual,
    /** The operator hands autonomy back. */
    resumeAutonomy(): void {
      manual = false;
    },
  };
}
