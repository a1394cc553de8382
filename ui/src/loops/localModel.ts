// Keeping the local chat model ready: start it when it is not running, probe
// it until it answers, trust a success for a while, stop it when idle, and
// retry once with a trimmed prompt when the server finds the prompt too large.

import type { Channel, Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { codePointLength, trimMiddle } from '../cut';
import type { ReportError } from './errorReports';
import { logUsage, USAGE_PURPOSE } from './usage';
import { realClock, type Clock } from '../queue/clock';

export const PROBE_EVERY_MS = 800;
export const READY_WITHIN_MS = 35_000;
export const TRUST_MS = 20_000;
export const START_COOLDOWN_MS = 300_000;
export const IDLE_STOP_MS = 600_000;

export interface ServerStatus {
  running: boolean;
  port: number;
  active_model_id: string | null;
  models_dir?: string | null;
}

/** How the server reads in a plain browser. */
export const PREVIEW_SERVER_STATUS: ServerStatus = { running: false, port: 49321, active_model_id: null, models_dir: null };

export interface ChatMessage {
  role: string;
  content: string;
}

export interface Completion {
  text: string;
  prompt_tokens?: number | null;
  completion_tokens?: number | null;
}

export interface LocalModelDeps {
  invoke: Invoke;
  isPaused: () => boolean;
  inShell: () => boolean;
  /** Files a usage row that could not be written. */
  report?: ReportError;
  clock?: Clock;
}

export interface LocalModel {
  status(): Promise<ServerStatus>;
  ensureReady(): Promise<void>;
  complete(messages: ChatMessage[], opts?: { grammar?: string; temperature?: number; purpose?: string }): Promise<Completion>;
  completeStream(
    messages: ChatMessage[],
    onToken: Channel<{ seq: number; text: string }>,
    opts?: { cancelId?: string; purpose?: string },
  ): Promise<Completion>;
  /** True for five minutes after a failed start: watchers stand down without counting a failure. */
  coolingDown(): boolean;
}

/** Replaces the longest message by its first and last quarter (messages under 400 characters stay). */
export function trimLongestMessage(messages: ChatMessage[]): ChatMessage[] {
  let longest = -1;
  let len = -1;
  messages.forEach((m, i) => {
    const n = codePointLength(m.content);
    if (n > len) {
      len = n;
      longest = i;
    }
  });
  return messages.map((m, i) => (i === longest ? { ...m, content: trimMiddle(m.content) } : m));
}

const isTooLarge = (err: unknown) => errorText(err).includes('PROMPT_TOO_LARGE:');

export function createLocalModel({ invoke, isPaused, inShell, report, clock = realClock }: LocalModelDeps): LocalModel {
  let trustedUntil = 0;
  let coolUntil = 0;
  let inflight: Promise<void> | null = null;
  let idleTimer: unknown = null;

  const sleep = (ms: number) => new Promise<void>((r) => clock.setTimeout(r, ms));

  async function status(): Promise<ServerStatus> {
    if (!inShell()) return PREVIEW_SERVER_STATUS;
    return invoke<ServerStatus>('server_status');
  }

  async function becomeReady(): Promise<void> {
    if (isPaused()) throw 'paused (panic-stop): the local model was not started. Nothing was sent.';
    const st = await status();
    if (!st.running) {
      try {
        await invoke('start_local_server');
      } catch (err) {
        coolUntil = clock.now() + START_COOLDOWN_MS;
        throw err;
      }
    }
    const deadline = clock.now() + READY_WITHIN_MS;
    let last: unknown = 'no probe answered';
    for (;;) {
      if (isPaused()) throw 'paused (panic-stop): the local model readiness check stopped. Nothing was sent.';
      try {
        await invoke('run_smart_regex', { task: 'classify', input: 'ping', patient: false });
        trustedUntil = clock.now() + TRUST_MS;
        if (idleTimer === null) touchIdle();
        return;
      } catch (err) {
        last = err;
      }
      // A server that ended while loading will not get ready: say it stopped.
      if (!(await status().then((x) => x.running, () => true))) {
        throw `local model stopped before it was ready: ${errorText(last)}`;
      }
      if (clock.now() + PROBE_EVERY_MS > deadline) {
        throw `local model did not become ready within 35s: ${errorText(last)}`;
      }
      await sleep(PROBE_EVERY_MS);
    }
  }

  /**
   * A trusted server is not probed again, but its status is read: one that
   * died since (killed, crashed) is started again now, instead of every call
   * failing as not running until the trust runs out.
   */
  async function stillRunning(): Promise<void> {
    if (!inShell()) return;
    let running = true;
    try {
      running = (await status()).running;
    } catch {
      return; // the status could not be read: the call itself will say what is wrong
    }
    if (running) return;
    trustedUntil = 0;
    return ensureReady();
  }

  function ensureReady(): Promise<void> {
    if (clock.now() < trustedUntil) return stillRunning();
    inflight ??= becomeReady().finally(() => {
      inflight = null;
    });
    return inflight;
  }

  function touchIdle(): void {
    if (idleTimer !== null) clock.clearTimeout(idleTimer);
    idleTimer = clock.setTimeout(() => {
      idleTimer = null;
      trustedUntil = 0;
      invoke('stop_local_server').catch(() => {});
    }, IDLE_STOP_MS);
  }

  /** Records one finished chat completion in the usage log. */
  function logChatUsage(purpose: string | undefined, sent: ChatMessage[], out: Completion, startedMs: number): void {
    logUsage(invoke, report, {
      ts: startedMs,
      lane: 'local',
      purpose: purpose ?? USAGE_PURPOSE.chat,
      provider: null,
      model_id: null,
      prompt_chars: sent.reduce((n, m) => n + codePointLength(m.content), 0),
      completion_chars: codePointLength(out?.text ?? ''),
      prompt_tokens: out?.prompt_tokens ?? null,
      completion_tokens: out?.completion_tokens ?? null,
      took_ms: clock.now() - startedMs,
    });
  }

  async function withTrimRetry(
    messages: ChatMessage[],
    purpose: string | undefined,
    call: (m: ChatMessage[]) => Promise<Completion>,
  ): Promise<Completion> {
    await ensureReady();
    touchIdle();
    const started = clock.now();
    let sent = messages;
    try {
      let out: Completion;
      try {
        out = await call(sent);
      } catch (err) {
        if (!isTooLarge(err)) throw err;
        sent = trimLongestMessage(messages);
        out = await call(sent);
      }
      logChatUsage(purpose, sent, out, started);
      return out;
    } finally {
      touchIdle();
    }
  }

  return {
    status,
    ensureReady,
    complete(messages, opts = {}) {
      return withTrimRetry(messages, opts.purpose, (m) => {
        const args: Record<string, unknown> = { messages: m };
        if (opts.grammar !== undefined) args.grammar = opts.grammar;
        if (opts.temperature !== undefined) args.temperature = opts.temperature;
        return invoke<Completion>('local_chat_completion', args);
      });
    },
    completeStream(messages, onToken, opts = {}) {
      const cancelId = opts.cancelId ?? '';
      return withTrimRetry(messages, opts.purpose, (m) =>
        invoke<Completion>('local_chat_completion_stream', { messages: m, cancelId, onToken }),
      );
    },
    coolingDown: () => clock.now() < coolUntil,
  };
}
