// The grammar canary runs once, 8 seconds after start. When the local server
// ignores grammars, redaction stays closed for the rest of the run.

import type { Invoke } from '../bridge';
import { realClock, type Clock } from '../queue/clock';

export const CANARY_DELAY_MS = 8_000;
export const CANARY_FAILED_LINE = '[boot] GRAMMAR CANARY FAILED. Redaction locked closed this session';

export type CanaryState = 'waiting' | 'passed' | 'failed' | 'not-run' | 'error';

export interface GrammarCanary {
  state(): CanaryState;
  /** Redaction may run only while this is false. */
  redactionLocked(): boolean;
  subscribe(fn: () => void): () => void;
}

export function startGrammarCanary(
  invoke: Invoke,
  clock: Clock = realClock,
  log: (line: string) => void = (l) => console.error(l),
): GrammarCanary {
  let state: CanaryState = 'waiting';
  const subs = new Set<() => void>();
  const set = (s: CanaryState) => {
    state = s;
    subs.forEach((fn) => fn());
  };
  clock.setTimeout(() => {
    invoke<boolean | null>('grammar_canary').then(
      (ok) => {
        if (ok === false) {
          log(CANARY_FAILED_LINE);
          set('failed');
        } else set(ok === true ? 'passed' : 'not-run');
      },
      (err) => {
        console.warn(`[boot] grammar canary could not run: ${err}`);
        set('error');
      },
    );
  }, CANARY_DELAY_MS);
  return {
    state: () => state,
    redactionLocked: () => state === 'failed',
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}
