// Which view is shown. Remembers the last one across runs (never the customer
// view) and keeps each view's scroll position for the run.

import { local, LOCAL, session, SESSION } from '../loops/storage';
import { remembered, restoreView, type ViewKey } from '../views/rail';

export function createNav(consoleMode: () => boolean) {
  let view: ViewKey = restoreView(local.getItem(LOCAL.lastView), consoleMode());
  // A part of the next view to bring into sight (a link to one panel of a long page).
  let anchor: string | null = null;
  const subs = new Set<() => void>();
  return {
    view: () => view,
    /** Shows the view; `at` names the part of it the link leads to. */
    go(next: ViewKey, at?: string) {
      anchor = at ?? null;
      if (next === view) {
        if (at) subs.forEach((fn) => fn());
        return;
      }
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
    /** Whether the last link led to this part; true once only. */
    takeAnchor(name: string): boolean {
      if (anchor !== name) return false;
      anchor = null;
      return true;
    },
    /** A part waits to be brought into sight. */
    anchorPending: (name: string) => anchor === name,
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
