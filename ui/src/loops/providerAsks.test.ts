import { describe, expect, it, vi } from 'vitest';
import { archetypeOf } from '../queue/archetype';
import { createCardQueue } from '../queue/queue';
import { fromCardRow, toCardRow } from '../queue/record';
import { fakeCore, pinClock, type Handler } from '../testing/fakeCore';
import { askShown, clipStep, createAgentTask, createProviderAsks, frameLines, STEP_CLIP_CHARS, STEP_CLIP_LINES, type ProviderFrame } from './providerAsks';

pinClock(1_700_000_000_000);

function setup(answers: Record<string, Handler> = {}) {
  const core = fakeCore({ db_list_cards: () => [], provider_approval_decide: () => 'delivered', ...answers });
  const report = vi.fn();
  const warn = vi.fn();
  let n = 0;
  const queue = createCardQueue({ invoke: core.invoke, report, warn: vi.fn(), uuid: () => `u${++n}` });
  const asks = createProviderAsks({ queue, admit: queue.claimAdd(), invoke: core.invoke, report, warn });
  const pending = () => queue.getPending().filter((c) => c.handler === 'provider-approve');
  return { core, queue, asks, report, warn, pending };
}

const ask = (requestId: string, more: Partial<ProviderFrame> = {}): ProviderFrame => ({
  kind: 'ask',
  tool: 'Write',
  target: 'notes.json',
  targetExists: false,
  loadsAsMod: true,
  requestId,
  input: { content: '{"greeting":"hello"}', file_path: 'notes.json' },
  ...more,
});
const closed = (requestId: string, detail: string): ProviderFrame => ({ kind: 'ask-closed', detail, requestId });

describe('an ask frame becomes an approval card', () => {
  it('whose stored payload names the request, so the core can check it', async () => {
    const { asks, pending, core, queue } = setup();
    asks.onFrame('task-1', ask('req-A', { target: '/data/Korvane AI/data/mods/notes.json' }));
    const [card] = pending();
    expect(card.title).toBe('Let the coding agent write notes.json?');
    expect(archetypeOf(card)).toBe('providerapprove');
    expect(card.stakes).toEqual([
      'This file is an automation: Korvane loads it and follows it.',
      'The agent waits for this answer. Without one, the step is refused after 5 minutes.',
    ]);
    await queue.idle();
    const saved = core.of('db_save_card')[0].args.card;
    const payload = JSON.parse(saved.payload_json);
    expect(payload.handler).toBe('provider-approve');
    expect(card.body?.[0]).toBe('The coding agent asks to use Write on /data/Korvane AI/data/mods/notes.json.');
    // The input travels with the card: the core allows the step only when the approved card shows exactly it.
    expect(payload.handlerPayload).toEqual({
      requestId: 'req-A',
      taskId: 'task-1',
      tool: 'Write',
      target: '/data/Korvane AI/data/mods/notes.json',
      input: { content: '{"greeting":"hello"}', file_path: 'notes.json' },
    });
    expect(fromCardRow(toCardRow(card)).handlerPayload).toEqual(payload.handlerPayload);
  });

  it.each([
    ['a frame without a request id', { kind: 'ask', tool: 'Write', target: 'x.json' }],
    ['a say frame', { kind: 'say', text: 'hello', requestId: null }],
    ['a done frame', { kind: 'done', ok: true }],
  ])('but %s proposes nothing', (_name, frame) => {
    const { asks, pending } = setup();
    asks.onFrame('task-1', frame as ProviderFrame);
    expect(pending()).toEqual([]);
  });

  it('the same request asked twice stays one card', () => {
    const { asks, pending, report } = setup();
    asks.onFrame('task-1', ask('req-A'));
    asks.onFrame('task-1', ask('req-A'));
    expect(pending()).toHaveLength(1);
    expect(report).toHaveBeenCalledTimes(1);
  });
});

describe("the operator's decision goes to the waiting step", () => {
  it.each([
    ['approving allows it, naming the card', 'approved', true],
    ['rejecting denies it', 'rejected', false],
  ])('%s', async (_name, status, allow) => {
    const { asks, queue, core, pending } = setup();
    asks.onFrame('task-1', ask('req-A'));
    const [card] = pending();
    await queue.setStatus(card.id, status);
    const order = core.names().filter((c) => ['card_approve', 'db_set_card_status', 'provider_approval_decide'].includes(c));
    // The decision row is stored before the core is asked to honour it.
    expect(order).toEqual([status === 'approved' ? 'card_approve' : 'db_set_card_status', 'provider_approval_decide']);
    expect(core.of('provider_approval_decide')[0].args).toEqual({ requestId: 'req-A', allow, cardId: card.id });
    expect(asks.waiting()).toEqual([]);
  });

  it.each(['released', 'paused', 'fence', 'unauthorized'])('an allow that comes back %s tells the operator nothing was changed', async (outcome) => {
    const { asks, queue, pending, warn } = setup({ provider_approval_decide: () => outcome });
    asks.onFrame('task-1', ask('req-A'));
    await queue.setStatus(pending()[0].id, 'approved');
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(`(${outcome})`));
  });

  it('a decision that cannot reach the core is reported', async () => {
    const { asks, queue, pending, report } = setup({
      provider_approval_decide: () => {
        throw new Error('provider: gone');
      },
    });
    asks.onFrame('task-1', ask('req-A'));
    await queue.setStatus(pending()[0].id, 'rejected');
    expect(report).toHaveBeenCalledWith('provider', expect.stringContaining('did not reach the core'));
  });
});

describe('a step that stopped waiting takes its card away', () => {
  it.each(['timeout', 'paused', 'task-ended'])('ask-closed (%s) withdraws the card without deciding', async (detail) => {
    const { asks, queue, core, pending } = setup();
    asks.onFrame('task-1', ask('req-A'));
    asks.onFrame('task-1', ask('req-B', { target: 'other.json' }));
    asks.onFrame('task-1', closed('req-A', detail));
    await queue.idle();
    expect(pending().map((c) => c.title)).toEqual(['Let the coding agent write other.json?']);
    expect(core.of('db_retire_card')).toHaveLength(1);
    expect(core.of('provider_approval_decide')).toEqual([]);
  });

  it("the task's end withdraws only that task's cards", async () => {
    const { asks, queue, pending } = setup();
    asks.onFrame('task-1', ask('req-A'));
    asks.onFrame('task-2', ask('req-B', { target: 'b.json' }));
    asks.taskEnded('task-1');
    await queue.idle();
    expect(pending().map((c) => c.title)).toEqual(['Let the coding agent write b.json?']);
    expect(asks.waiting()).toEqual(['req-B']);
  });

  it('cards left from an earlier run are withdrawn at start', async () => {
    const old = {
      id: 'old-1', kind: 'decision', badge: null, badge_tone: null, time_label: null, title: 'Let the coding agent write a.json?', subtitle: null,
      body_json: null, draft: null, labels_json: null, source_kind: 'system', source_ref: 'provider:t0', status: 'pending', hash: 'provider-ask-r0',
      ts: 1, archetype: 'providerapprove', payload_json: JSON.stringify({ handler: 'provider-approve', handlerPayload: { requestId: 'r0', taskId: 't0' } }),
    };
    const { asks, queue, core } = setup({ db_list_cards: () => [old] });
    await asks.sweepStale();
    await queue.idle();
    expect(core.of('db_retire_card').map((c) => c.args.id)).toEqual(['old-1']);
  });
});

describe('the Agents task outlives its view', () => {
  it.each([
    ['a write task proposes its asks and withdraws them at its end', true, 'provider_task_start_write', 1],
    ['a read-only task proposes nothing', false, 'provider_task_start', 0],
  ])('%s', async (_name, write, cmd, cards) => {
    let channel: { onmessage: ((f: ProviderFrame) => void) | null } = { onmessage: null };
    let finish: (v: unknown) => void = () => {};
    const { asks, pending, core, queue } = setup({ [cmd]: () => new Promise((r) => (finish = r)) });
    const task = createAgentTask({ invoke: core.invoke, asks, channel: () => (channel = { onmessage: null }), newTaskId: () => 'task-9' });
    const running = task.run('Add a greeting', write);
    channel.onmessage!(ask('req-A'));
    expect(pending()).toHaveLength(cards);
    expect(task.get()).toMatchObject({ busy: true, taskId: 'task-9', write, frames: [ask('req-A')] });
    expect(core.of(cmd)[0].args).toMatchObject({ taskId: 'task-9', prompt: 'Add a greeting', aim: 'automations' });
    await task.stop();
    expect(core.of('provider_task_stop')[0].args).toEqual({ taskId: 'task-9' });
    finish({ stopped: true, answer: null, detail: 'stopped', durationMs: null, permissionDenials: 0 });
    await running;
    await queue.idle();
    expect(pending()).toEqual([]);
    expect(task.get()).toMatchObject({ busy: false, result: { stopped: true, detail: 'stopped' } });
  });
});

describe("a card shows what the step will do", () => {
  const many = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n');
  it.each([
    ['a write shows the text it puts in the file', { file_path: 'a.json', content: '{"a":1}' }, 'content', '{"a":1}'],
    ['an empty write shows it is empty', { file_path: 'a.json', content: '' }, 'content', ''],
    ['another step shows its whole input', { pattern: '*.json' }, 'input', '{\n  "pattern": "*.json"\n}'],
    ['a step without input shows an empty one', undefined, 'input', '{}'],
  ])('%s', (_name, input, kind, text) => {
    expect(askShown(input)).toEqual({ kind, text });
  });

  it.each([
    ['a short text is shown whole', 'one\ntwo', 'one\ntwo', false],
    ['many lines are cut after the last one kept', many(STEP_CLIP_LINES + 5), many(STEP_CLIP_LINES), true],
    ['one long line is cut by characters', 'x'.repeat(STEP_CLIP_CHARS + 10), 'x'.repeat(STEP_CLIP_CHARS), true],
    ['a cut never splits a character', '😀'.repeat(STEP_CLIP_CHARS + 1), '😀'.repeat(STEP_CLIP_CHARS), true],
  ])('%s', (_name, text, head, cut) => {
    const c = clipStep(text);
    expect(c.head).toBe(head);
    expect(c.cut).toBe(cut);
  });

  it('counts characters, not UTF-16 units', () => {
    expect(clipStep('😀é').chars).toBe(2);
  });
});

describe('frames read as lines', () => {
  const f = (kind: string, more: Partial<ProviderFrame> = {}): ProviderFrame => ({ kind, ...more });
  it.each([
    ['streamed text pieces join into one line', [f('say', { text: 'Hel' }), f('say', { text: 'lo' })], [['say', 'Hello']]],
    [
      'a tool step names the tool and its target',
      [f('init', { model: 'm1' }), f('doing', { tool: 'Read', target: 'a.json' })],
      [['init', 'm1'], ['doing', 'Read a.json']],
    ],
    [
      'an ask and its end say where the operator answers',
      [ask('r1', { target: 'x.json' }), closed('r1', 'timeout')],
      [['ask', 'Waits for your approval in Approvals: Write x.json'], ['ask-closed', 'No longer waits for your approval (timeout)']],
    ],
    ['the done frame is left to the reply', [f('say', { text: 'a' }), f('done', { answer: 'a' })], [['say', 'a']]],
    ['trouble shows its text', [f('trouble', { detail: 'paused (panic-stop)' })], [['trouble', 'paused (panic-stop)']]],
  ])('%s', (_name, frames, want) => {
    expect(frameLines(frames).map((l) => [l.kind, l.text])).toEqual(want);
  });
});

describe('a long task streams without copying what came before', () => {
  it('every piece lands in place, and the view hears of them together', async () => {
    let channel: { onmessage: ((f: ProviderFrame) => void) | null } = { onmessage: null };
    let finish: (v: unknown) => void = () => {};
    const due: (() => void)[] = [];
    const { asks, core } = setup({ provider_task_start: () => new Promise((r) => (finish = r)) });
    const task = createAgentTask({
      invoke: core.invoke,
      asks,
      channel: () => (channel = { onmessage: null }),
      newTaskId: () => 'task-1',
      later: (fn) => due.push(fn),
    });
    let heard = 0;
    task.subscribe(() => heard++);
    const running = task.run('Tell a long story', false);
    heard = 0;
    const { frames, lines } = task.get();
    const pieces = 20000;
    for (let i = 0; i < pieces; i++) channel.onmessage!({ kind: 'say', text: `${i % 10}` });
    expect(task.get().frames).toBe(frames);
    expect(task.get().lines).toBe(lines);
    expect(task.get().seen).toBe(pieces);
    expect(lines).toHaveLength(1);
    expect(lines[0].text).toHaveLength(pieces);
    expect(heard).toBe(0);
    expect(due).toHaveLength(1);
    due.shift()!();
    expect(heard).toBe(1);
    finish({ ok: true, stopped: false, answer: 'x', detail: 'success', durationMs: 1, permissionDenials: 0 });
    await running;
    expect(task.get()).toMatchObject({ busy: false, result: { ok: true } });
  });

  it("a new run starts empty and an earlier run's late frames stay out", async () => {
    const channels: { onmessage: ((f: ProviderFrame) => void) | null }[] = [];
    const { asks, core } = setup({ provider_task_start: () => ({ ok: true, stopped: false, answer: 'a', detail: 'success', durationMs: 1 }) });
    let n = 0;
    const task = createAgentTask({
      invoke: core.invoke,
      asks,
      channel: () => {
        const ch = { onmessage: null };
        channels.push(ch);
        return ch;
      },
      newTaskId: () => `task-${++n}`,
      later: () => {},
    });
    await task.run('first', false);
    channels[0].onmessage!({ kind: 'say', text: 'one' });
    await task.run('second', false);
    channels[0].onmessage!({ kind: 'say', text: 'late' });
    channels[1].onmessage!({ kind: 'say', text: 'two' });
    expect(task.get().lines.map((l) => l.text)).toEqual(['two']);
  });
});
