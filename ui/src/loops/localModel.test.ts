import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLocalModel, IDLE_STOP_MS, START_COOLDOWN_MS, TRUST_MS, trimLongestMessage } from './localModel';
import { MIDDLE_TRIMMED_LINE } from '../cut';

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(5_000_000);
});
afterEach(() => vi.useRealTimers());

interface Script {
  running?: boolean;
  startFails?: string;
  probeFailures?: number;
  completion?: (args: any, attempt: number) => unknown;
}

function setup(script: Script, paused = () => false) {
  const calls: string[] = [];
  let probes = 0;
  let attempts = 0;
  let started = false;
  const invoke = vi.fn(async (cmd: string, args: any = {}) => {
    calls.push(cmd);
    switch (cmd) {
      case 'server_status':
        return { running: script.running ?? started, port: 49321, active_model_id: null };
      case 'start_local_server':
        if (script.startFails) throw script.startFails;
        started = true;
        return { running: true, port: 49321, active_model_id: 'm' };
      case 'run_smart_regex':
        expect(args).toEqual({ task: 'classify', input: 'ping', patient: false });
        if (probes++ < (script.probeFailures ?? 0)) throw 'local-model: loading model';
        return { task: 'classify', raw: 'ok', elapsed_ms: 3, model: 'm' };
      case 'local_chat_completion':
        return script.completion ? script.completion(args, attempts++) : { text: 'hi' };
      default:
        return null;
    }
  });
  const model = createLocalModel({ invoke: invoke as any, isPaused: paused, inShell: () => true });
  return { model, calls, invoke };
}

describe('local model readiness', () => {
  it('starts a stopped server, probes every 800 ms until it answers, then trusts it for 20 s', async () => {
    const { model, calls } = setup({ probeFailures: 3 });
    const ready = model.ensureReady();
    await vi.advanceTimersByTimeAsync(3 * 800);
    await ready;
    // Each failed probe also reads whether the server still runs.
    const probe = ['run_smart_regex', 'server_status'];
    expect(calls).toEqual(['server_status', 'start_local_server', ...probe, ...probe, ...probe, 'run_smart_regex']);
    await model.ensureReady();
    expect(calls.slice(9)).toEqual(['server_status']);
    vi.advanceTimersByTime(TRUST_MS);
    const again = model.ensureReady();
    await vi.advanceTimersByTimeAsync(0);
    await again;
    expect(calls.slice(10)).toEqual(['server_status', 'run_smart_regex']);
  });

  it('a trusted server found gone at the next call is started again at once', async () => {
    const script: Script = { running: true };
    const { model, calls } = setup(script);
    await model.ensureReady();
    script.running = undefined; // killed: the status says not running until it is started again
    const n = calls.length;
    const again = model.ensureReady();
    await vi.advanceTimersByTimeAsync(0);
    await again;
    expect(calls.slice(n)).toEqual(['server_status', 'server_status', 'start_local_server', 'run_smart_regex']);
  });

  it('fails after 35 s with the last probe error', async () => {
    const { model } = setup({ running: true, probeFailures: 1000 });
    const ready = model.ensureReady().catch((e) => e);
    await vi.advanceTimersByTimeAsync(36_000);
    expect(await ready).toBe('local model did not become ready within 35s: local-model: loading model');
  });

  // A server that dies while it loads (before its first word) will not get
  // ready: that is said at once, not after the whole wait.
  it('says the server stopped when it ends while loading', async () => {
    const script: Script = { probeFailures: 1000 };
    const { model, invoke } = setup(script);
    const ready = model.ensureReady().catch((e) => e);
    await vi.advanceTimersByTimeAsync(2 * 800);
    script.running = false;
    await vi.advanceTimersByTimeAsync(800);
    expect(await ready).toBe('local model stopped before it was ready: local-model: loading model');
    expect(invoke.mock.calls.filter((c) => c[0] === 'start_local_server')).toHaveLength(1);
  });

  it('gives up at once while the panic stop is engaged', async () => {
    const { model, calls } = setup({}, () => true);
    await expect(model.ensureReady()).rejects.toMatch(/^paused \(panic-stop\)/);
    expect(calls).toEqual([]);
  });

  it('after a failed start the model counts as unavailable for five minutes', async () => {
    const { model } = setup({ startFails: 'local-model: not enough free memory' });
    await expect(model.ensureReady()).rejects.toBe('local-model: not enough free memory');
    expect(model.coolingDown()).toBe(true);
    vi.advanceTimersByTime(START_COOLDOWN_MS);
    expect(model.coolingDown()).toBe(false);
  });

  it('stops the server after ten minutes without a completion', async () => {
    const { model, calls } = setup({ running: true });
    await model.complete([{ role: 'user', content: 'hello' }]);
    await vi.advanceTimersByTimeAsync(IDLE_STOP_MS - 1);
    expect(calls).not.toContain('stop_local_server');
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toContain('stop_local_server');
  });
});

describe('completions', () => {
  it('sends grammar and temperature only when given', async () => {
    const { model, invoke } = setup({ running: true });
    await model.complete([{ role: 'user', content: 'a' }]);
    await model.complete([{ role: 'user', content: 'a' }], { grammar: 'root ::= "x"', temperature: 0 });
    const args = invoke.mock.calls.filter((c) => c[0] === 'local_chat_completion').map((c) => c[1]);
    expect(args[0]).toEqual({ messages: [{ role: 'user', content: 'a' }] });
    expect(args[1]).toEqual({ messages: [{ role: 'user', content: 'a' }], grammar: 'root ::= "x"', temperature: 0 });
  });

  it('retries once with the longest message trimmed when the prompt is too large', async () => {
    const long = 'x'.repeat(1000);
    const seen: string[][] = [];
    const { model } = setup({
      running: true,
      completion: (args) => {
        seen.push(args.messages.map((m: any) => m.content));
        throw 'local-model: PROMPT_TOO_LARGE: local server 400: too long';
      },
    });
    await expect(model.complete([{ role: 'system', content: 'short' }, { role: 'user', content: long }])).rejects.toContain('PROMPT_TOO_LARGE');
    expect(seen).toHaveLength(2);
    expect(seen[1][0]).toBe('short');
    expect(seen[1][1]).toBe('x'.repeat(250) + '\n' + MIDDLE_TRIMMED_LINE + '\n' + 'x'.repeat(250));
  });

  it('logs every chat completion in the usage log as chat, with what was really sent', async () => {
    const { model, invoke } = setup({
      running: true,
      completion: (_args, attempt) => {
        if (attempt === 0) throw 'local-model: PROMPT_TOO_LARGE: local server 400: too long';
        return { text: 'héllo😀', prompt_tokens: 7, completion_tokens: 2 };
      },
    });
    await model.complete([{ role: 'user', content: 'z'.repeat(800) }]);
    await model.complete([{ role: 'user', content: 'ab' }], { purpose: 'bullet canary' });
    const rows = invoke.mock.calls.filter((c) => c[0] === 'db_log_usage').map((c) => c[1].entry);
    expect(rows).toHaveLength(2);
    expect(rows[0]).toMatchObject({ lane: 'local', purpose: 'chat', prompt_chars: 200 + 200 + 2 + 25, completion_chars: 6, prompt_tokens: 7, completion_tokens: 2 });
    expect(rows[1]).toMatchObject({ lane: 'local', purpose: 'bullet canary', prompt_chars: 2 });
  });

  it('does not retry other failures', async () => {
    let n = 0;
    const { model } = setup({ running: true, completion: () => { n++; throw 'local-model: crashed'; } });
    await expect(model.complete([{ role: 'user', content: 'a' }])).rejects.toBe('local-model: crashed');
    expect(n).toBe(1);
  });

  it('sends a short longest message again unchanged', () => {
    const msgs = [{ role: 'user', content: 'y'.repeat(399) }];
    expect(trimLongestMessage(msgs)).toEqual(msgs);
  });
});
