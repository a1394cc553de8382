import { describe, expect, it, vi } from 'vitest';
import { createCloudLane } from '../../loops/cloudModel';
import { offerOf } from '../../loops/toolOffer';
import { createCardQueue } from '../../queue/queue';
import { createExecutor, operatorText } from '../../sends/executor';
import { createMcpLane, MCP_CALL } from '../../sends/mcpLane';
import { fakeCore } from '../../testing/fakeCore';
import { askCloudTurn } from './route';
import { handleToolCalls, readToolCall, type ToolCall, type ToolCallTexts } from './toolCalls';

const texts: ToolCallTexts = {
  notOffered: (name) => `not offered: ${name}`,
  badArguments: (tool, server) => `bad arguments: ${tool} on ${server}`,
  tooDeep: (tool, server) => `too deep: ${tool} on ${server}`,
  waiting: (tool, server) => `waiting: ${tool} on ${server}`,
  answered: (tool, server, result) => `answered: ${tool} on ${server}: ${result}`,
  reportedError: (tool, server, result) => `error: ${tool} on ${server}: ${result}`,
  notDone: (tool, server, reason) => `not done: ${tool} on ${server}: ${reason}`,
};

const offer = offerOf([
  { serverId: 's1', tool: { name: 'book.slot', description: 'Book a slot' } },
  { serverId: 's1', tool: { name: 'list_slots', description: 'List free slots' } },
]);

/** The Assistant's path from a cloud answer to the thread's lines, with the real queue, executor and MCP lane. */
function setup(opts: { trust?: Record<string, string[]>; paused?: boolean } = {}) {
  let answer: { text: string; tool_calls: ToolCall[] } = { text: '', tool_calls: [] };
  const core = fakeCore({
    cloud_complete: () => answer,
    db_get_setting: (a) => (a.key === 'mcp_trust' && opts.trust ? JSON.stringify(opts.trust) : null),
  });
  const client = {
    servers: () => [{ id: 's1', name: 'Bookings', url: 'http://127.0.0.1:9/mcp' }],
    hasServer: (id: string) => id === 's1',
    callTool: vi.fn(async (_id: string, name: string, args: unknown) => ({ content: [{ type: 'text', text: `${name} ${JSON.stringify(args)}` }] })),
  };
  const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
  const executor = createExecutor({ invoke: core.invoke, isPaused: () => opts.paused ?? false, mcp: () => lane.path });
  const lane = createMcpLane({
    invoke: core.invoke,
    client,
    admit: queue.claimAdd(),
    queue,
    brake: { decide: () => 'run' },
    executor: () => executor,
    notify: vi.fn(),
    notDone: (r) => operatorText(r) ?? 'not done',
  });
  const cloud = createCloudLane({ invoke: core.invoke, isPaused: () => false, redact: async (t) => t });
  const ask = async (calls: ToolCall[], text = '') => {
    answer = { text, tool_calls: calls };
    const out = await askCloudTurn(cloud, { provider: 'custom', model: 'm' }, [{ role: 'user', content: 'Book Friday' }], offer.tools).outcome;
    if (out.kind !== 'answer') throw new Error(`no answer: ${out.kind}`);
    const deps = { executor, serverName: (id: string) => (id === 's1' ? 'Bookings' : id), notDone: (r: Parameters<typeof operatorText>[0]) => operatorText(r) ?? 'not done', texts };
    return handleToolCalls(deps, out.toolCalls, offer.table);
  };
  const cards = () => queue.getAll().filter((c) => c.handler === MCP_CALL);
  return { ask, cards, client, queue, core };
}

describe('tool calls in a cloud answer', () => {
  it('a call of an offered tool becomes a card, and nothing runs before the operator approves', async () => {
    const { ask, cards, client, queue } = setup();
    const lines = await ask([{ id: 'call_1', name: 'book_slot', input_json: '{"day":"Friday"}' }], 'I will book it.');
    expect(lines).toEqual([{ kind: 'waiting', text: 'waiting: book.slot on Bookings' }]);
    expect(client.callTool).not.toHaveBeenCalled();
    expect(cards()).toHaveLength(1);
    expect(cards()[0]).toMatchObject({ title: 'Run book.slot on Bookings?', handlerPayload: { serverId: 's1', tool: 'book.slot', args: { day: 'Friday' } } });
    await queue.setStatus(cards()[0].id, 'approved');
    await vi.waitFor(() => expect(client.callTool).toHaveBeenCalledWith('s1', 'book.slot', { day: 'Friday' }));
  });

  it.each([
    { name: 'a name that was not offered', call: { id: 'c', name: 'delete_everything', input_json: '{}' }, want: 'not offered: delete_everything' },
    { name: 'the server\'s own name instead of the offered one', call: { id: 'c', name: 'book.slot', input_json: '{}' }, want: 'not offered: book.slot' },
    { name: 'arguments that are not JSON', call: { id: 'c', name: 'book_slot', input_json: '{"day":' }, want: 'bad arguments: book.slot on Bookings' },
    { name: 'arguments that are a list', call: { id: 'c', name: 'book_slot', input_json: '["Friday"]' }, want: 'bad arguments: book.slot on Bookings' },
    { name: 'arguments that are null', call: { id: 'c', name: 'list_slots', input_json: 'null' }, want: 'bad arguments: list_slots on Bookings' },
    {
      name: 'arguments nested 100,000 deep',
      call: { id: 'c', name: 'book_slot', input_json: `{"day":${'['.repeat(100_000)}${']'.repeat(100_000)}}` },
      want: 'too deep: book.slot on Bookings',
    },
    { name: 'a very long name', call: { id: 'c', name: 'x'.repeat(500), input_json: '{}' }, want: `not offered: ${'x'.repeat(63)}…` },
  ])('$name is refused in the thread and proposes nothing', async ({ call, want }) => {
    const { ask, cards, client } = setup();
    const lines = await ask([call]);
    expect(lines).toEqual([{ kind: 'refused', text: want }]);
    expect(cards()).toHaveLength(0);
    expect(client.callTool).not.toHaveBeenCalled();
  });

  it('each call of one answer is handled on its own, in order', async () => {
    const { ask, cards } = setup();
    const lines = await ask([
      { id: '1', name: 'nope', input_json: '{}' },
      { id: '2', name: 'list_slots', input_json: '{}' },
    ]);
    expect(lines.map((l) => l.kind)).toEqual(['refused', 'waiting']);
    expect(cards()).toHaveLength(1);
  });

  it('a tool the operator trusted runs at once and its result is shown', async () => {
    const { ask, client } = setup({ trust: { s1: ['list_slots'] } });
    const lines = await ask([{ id: '1', name: 'list_slots', input_json: '{"week":2}' }]);
    expect(client.callTool).toHaveBeenCalledWith('s1', 'list_slots', { week: 2 });
    expect(lines).toEqual([{ kind: 'ran', text: 'answered: list_slots on Bookings: list_slots {"week":2}' }]);
  });

  it('while everything is stopped a call is not proposed, and the thread says why', async () => {
    const { ask, cards } = setup({ paused: true });
    const lines = await ask([{ id: '1', name: 'book_slot', input_json: '{}' }]);
    expect(lines[0].kind).toBe('failed');
    expect(lines[0].text).toMatch(/^not done: book\.slot on Bookings: Everything is stopped/);
    expect(cards()).toHaveLength(0);
  });

  it('reads a call back only through the table of its own request', () => {
    expect(readToolCall({ id: '', name: 'list_slots', input_json: '{}' }, offer.table)).toEqual({ ok: true, ref: { serverId: 's1', tool: 'list_slots' }, args: {} });
    expect(readToolCall({ id: '', name: 'list_slots', input_json: '{}' }, new Map())).toEqual({ ok: false, reason: 'not-offered' });
    expect(readToolCall({ id: '', name: 'toString', input_json: '{}' }, offer.table)).toEqual({ ok: false, reason: 'not-offered' });
  });
});
