// Which model answers an assistant thread: the local model on this computer,
// or the cloud model the operator picked under API keys. Both routes see
// the same history, so whatever goes into the prompt goes into both.

import type { ChatMessage } from '../../loops/localModel';
import { CLOUD_PAUSED, CloudCancelled, RedactionRefused, type CloudChoice, type CloudCompletion, type CloudLane, type CloudToolDef } from '../../loops/cloudModel';
import { errorText } from '../../bridge/errors';

export type Route = 'local' | 'cloud';

/** A stored turn as far as the prompt needs it. */
export interface PromptTurn {
  role: string;
  text: string;
  route?: string;
  error?: boolean;
  held?: boolean;
  register?: boolean;
}

/** Stored turns the thread can show: a role or route this interface does not write is left out. */
export function knownTurns<T extends PromptTurn>(turns: readonly T[]): T[] {
  return turns.filter((x) => (x.role === 'user' || x.role === 'assistant') && (x.route === 'local' || x.route === 'cloud'));
}

/**
 * Turns the model may see again: questions with their answers, not refusals,
 * errors or the interface's own replies. A question that never got an answer
 * is left out, so the model never reads two questions in a row.
 */
export function promptHistory(turns: readonly PromptTurn[]): ChatMessage[] {
  const kept = turns.filter((x) => !x.error && !x.held && !x.register && (x.role === 'user' || x.role === 'assistant'));
  return kept
    .filter((x, i) => x.role !== 'user' || kept[i + 1]?.role === 'assistant')
    .map((x) => ({ role: x.role, content: x.text }));
}

/** The route a thread was last answered on; a new thread starts on this computer. */
export function threadRoute(turns: readonly PromptTurn[]): Route {
  for (let i = turns.length - 1; i >= 0; i--) {
    const r = turns[i].route;
    if (r === 'local' || r === 'cloud') return r;
  }
  return 'local';
}

/** What became of one cloud request, as the thread stores it. */
export type CloudOutcome =
  | { kind: 'answer'; text: string; toolCalls: CloudCompletion['tool_calls'] }
  | { kind: 'held'; text: string }
  | { kind: 'cancelled' }
  | { kind: 'failed'; text: string; redaction: boolean };

export interface CloudTurn {
  outcome: Promise<CloudOutcome>;
  cancel: () => void;
}

/** Asks the cloud model; a stop, a cancel, a redaction refusal and a failure each come back as their own outcome. */
export function askCloudTurn(lane: CloudLane, choice: CloudChoice, messages: ChatMessage[], tools: CloudToolDef[] = []): CloudTurn {
  const job = lane.ask({ choice, messages, tools });
  const outcome = job.done.then(
    (out): CloudOutcome => ({ kind: 'answer', text: out?.text ?? '', toolCalls: Array.isArray(out?.tool_calls) ? out.tool_calls : [] }),
    (err): CloudOutcome => {
      if (err instanceof CloudCancelled) return { kind: 'cancelled' };
      if (err instanceof RedactionRefused) return { kind: 'failed', text: err.cause, redaction: true };
      const text = errorText(err);
      if (text === CLOUD_PAUSED) return { kind: 'held', text };
      return { kind: 'failed', text, redaction: false };
    },
  );
  return { outcome, cancel: job.cancel };
}
