// The question the Assistant is answering, kept outside any screen: the
// answer belongs to its thread, so leaving the page neither drops the stream
// nor its Cancel, and a second question cannot start before the first one's
// answer is stored (a thread never reads question, question, answer).

import type { Channel, Invoke } from '../../bridge';
import { errorText } from '../../bridge/errors';
import type { CloudChoice, CloudLane } from '../../loops/cloudModel';
import type { ChatMessage, Completion } from '../../loops/localModel';
import type { EmbedTask } from '../../loops/memoryUpkeep';
import { noTools, type ToolOffer } from '../../loops/toolOffer';
import type { Executor, ExecResult } from '../../sends/executor';
import { messagesForTurn, saveTurnVector } from './assistantTurn';
import { askCloudTurn, knownTurns, promptHistory, type PromptTurn, type Route } from './route';
import { handleToolCalls, type ToolCallTexts } from './toolCalls';

/** A thread lists (and a prompt reads) this many of its turns, oldest first. */
export const TURNS_LISTED = 500;

export interface RunningAsk {
  threadId: string;
  prompt: string;
  route: Route;
  /** True once the question is stored in its thread. */
  stored: boolean;
  /** The answer so far while the local model writes it; null before the first piece. */
  streamed: string | null;
}

/** What the thread shows under its turns once a question ended without a stored answer. */
export interface AskNotice {
  kind: 'failed' | 'cancelled' | 'halted';
  /** The command that failed, for the refusal's details. */
  cmd?: string;
  text: string;
  sentence?: string;
}

export interface AskTexts {
  cancelled: string;
  cancelledCloud: string;
  notRedacted: (error: string) => string;
  halted: string;
  tools: ToolCallTexts;
  notDone: (r: ExecResult) => string;
}

export interface AskDeps {
  invoke: Invoke;
  paused: () => boolean;
  embed: (text: string, task: EmbedTask) => Promise<number[]>;
  embedQuery: (text: string) => Promise<number[]>;
  completeStream: (messages: ChatMessage[], ch: Channel<{ seq: number; text: string }>, opts: { purpose?: string; cancelId: string }) => Promise<Completion & { stopped?: boolean; truncated?: boolean }>;
  channel: () => Channel<{ seq: number; text: string }>;
  cloud: CloudLane;
  offerTools: (query: readonly number[], stopped: () => boolean) => Promise<ToolOffer>;
  executor: Executor;
  serverName: (id: string) => string;
  report: (err: unknown) => void;
  newId: (prefix: string) => string;
  now: () => number;
  texts: () => AskTexts;
}

export interface AskRequest {
  threadId: string;
  title: string;
  prompt: string;
  route: Route;
  cloudChoice: CloudChoice | null;
  /** Where a refusal before the question is stored shows (a new thread's screen has no id yet). */
  noticeKey?: string;
}

/**
 * 'asked' once the question is stored; 'busy' while another answer is
 * written; 'halted' while everything is stopped; 'failed' when the question
 * could not be stored (its notice says why).
 */
export type AskStart = 'asked' | 'busy' | 'halted' | 'failed';

export interface Asks {
  running(): RunningAsk | null;
  notice(threadId: string): AskNotice | null;
  /** Changes whenever anything above changes (for a screen's store hook). */
  version(): number;
  subscribe(fn: () => void): () => void;
  /** Starts a question; resolves once the question is stored or refused, before its answer. */
  ask(req: AskRequest): Promise<AskStart>;
  /** Resolves once no answer is being written. */
  settled(): Promise<void>;
  cancel(): void;
  /** Everything runs again: a refusal for being halted is no longer true. */
  resumed(): void;
  /** A thread deleted or started over: its notice goes. */
  forget(threadId: string): void;
}

const LOCAL_PAUSED = /paused \(panic-stop\)/;

export function createAsks(deps: AskDeps): Asks {
  let running: RunningAsk | null = null;
  let cancelRun: (() => void) | null = null;
  let done: Promise<void> = Promise.resolve();
  let version = 0;
  const notices = new Map<string, AskNotice>();
  const subs = new Set<() => void>();
  const changed = () => {
    version++;
    subs.forEach((fn) => fn());
  };
  const setNotice = (threadId: string, n: AskNotice | null) => {
    if (n) notices.set(threadId, n);
    else notices.delete(threadId);
    changed();
  };

  async function run(req: AskRequest, history: ChatMessage[], stopped: () => boolean, onCancel: (fn: () => void) => void) {
    const { threadId, title, route } = req;
    const turn = async (role: string, body: string, opts: Partial<Record<'held' | 'register' | 'refused' | 'error', boolean>> = {}) => {
      const id = deps.newId('turn');
      const flags = { refused: opts.refused ?? false, error: opts.error ?? false, held: opts.held ?? false, register: opts.register ?? false };
      await deps.invoke('db_append_assistant_turn', { threadId, title, id, role, text: body, route, framesJson: null, ...flags, ts: deps.now() });
      // In the background: later recalls find the turn once it has its vector.
      void saveTurnVector({ invoke: deps.invoke, embed: deps.embed }, id, body, flags);
    };
    const texts = deps.texts();
    const { messages, recalled } = await messagesForTurn({ invoke: deps.invoke, embedQuery: deps.embedQuery }, req.prompt, history);
    recalled.failures.forEach((err) => deps.report(err));
    if (stopped()) return setNotice(threadId, { kind: 'cancelled', text: texts.cancelled });
    if (route === 'cloud' && req.cloudChoice) {
      // The operator's service tools closest to the question; without them the question still goes.
      const offer = deps.paused() ? noTools() : await deps.offerTools(recalled.query, stopped).catch(() => noTools());
      if (stopped()) return setNotice(threadId, { kind: 'cancelled', text: texts.cancelled });
      const job = askCloudTurn(deps.cloud, req.cloudChoice, messages, offer.tools);
      onCancel(job.cancel);
      const out = await job.outcome;
      if (out.kind === 'answer') {
        if (out.text.trim() !== '' || out.toolCalls.length === 0) await turn('assistant', out.text);
        const lines = await handleToolCalls(
          { executor: deps.executor, serverName: deps.serverName, notDone: texts.notDone, texts: texts.tools },
          out.toolCalls,
          offer.table,
        );
        // The interface's own lines: never sent to a model again.
        for (const line of lines) await turn('assistant', line.text, { register: true, refused: line.kind === 'refused', error: line.kind === 'failed' });
      } else if (out.kind === 'held') await turn('assistant', out.text, { held: true });
      else if (out.kind === 'cancelled') setNotice(threadId, { kind: 'cancelled', text: texts.cancelledCloud });
      else {
        setNotice(threadId, {
          kind: 'failed',
          cmd: out.redaction ? 'run_smart_regex' : 'cloud_complete',
          text: out.text,
          sentence: out.redaction ? texts.notRedacted(out.text) : undefined,
        });
        deps.report(out.text);
      }
      return;
    }
    const cancelId = deps.newId('cancel');
    onCancel(() => void deps.invoke('cancel_local_completion', { cancelId }).catch(() => {}));
    const ch = deps.channel();
    let acc = '';
    ch.onmessage = (m) => {
      acc += m.text;
      if (running) running = { ...running, streamed: acc };
      changed();
    };
    if (running) running = { ...running, streamed: '' };
    changed();
    const reply = await deps.completeStream(messages, ch, { cancelId });
    const text = reply?.text ?? acc;
    // Cancelled before a word came: nothing to keep as an answer.
    if (text.trim() === '' && (stopped() || reply?.stopped)) return setNotice(threadId, { kind: 'cancelled', text: texts.cancelled });
    // Kept, but never passed off as a whole answer (the server ended, stalled
    // or hit its length limit): stored as an answer that ended in an error, so
    // the thread shows it cut whenever it is shown, and no later prompt, turn
    // vector or recall takes it for a whole one.
    await turn('assistant', text, { error: !!reply?.truncated && !reply.stopped });
  }

  return {
    running: () => running,
    notice: (threadId) => notices.get(threadId) ?? null,
    version: () => version,
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    async ask(req) {
      if (running) return 'busy';
      const { threadId } = req;
      const key = req.noticeKey ?? threadId;
      if (deps.paused()) {
        // Nothing is stored: the question stays in the box to ask after Resume.
        setNotice(key, { kind: 'halted', text: deps.texts().halted });
        return 'halted';
      }
      notices.delete(key);
      running = { threadId, prompt: req.prompt, route: req.route, stored: false, streamed: null };
      notices.delete(threadId);
      // Cancel holds from the first moment: while memory is recalled nothing has been asked yet.
      let stopped = false;
      cancelRun = () => {
        stopped = true;
      };
      changed();
      let started!: (s: AskStart) => void;
      const start = new Promise<AskStart>((r) => (started = r));
      let asked = false;
      done = (async () => {
        try {
          // The thread as stored, not as some screen last read it.
          const stored = await deps.invoke<PromptTurn[]>('db_list_assistant_turns', { threadId, limit: TURNS_LISTED });
          const history = promptHistory(knownTurns(Array.isArray(stored) ? stored : []));
          await deps.invoke('db_append_assistant_turn', {
            threadId, title: req.title, id: deps.newId('turn'), role: 'user', text: req.prompt, route: req.route,
            framesJson: null, refused: false, error: false, held: false, register: false, ts: deps.now(),
          });
          asked = true;
          if (running) running = { ...running, stored: true };
          started('asked');
          changed();
          await run(req, history, () => stopped, (fn) => {
            cancelRun = () => {
              stopped = true;
              fn();
            };
          });
        } catch (err) {
          const text = errorText(err);
          const at = asked ? threadId : key;
          if (LOCAL_PAUSED.test(text)) setNotice(at, { kind: 'halted', text: deps.texts().halted });
          else {
            setNotice(at, { kind: 'failed', cmd: asked ? 'local_chat_completion_stream' : 'db_append_assistant_turn', text });
            deps.report(err);
          }
        } finally {
          started(asked ? 'asked' : 'failed');
          running = null;
          cancelRun = null;
          changed();
        }
      })();
      return start;
    },
    settled: () => done,
    cancel() {
      cancelRun?.();
    },
    resumed() {
      let any = false;
      for (const [id, n] of notices) {
        if (n.kind === 'halted') {
          notices.delete(id);
          any = true;
        }
      }
      if (any) changed();
    },
    forget(threadId) {
      if (notices.has(threadId)) setNotice(threadId, null);
    },
  };
}
