import { describe, expect, it, vi } from 'vitest';
import {
  CLOUD_PAUSED,
  CloudCancelled,
  createCloudLane,
  createRedactor,
  listAndRemember,
  loadCatalog,
  RedactionRefused,
  usableChoice,
} from './cloudModel';
import { fakeCore, type Handler } from '../testing/fakeCore';

const settings = (rows: Record<string, unknown>): Handler => (args) => (args.key in rows ? JSON.stringify(rows[args.key]) : null);

describe('the model picker offers only what a working key listed', () => {
  const listed = { models: [{ id: 'gpt-a' }, { id: 'gpt-b', display_name: 'B' }], listed_ms: 1 };
  it.each([
    { name: 'a listed model of a working key', rows: { connected_cloud_model: { provider: 'openai', model: 'gpt-b' }, cloud_models_openai: listed, cloud_validation_openai: { ok: true, checked_ms: 1 } }, want: { provider: 'openai', model: 'gpt-b' } },
    { name: 'a key whose last check failed', rows: { connected_cloud_model: { provider: 'openai', model: 'gpt-b' }, cloud_models_openai: listed, cloud_validation_openai: { ok: false, checked_ms: 2, error: 'x' } }, want: null },
    { name: 'a model the provider no longer lists', rows: { connected_cloud_model: { provider: 'openai', model: 'gpt-z' }, cloud_models_openai: listed, cloud_validation_openai: { ok: true, checked_ms: 1 } }, want: null },
    { name: 'no pick at all', rows: { cloud_models_openai: listed, cloud_validation_openai: { ok: true, checked_ms: 1 } }, want: null },
    { name: 'a pick of an unknown provider', rows: { connected_cloud_model: { provider: 'Openai', model: 'gpt-a' }, cloud_models_openai: listed, cloud_validation_openai: { ok: true, checked_ms: 1 } }, want: null },
    { name: 'a blank model id', rows: { connected_cloud_model: { provider: 'openai', model: '  ' }, cloud_models_openai: listed, cloud_validation_openai: { ok: true, checked_ms: 1 } }, want: null },
  ])('$name', async ({ rows, want }) => {
    const core = fakeCore({ db_get_setting: settings(rows) });
    expect(usableChoice(await loadCatalog(core.invoke))).toEqual(want);
  });

  it('remembers a listing and its outcome; a failed listing marks the key as not working and is thrown on', async () => {
    let answer: Handler = () => [{ id: 'claude-1', display_name: 'One' }];
    const core = fakeCore({ cloud_models_list: (a, c) => answer(a, c) });
    const clock = { now: () => 42 };
    expect(await listAndRemember(core.invoke, 'anthropic', clock)).toEqual([{ id: 'claude-1', display_name: 'One' }]);
    const saved = () => Object.fromEntries(core.of('db_set_setting').map((c) => [c.args.key, JSON.parse(c.args.valueJson)]));
    expect(saved()).toEqual({
      cloud_models_anthropic: { models: [{ id: 'claude-1', display_name: 'One' }], listed_ms: 42 },
      cloud_validation_anthropic: { ok: true, checked_ms: 42 },
    });
    const refusal = 'cloud-model: models-list probe refused: the anthropic key was rejected (401, invalid or revoked)';
    answer = () => {
      throw refusal;
    };
    await expect(listAndRemember(core.invoke, 'anthropic', clock)).rejects.toBe(refusal);
    expect(saved().cloud_validation_anthropic).toEqual({ ok: false, checked_ms: 42, error: refusal });
  });
});

describe('one cloud request', () => {
  const choice = { provider: 'custom' as const, model: 'm-1' };
  const messages = [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'Mail ann@example.com' },
    { role: 'assistant', content: 'Done' },
    { role: 'user', content: 'Thanks' },
  ];
  const lane = (answers: Record<string, Handler> = {}, opts: { paused?: () => boolean; redact?: (t: string) => Promise<string> } = {}) => {
    const core = fakeCore({ cloud_complete: () => ({ text: 'Hello', stop_reason: 'stop', tool_calls: [] }), ...answers });
    let now = 1000;
    const l = createCloudLane({
      invoke: core.invoke,
      isPaused: opts.paused ?? (() => false),
      redact: opts.redact ?? (async (t) => t.replace(/\S+@\S+/g, '[Email1]')),
      clock: { now: () => (now += 5) },
    });
    return { core, l };
  };

  it('sends only redacted texts, system texts apart, and logs the cloud lane', async () => {
    const { core, l } = lane();
    await expect(l.ask({ choice, messages }).done).resolves.toMatchObject({ text: 'Hello' });
    expect(core.of('cloud_complete')[0].args).toEqual({
      provider: 'custom',
      model: 'm-1',
      redactedPayload: {
        system: 'Be brief.',
        messages: [
          { role: 'user', content: 'Mail [Email1]' },
          { role: 'assistant', content: 'Done' },
          { role: 'user', content: 'Thanks' },
        ],
      },
    });
    expect(core.of('db_log_usage')[0].args.entry).toEqual({
      ts: 1005,
      lane: 'cloud',
      purpose: 'cloud ask',
      provider: 'custom',
      model_id: 'm-1',
      prompt_chars: 'Be brief.'.length + 'Mail [Email1]'.length + 'Done'.length + 'Thanks'.length,
      completion_chars: 5,
      prompt_tokens: null,
      completion_tokens: null,
      took_ms: 5,
    });
  });

  it.each([
    { name: 'paused before it starts', paused: () => true, want: CLOUD_PAUSED },
    {
      name: 'paused while the texts are redacted',
      paused: (() => {
        let n = 0;
        return () => ++n > 1;
      })(),
      want: CLOUD_PAUSED,
    },
  ])('refuses with the panic-stop text and sends nothing when $name', async ({ paused, want }) => {
    const { core, l } = lane({}, { paused });
    await expect(l.ask({ choice, messages, purpose: 'assistant' }).done).rejects.toBe(want);
    expect(core.of('cloud_complete')).toHaveLength(0);
    expect(core.of('db_log_usage')).toHaveLength(0);
  });

  it('sends nothing when a text cannot be redacted', async () => {
    const { core, l } = lane({}, { redact: async () => Promise.reject('local-model: local model did not become ready within 35s') });
    const err = await l.ask({ choice, messages, purpose: 'assistant' }).done.catch((e) => e);
    expect(err).toBeInstanceOf(RedactionRefused);
    expect((err as RedactionRefused).cause).toBe('local-model: local model did not become ready within 35s');
    expect(core.of('cloud_complete')).toHaveLength(0);
  });

  it('a cancel before sending sends nothing; a cancel while waiting drops the answer', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { core, l } = lane({}, { redact: async (t) => (await gate, t) });
    const early = l.ask({ choice, messages, purpose: 'assistant' });
    early.cancel();
    release();
    await expect(early.done).rejects.toBeInstanceOf(CloudCancelled);
    expect(core.of('cloud_complete')).toHaveLength(0);

    let answer!: (v: unknown) => void;
    const slow = lane({ cloud_complete: () => new Promise((r) => (answer = r)) });
    const job = slow.l.ask({ choice, messages, purpose: 'assistant' });
    await vi.waitFor(() => expect(slow.core.of('cloud_complete')).toHaveLength(1));
    expect(slow.l.busy()).toBe(true);
    slow.l.cancelAll(); // what the STOP hotkey does
    answer({ text: 'late', tool_calls: [] });
    await expect(job.done).rejects.toBeInstanceOf(CloudCancelled);
    expect(slow.l.busy()).toBe(false);
  });
});

describe('the redaction in front of the cloud', () => {
  it('refuses while redaction is locked, skips blank texts, and redacts a text once', async () => {
    let locked = true;
    const core = fakeCore({ run_smart_regex: (a) => ({ task: 'redact_pii', raw: `R(${a.input})`, elapsed_ms: 1, model: 'x' }) });
    const ensure = vi.fn(async () => {});
    const redact = createRedactor({ invoke: core.invoke, ensureModel: ensure, locked: () => locked, lockedText: 'locked' });
    await expect(redact('Call Ann')).rejects.toBe('locked');
    expect(core.of('run_smart_regex')).toHaveLength(0);
    locked = false;
    expect(await redact('  ')).toBe('  ');
    expect(await redact('Call Ann')).toBe('R(Call Ann)');
    expect(await redact('Call Ann')).toBe('R(Call Ann)');
    expect(core.of('run_smart_regex').map((c) => c.args)).toEqual([{ task: 'redact_pii', input: 'Call Ann', patient: true }]);
    expect(ensure).toHaveBeenCalledTimes(1);
  });
});
