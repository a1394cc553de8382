// Which view is shown. Remembers the last one across runs (never the customer
// view) and keeps each view's scroll position for the run.

import { local, LOCAL, session, SESSION } from '../loops/storage';
import { remembered, restoreView, type ViewKey } from '../views/rail';

export function createNav(consoleMode: () => boolean) {
  let view: ViewKey = restoreView(local.getItem(LOCAL.lastView), consoleMode());
  const subs = new Set<() => void>();
  return {
    view: () => view,
    go(next: ViewKey) {
      if (next === view) return;
      view = next;
      if (remembered(next)) {
        try {
          local.setItem(LOCAL.lastView, next);
        } catch {
          /* storage refused */
        }
      }
      subs.forEach((fn) => fn());
    },
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export type Nav = ReturnType<typeof createNav>;

export function saveScroll(view: ViewKey, top: number): void {
  session.setItem(SESSION.scrollPrefix + view, String(Math.round(top)));
}

export function savedScroll(view: ViewKey): number {
  const n = Number(session.getItem(SESSION.scrollPrefix + view));
  return Number.isFinite(n) ? n : 0;
}
