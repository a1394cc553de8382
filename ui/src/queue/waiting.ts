// The number of cards waiting for the operator: pending in memory plus those
// trimmed from memory whose rows still wait in the store. Null until the store
// has answered without error.

import type { QueueState } from './queue';

export function waitingCount(s: QueueState): number | null {
  if (!s.loaded || s.error !== null) return null;
  return s.cards.filter((c) => c.status === 'pending').length + s.hidden;
}
