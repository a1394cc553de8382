// The operator's side of a coding-agent write task: each step the agent asks
// to take becomes an approval card, the operator's decision on that card goes
// back to the waiting step, and a step that stopped waiting (its time ran
// out, everything was stopped, the task ended) takes its card away.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { codePointLength, cutText } from '../cut';
import { t } from '../i18n';
import type { Admit, CardQueue } from '../queue/queue';
import type { Card } from '../queue/record';
import type { ReportError } from './errorReports';

export const PROVIDER_APPROVE = 'provider-approve';

/** One frame of a task's stream; only the members read here are typed. */
export interface ProviderFrame {
  kind: string;
  tool?: string | null;
  target?: string | null;
  targetExists?: boolean | null;
  loadsAsMod?: boolean | null;
  detail?: string | null;
  requestId?: string | null;
  /** ask: the step's tool input, what approving lets it do. */
  input?: unknown;
  [k: string]: unknown;
}

export interface ProviderAskPayload {
  requestId: string;
  taskId: string;
  tool: string;
  target: string | null;
  /** Shown on the card; the core allows the step only when it equals the step's own input. */
  input: unknown;
}

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function askPayloadOf(card: Card): ProviderAskPayload | null {
  const p = card.handlerPayload as Record<string, unknown> | undefined;
  if (!p || typeof p !== 'object' || !isText(p.requestId)) return null;
  return {
    requestId: p.requestId,
    taskId: typeof p.taskId === 'string' ? p.taskId : '',
    tool: typeof p.tool === 'string' ? p.tool : '',
    target: typeof p.target === 'string' ? p.target : null,
    input: p.input,
  };
}

/** What a step does, for its card: the text a write puts in its file, else the tool's whole input. */
export function askShown(input: unknown): { kind: 'content' | 'input'; text: string } {
  const o = input && typeof input === 'object' && !Array.isArray(input) ? (input as Record<string, unknown>) : null;
  if (o && typeof o.content === 'string') return { kind: 'content', text: o.content };
  return { kind: 'input', text: JSON.stringify(input ?? {}, null, 2) };
}

export const STEP_CLIP_LINES = 40;
export const STEP_CLIP_CHARS = 4000;

/** The head of a step's text that a card shows until the operator asks for all of it. */
export function clipStep(text: string): { head: string; cut: boolean; chars: number } {
  const chars = codePointLength(text);
  let head = cutText(text, STEP_CLIP_CHARS);
  let at = -1;
  for (let n = 0; n < STEP_CLIP_LINES; n++) {
    at = head.indexOf('\n', at + 1);
    if (at < 0) break;
  }
  if (at >= 0) head = head.slice(0, at);
  return { head, cut: head.length < text.length, chars };
}

/** The last name of a path, for a title; the whole path stays in the body. */
const lastName = (path: string) => path.split('/').filter(Boolean).at(-1) ?? path;

/** The card proposed for one ask frame. */
export function askProposal(taskId: string, f: ProviderFrame) {
  const requestId = f.requestId as string;
  const tool = isText(f.tool) ? f.tool : t('a tool');
  const target = isText(f.target) ? f.target : null;
  const body = [target ? t('The coding agent asks to use {tool} on {target}.', { tool, target }) : t('The coding agent asks to use {tool}.', { tool })];
  if (target && f.targetExists === true) body.push(t('This file already exists; approving lets the agent change it.'));
  else if (target && f.targetExists === false) body.push(t('This is a new file.'));
  const stakes = [t('The agent waits for this answer. Without one, the step is refused after 5 minutes.')];
  if (f.loadsAsMod === true) stakes.unshift(t('This file is an automation: Korvane loads it and follows it.'));
  return {
    kind: 'decision',
    badge: t('Coding agent'),
    badgeTone: 'system',
    title: target ? t('Let the coding agent write {target}?', { target: lastName(target) }) : t('Let the coding agent use {tool}?', { tool }),
    subtitle: t('One step of a task you started in Agents.'),
    body,
    source: { kind: 'system', ref: `provider:${taskId}` },
    hash: `provider-ask-${requestId}`,
    archetype: 'providerapprove',
    stakes,
    stakesTone: 'attention' as const,
    handler: PROVIDER_APPROVE,
    handlerPayload: { requestId, taskId, tool: isText(f.tool) ? f.tool : '', target, input: f.input ?? {} },
  };
}

export interface ProviderAsksDeps {
  queue: Pick<CardQueue, 'registerHandler' | 'retire' | 'getAll' | 'ensureLoaded'>;
  admit: Admit;
  invoke: Invoke;
  report: ReportError;
  /** Tells the operator that a decision did not reach the agent. */
  warn?: (text: string) => void;
}

export function createProviderAsks(deps: ProviderAsksDeps) {
  const { queue, admit, invoke, report } = deps;
  /** Waiting request id → its card id, for the cards this page proposed. */
  const live = new Map<string, string>();

  async function decide(card: Card, allow: boolean): Promise<void> {
    const p = askPayloadOf(card);
    if (!p) {
      report('provider', `approval card ${card.id} names no request; nothing was decided`);
      return;
    }
    live.delete(p.requestId);
    let outcome: string;
    try {
      outcome = await invoke<string>('provider_approval_decide', { requestId: p.requestId, allow, cardId: card.id });
    } catch (err) {
      report('provider', `decision for card ${card.id} did not reach the core: ${errorText(err)}`);
      return;
    }
    if (allow && outcome !== 'delivered') {
      deps.warn?.(t('The coding agent was not given this step ({outcome}). It is no longer waiting, so nothing was changed.', { outcome }));
    }
  }

  queue.registerHandler(PROVIDER_APPROVE, {
    onDecision(card, status) {
      if (status === 'approved') return decide(card, true);
      if (status === 'rejected') return decide(card, false);
    },
  });

  function withdraw(requestId: string): void {
    const id = live.get(requestId);
    live.delete(requestId);
    if (id) void queue.retire(id);
  }

  return {
    /** Every frame of a write task passes here. */
    onFrame(taskId: string, f: ProviderFrame): void {
      if (!isText(f.requestId)) return;
      if (f.kind === 'ask') {
        const r = admit(askProposal(taskId, f));
        if (r.admitted) live.set(f.requestId, r.id);
        else report('provider', `approval card for request ${f.requestId} not admitted (${r.reason}); the step is refused when it times out`);
      } else if (f.kind === 'ask-closed') {
        withdraw(f.requestId);
      }
    },
    /** The task is over: no step of it can wait any more. */
    taskEnded(taskId: string): void {
      for (const c of queue.getAll()) {
        const p = c.handler === PROVIDER_APPROVE ? askPayloadOf(c) : null;
        if (p && p.taskId === taskId) withdraw(p.requestId);
      }
    },
    /**
     * Cards left from an earlier run wait for a step no task asks any more:
     * take them away once the queue has loaded.
     */
    async sweepStale(): Promise<void> {
      await queue.ensureLoaded();
      for (const c of queue.getAll()) {
        if (c.handler !== PROVIDER_APPROVE || (c.status !== 'pending' && c.status !== 'snoozed')) continue;
        const p = askPayloadOf(c);
        if (!p || !live.has(p.requestId)) void queue.retire(c.id);
      }
    },
    /** Request ids still waiting for the operator (checks). */
    waiting: (): string[] => [...live.keys()],
  };
}

export type ProviderAsks = ReturnType<typeof createProviderAsks>;

export interface FrameLine {
  kind: string;
  text: string;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function frameText(f: ProviderFrame): string | null {
  switch (f.kind) {
    case 'say':
      return str(f.text);
    case 'init':
      return str(f.model);
    case 'doing':
      return [str(f.tool), str(f.target)].filter(Boolean).join(' ');
    case 'ask':
      return t('Waits for your approval in Approvals: {tool} {target}', { tool: str(f.tool), target: str(f.target) }).trim();
    case 'ask-closed':
      return t('No longer waits for your approval ({detail})', { detail: str(f.detail) });
    case 'done':
      return null; // its answer is shown as the task's reply
    default:
      return str(f.detail) || str(f.text) || JSON.stringify(f);
  }
}

/** Adds one frame to a task's lines in place: streamed text pieces join the line before. */
export function appendLine(lines: FrameLine[], f: ProviderFrame): void {
  const text = frameText(f);
  if (text === null) return;
  const last = lines.at(-1);
  if (f.kind === 'say' && last?.kind === 'say') last.text += text;
  else lines.push({ kind: f.kind, text });
}

/** A task's frames as lines to read: streamed text pieces joined, the rest one line each. */
export function frameLines(frames: readonly ProviderFrame[]): FrameLine[] {
  const out: FrameLine[] = [];
  for (const f of frames) appendLine(out, f);
  return out;
}

export interface AgentTaskResult {
  ok: boolean;
  stopped: boolean;
  answer: string | null;
  detail: string | null;
  durationMs: number | null;
  permissionDenials?: number;
}

export interface AgentTaskState {
  taskId: string | null;
  write: boolean;
  /** Grows in place while the task runs; `seen` tells a reader that it did. */
  frames: readonly ProviderFrame[];
  lines: readonly FrameLine[];
  seen: number;
  result: AgentTaskResult | null;
  error: unknown;
  busy: boolean;
}

interface FrameChannel {
  onmessage: ((f: ProviderFrame) => void) | null;
}

/** How long frames gather before the view hears of them: a streamed answer comes in thousands of pieces. */
export const FRAME_NOTIFY_MS = 50;

/**
 * The task the Agents view started, kept outside the view: the operator
 * leaves it for Approvals while a write task waits, and its output must
 * still be there on return.
 */
export function createAgentTask(deps: {
  invoke: Invoke;
  asks: ProviderAsks;
  channel: () => FrameChannel;
  newTaskId: () => string;
  later?: (fn: () => void, ms: number) => void;
}) {
  const later = deps.later ?? ((fn, ms) => void setTimeout(fn, ms));
  let frames: ProviderFrame[] = [];
  let lines: FrameLine[] = [];
  let state: AgentTaskState = { taskId: null, write: false, frames, lines, seen: 0, result: null, error: null, busy: false };
  const subs = new Set<() => void>();
  let notifyDue = false;
  const notify = () => {
    notifyDue = false;
    subs.forEach((fn) => fn());
  };
  const set = (next: Partial<AgentTaskState>) => {
    state = { ...state, ...next };
    notify();
  };

  return {
    get: (): AgentTaskState => state,
    subscribe(fn: () => void): () => void {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    async run(prompt: string, write: boolean): Promise<void> {
      if (state.busy) return;
      const taskId = deps.newTaskId();
      frames = [];
      lines = [];
      set({ taskId, write, frames, lines, seen: 0, result: null, error: null, busy: true });
      const own = frames;
      const ch = deps.channel();
      ch.onmessage = (f) => {
        if (write) deps.asks.onFrame(taskId, f);
        if (frames !== own) return; // a later run took over
        frames.push(f);
        appendLine(lines, f);
        state = { ...state, seen: frames.length };
        if (!notifyDue) {
          notifyDue = true;
          later(() => notifyDue && notify(), FRAME_NOTIFY_MS);
        }
      };
      try {
        const cmd = write ? 'provider_task_start_write' : 'provider_task_start';
        const result = await deps.invoke<AgentTaskResult>(cmd, { taskId, prompt, aim: 'automations', onFrame: ch });
        set({ result });
      } catch (err) {
        set({ error: err });
      } finally {
        if (write) deps.asks.taskEnded(taskId);
        set({ busy: false });
      }
    },
    stop(): Promise<unknown> {
      return state.busy && state.taskId ? deps.invoke('provider_task_stop', { taskId: state.taskId }) : Promise.resolve();
    },
  };
}

export type AgentTask = ReturnType<typeof createAgentTask>;
