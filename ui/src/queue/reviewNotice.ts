// When the number of cards waiting changes: the taskbar badge follows it, and
// a rise while the window is hidden raises one desktop notification.

import type { Invoke } from '../bridge';

export interface ReviewNoticeDeps {
  invoke: Invoke;
  setBadge: (count: number) => Promise<void>;
  isHidden: () => boolean;
  texts: (pending: number) => { title: string; body: string };
}

export function createReviewNotice({ invoke, setBadge, isHidden, texts }: ReviewNoticeDeps) {
  let last: number | null = null;
  return {
    update(count: number): void {
      if (count === last) return;
      const grew = last !== null && count > last;
      last = count;
      setBadge(count).catch((err) => console.warn('[badge] overlay icon not set', err));
      if (grew && isHidden()) {
        const { title, body } = texts(count);
        invoke('notify_new_cards', { pending: count, title, body }).catch((err) =>
          console.warn('[badge] notification not shown', err),
        );
      }
    },
  };
}
