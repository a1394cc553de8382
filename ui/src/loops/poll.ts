// A repeating read that also runs when the page becomes visible again.

import { realClock, type Clock } from '../queue/clock';

export function startPoll(run: () => Promise<void>, everyMs: number, clock: Clock = realClock): { wake(): void; stop(): void } {
  let timer: unknown = null;
  let busy = false;
  let stopped = false;
  const tick = async () => {
    if (busy || stopped) return;
    busy = true;
    try {
      await run();
    } finally {
      busy = false;
    }
  };
  const arm = () => {
    timer = clock.setTimeout(() => {
      void tick();
      if (!stopped) arm();
    }, everyMs);
  };
  void tick();
  arm();
  return {
    wake: () => void tick(),
    stop() {
      stopped = true;
      if (timer !== null) clock.clearTimeout(timer);
    },
  };
}
