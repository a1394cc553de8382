// Card handlers whose approval only records the operator's decision: nothing
// the interface does is defined for them beyond that, so approving one runs no
// action. Registering them keeps such cards from reading as unhandled.

import type { CardQueue } from '../queue/queue';

export const DECISION_ONLY_HANDLERS = ['thinker-deepen', 'mcp-escalate', 'mcp-approval-check'] as const;

export function registerDecisionOnly(queue: Pick<CardQueue, 'registerHandler'>): void {
  for (const name of DECISION_ONLY_HANDLERS) queue.registerHandler(name, {});
}
