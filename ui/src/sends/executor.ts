// The action executor: turns one approved action into a fresh approval token
// and the one native command that carries it out, behind the pause state and
// a rate limit. The action-log row is written before anything is tried, so an
// action cut short by a crash still leaves its trace. The outcome follows in a
// row of its own: the core's once a native command acted, the executor's when
// the action did not simply go (failed, held back, may have left, proposed)
// and when a connected-service call ran.

import type { Invoke } from '../bridge';
import { errorKind, errorText } from '../bridge/errors';
import { cutText } from '../cut';
import { realClock, type Clock } from '../queue/clock';
import type { FieldRow } from '../queue/record';
import { createRateLimiter, type RateLimiter } from './rateLimit';

export const WINDOW_ID = 0;

export type Action =
  | { kind: 'noop'; cardId: string; note?: string }
  | { kind: 'web-compose'; cardId: string; app: string; contact: string; text: string; chatId: string }
  | { kind: 'web-compose-clear'; cardId: string; app: string; contact: string; chatId: string }
  | { kind: 'web-send'; cardId: string; app: string; contact: string; text: string; sendId: string; chatId: string }
  | { kind: 'mail-send'; cardId: string; to: string; subject: string; text: string; inReplyTo?: string; references?: string; sendId: string }
  | { kind: 'uia-fill'; cardId: string; appName: string; title: string; fields: FieldRow[] }
  | { kind: 'uia-fill-clear'; cardId: string; appName: string; title: string; labels: string[] }
  /** cardId: the approved card this call carries out; without one the path decides. */
  | { kind: 'mcp'; serverId: string; tool: string; args: unknown; cardId?: string };

export type ActionKind = Action['kind'];
export type BlockReason = 'paused' | 'rate' | 'unknown-server';

export type ExecResult =
  | { status: 'fired'; lane: string; answer: unknown }
  /** mayHaveLeft: the send's key reached the app, so the message may be out although the command failed. */
  | { status: 'failed'; error: string; mayHaveLeft?: boolean }
  | { status: 'blocked'; reason: BlockReason }
  /** ran: the call went out (its result is here); otherwise it waits as card `id`. */
  | { status: 'proposed'; id: string; result: unknown; ran: boolean };

export interface ExecContext {
  /** The watcher id the action-log row is written under. */
  actorRef: string;
  flowStep?: string;
}

export interface McpPath {
  hasServer(serverId: string): boolean;
  /** Proposes the request as a card or runs it; a call of an approved card always runs. */
  request(
    serverId: string,
    tool: string,
    args: unknown,
    ctx: ExecContext,
    approvedCardId?: string,
  ): Promise<{ id: string; result: unknown; ran: boolean }>;
}

export interface ExecutorDeps {
  invoke: Invoke;
  isPaused: () => boolean;
  clock?: Pick<Clock, 'now'>;
  /** The connected-service path; a getter, since the path itself proposes cards through the queue. */
  mcp?: McpPath | (() => McpPath | null);
  /** Failures of the action-log write. */
  onLogError?: (err: unknown) => void;
}

type Native = Exclude<Action, { kind: 'mcp' }>;

const INTENT: Record<Native['kind'], string> = {
  noop: 'fire',
  'web-compose': 'type',
  'web-compose-clear': 'clear',
  'web-send': 'send',
  'mail-send': 'send',
  'uia-fill': 'fill',
  'uia-fill-clear': 'clear',
};

const COMMAND: Record<Native['kind'], string> = {
  noop: 'act_fire',
  'web-compose': 'web_compose_type',
  'web-compose-clear': 'web_compose_clear',
  'web-send': 'web_compose_send',
  'mail-send': 'mail_send',
  'uia-fill': 'uia_fill_apply',
  'uia-fill-clear': 'uia_fill_clear',
};

/** The action's own arguments, beside cardId, token and windowId. */
function commandArgs(a: Native): Record<string, unknown> {
  switch (a.kind) {
    case 'noop':
      return {};
    case 'web-compose':
      return { app: a.app, contact: a.contact, text: a.text, chatId: a.chatId };
    case 'web-compose-clear':
      return { app: a.app, contact: a.contact, chatId: a.chatId };
    case 'web-send':
      return { app: a.app, contact: a.contact, text: a.text, sendId: a.sendId, chatId: a.chatId };
    case 'mail-send':
      return { to: a.to, subject: a.subject, body: a.text, inReplyTo: a.inReplyTo ?? '', references: a.references ?? '', sendId: a.sendId };
    case 'uia-fill':
      return { appName: a.appName, title: a.title, fields: a.fields };
    case 'uia-fill-clear':
      return { appName: a.appName, title: a.title, labels: a.labels };
  }
}

/** What the action-log row says the action is. */
export function describeAction(a: Action): string {
  switch (a.kind) {
    case 'noop':
      return a.note ?? `card ${a.cardId}`;
    case 'mcp':
      return `${a.tool} @ ${a.serverId}`;
    case 'web-compose':
      return `type draft into ${a.app} composer (${a.text.length} chars, type-only)`;
    case 'web-compose-clear':
      return `clear ${a.app} composer (undo)`;
    case 'web-send':
      return `transmit approved draft into ${a.app} (${a.text.length} chars, post-hold)`;
    case 'mail-send':
      return `submit approved reply over mail (subject ${a.subject.length} chars, body ${a.text.length} chars, post-hold)`;
    case 'uia-fill':
      return `fill ${a.fields.length} fields into ${a.appName} window (uia set-value)`;
    case 'uia-fill-clear':
      return `clear ${a.labels.length} fields in ${a.appName} window (undo)`;
  }
}

const FIRED_LANE: Record<Native['kind'], string | null> = {
  noop: null, // the lane act_fire answers
  'web-compose': 'web-composer',
  'web-compose-clear': 'web-composer',
  'web-send': 'web-send',
  'mail-send': 'mail-send',
  'uia-fill': 'uia-fill',
  'uia-fill-clear': 'uia-fill',
};

/**
 * Whether a failed web chat send may still have sent the message: its Enter
 * key reached the app but the outcome could not be seen. Such a send is never
 * repeated on its own; the operator looks at the chat first.
 */
export function sendMayHaveLeft(error: string): boolean {
  return /send may have left|send dispatch failed mid-sequence|send dispatched but the post-verify/.test(error);
}

/**
 * Whether a mail send's answer leaves open that the message left: the
 * transfer broke off after the server may have taken it. "sent" is true
 * there, since it may have gone; only a detail that begins "sent:" says the
 * server accepted it.
 */
export function mailMayHaveLeft(answer: unknown): boolean {
  const r = (answer ?? {}) as { sent?: unknown; verified?: unknown; detail?: unknown };
  return r.sent === true && r.verified !== true && !String(r.detail ?? '').startsWith('sent:');
}

/** Why a command's answer means nothing happened, or null when it acted. */
function answerFailure(a: Native, answer: unknown): string | null {
  const rec = (answer ?? {}) as { sent?: unknown; detail?: unknown };
  switch (a.kind) {
    case 'web-compose':
      return answer === false
        ? "compose post-verify failed. The draft is not verifiably in the composer (not typed, leak-cleared, or not registered in the app's own draft state)"
        : null;
    case 'web-compose-clear':
      return answer === false
        ? 'compose clear did not run. The composer was not focusable or the key dispatch failed; nothing was cleared'
        : null;
    case 'web-send':
      return rec.sent === false ? `send did not transmit · ${String(rec.detail ?? '')}` : null;
    case 'mail-send':
      return rec.sent === false ? `mail did not go out · ${String(rec.detail ?? '')}` : null;
    default:
      return null;
  }
}

export function createExecutor(deps: ExecutorDeps) {
  const { invoke, isPaused } = deps;
  const mcpPath = (): McpPath | null => (typeof deps.mcp === 'function' ? deps.mcp() : (deps.mcp ?? null));
  const clock = deps.clock ?? realClock;
  const limiters = new Map<string, RateLimiter>();
  const limiter = (kind: Native['kind']) => {
    const key = kind === 'web-compose-clear' ? 'web-compose' : kind === 'uia-fill-clear' ? 'uia-fill' : kind;
    let l = limiters.get(key);
    if (!l) limiters.set(key, (l = createRateLimiter(clock)));
    return l;
  };

  function writeRow(a: Action, ctx: ExecContext, classification: string, text: string): Promise<void> {
    return invoke('db_log_action', {
      entry: {
        watcher_id: ctx.actorRef,
        classification,
        action_text: text,
        took_ms: null,
        card_id: a.kind === 'mcp' ? null : a.cardId,
        ts: clock.now(),
      },
    }).then(
      () => undefined,
      (err) => deps.onLogError?.(err),
    );
  }

  /** The row of an outcome that did not go out, or null when the action went. */
  function notDoneRow(a: Action, outcome: ExecResult): { classification: string; text: string } | null {
    const desc = `${a.kind} ${describeAction(a)}`;
    const base = `act_${a.kind}`;
    if (outcome.status === 'failed' && outcome.mayHaveLeft) {
      return { classification: `${base}_indeterminate`, text: `${desc} · may have left, look at the chat before sending again: ${cutText(outcome.error, 300)}` };
    }
    if (outcome.status === 'failed') return { classification: `${base}_failed`, text: `${desc} · NOT done: ${cutText(outcome.error, 300)}` };
    if (outcome.status === 'blocked') return { classification: `${base}_blocked`, text: `${desc} · held back (${outcome.reason}), nothing was done` };
    if (outcome.status === 'proposed' && !outcome.ran) {
      return { classification: `${base}_proposed`, text: `${desc} · waits for approval as card ${outcome.id}, nothing ran yet` };
    }
    // A connected-service call leaves no row of the core's: this one says it ran.
    if (outcome.status === 'proposed') return { classification: `${base}_done`, text: `${desc} · ran` };
    if (outcome.status === 'fired' && a.kind === 'mail-send' && mailMayHaveLeft(outcome.answer)) {
      const detail = String((outcome.answer as { detail?: unknown }).detail ?? '');
      return { classification: `${base}_indeterminate`, text: `${desc} · may have left, ask the recipient before sending again: ${cutText(detail, 300)}` };
    }
    return null;
  }

  async function runNative(a: Native): Promise<ExecResult> {
    if (!limiter(a.kind).take()) return { status: 'blocked', reason: 'rate' };
    let answer: unknown;
    try {
      const token = await invoke<string>('act_approve', { cardId: a.cardId, windowId: WINDOW_ID, intent: INTENT[a.kind] });
      answer = await invoke(COMMAND[a.kind], { ...commandArgs(a), cardId: a.cardId, token, windowId: WINDOW_ID });
    } catch (err) {
      const error = errorText(err);
      return a.kind === 'web-send' && sendMayHaveLeft(error) ? { status: 'failed', error, mayHaveLeft: true } : { status: 'failed', error };
    }
    const failure = answerFailure(a, answer);
    if (failure !== null) return { status: 'failed', error: failure };
    const lane = FIRED_LANE[a.kind] ?? String((answer as { lane?: unknown } | null)?.lane ?? 'noop');
    return { status: 'fired', lane, answer };
  }

  async function runMcp(a: Extract<Action, { kind: 'mcp' }>, ctx: ExecContext): Promise<ExecResult> {
    const mcp = mcpPath();
    if (!mcp || !mcp.hasServer(a.serverId)) return { status: 'blocked', reason: 'unknown-server' };
    try {
      const { id, result, ran } = await mcp.request(a.serverId, a.tool, a.args, ctx, a.cardId);
      return { status: 'proposed', id, result, ran };
    } catch (err) {
      return { status: 'failed', error: errorText(err) };
    }
  }

  return {
    async executeAction(a: Action, ctx: ExecContext): Promise<ExecResult> {
      if (isPaused()) return { status: 'blocked', reason: 'paused' };
      await writeRow(a, ctx, `act_${a.kind}`, `${a.kind} ${describeAction(a)}`);
      const outcome = a.kind === 'mcp' ? await runMcp(a, ctx) : await runNative(a);
      const after = notDoneRow(a, outcome);
      if (after) await writeRow(a, ctx, after.classification, after.text);
      return outcome;
    },
  };
}

export type Executor = ReturnType<typeof createExecutor>;

export interface OperatorTexts {
  paused: string;
  rate: string;
  invalidAction: string;
  unknownServer: string;
  other: string;
}

export const OPERATOR_TEXTS: OperatorTexts = {
  paused: 'Everything is stopped right now, so nothing was sent. Press RESUME at the top, then start it again.',
  rate: 'Too many messages went out in the last minute, so this one was held back and nothing was sent. Wait a minute, then start it again.',
  invalidAction: 'That no longer matched what you approved, so it was refused and nothing was sent. Start it again from the chat.',
  unknownServer:
    'That was addressed to a helper this computer does not have, so nothing was sent. You can link it on the MCP Connections page, or start again from the chat.',
  other: 'That was refused before anything left this computer, so nothing was sent. Start it again in a moment.',
};

/** The operator's line for an action that did not go, or null when it went. */
export function operatorText(r: ExecResult, texts: OperatorTexts = OPERATOR_TEXTS): string | null {
  if (r.status === 'blocked') {
    switch (r.reason) {
      case 'paused':
        return texts.paused;
      case 'rate':
        return texts.rate;
      case 'unknown-server':
        return texts.unknownServer;
      default:
        return texts.other;
    }
  }
  if (r.status !== 'failed') return null;
  // A token bound to another action, or a payload that no longer matches: the approval is stale.
  if (errorKind(r.error) === 'action-token' || /lane\/text mismatch|does not describe THIS action/.test(r.error)) {
    return texts.invalidAction;
  }
  return null;
}
