// The line that a newly written automation file waits for the operator's
// word stays only until that word is given: once the file's content is
// acknowledged on the Automations page, the line goes.

import { contentHash } from './modFile';
import type { ModsSnapshot } from './engine';

export interface ModsView {
  get(): ModsSnapshot;
  subscribe(fn: () => void): () => void;
}

/** Whether the mod `id` is acknowledged for exactly the content with this hash. */
export function acknowledgedAs(snapshot: ModsSnapshot, id: string, hash: string): boolean {
  return snapshot.mods.some((e) => e.mod.id === id && e.mod.hash === hash && (e.state === 'active' || e.state === 'disabled'));
}

/**
 * Calls `dismiss` once the mod written as `contents` under `id` is
 * acknowledged (at once when it already is). Answers the stop function.
 */
export function untilAcknowledged(mods: ModsView, id: string, contents: string, dismiss: () => void): () => void {
  let stop: (() => void) | null = null;
  let done = false;
  const finish = () => {
    done = true;
    stop?.();
    stop = null;
  };
  void contentHash(contents).then((hash) => {
    if (done) return;
    const check = () => {
      if (!acknowledgedAs(mods.get(), id, hash)) return;
      finish();
      dismiss();
    };
    stop = mods.subscribe(check);
    check();
  });
  return finish;
}
