import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { createExecutor, OPERATOR_TEXTS, operatorText } from './executor';
import { createMcpLane, MCP_CALL, parseTrust } from './mcpLane';
import { fakeCore, type Handler } from '../testing/fakeCore';

function setup(opts: { trust?: unknown; brake?: 'run' | 'propose'; paused?: boolean; answers?: Record<string, Handler> } = {}) {
  const core = fakeCore({
    db_get_setting: (a) => (a.key === 'mcp_trust' && opts.trust !== undefined ? JSON.stringify(opts.trust) : null),
    ...opts.answers,
  });
  const client = {
    servers: () => [{ id: 's1', name: 'Bookings', url: 'http://127.0.0.1:9/mcp' }],
    hasServer: (id: string) => id === 's1',
    callTool: vi.fn(async (_id: string, name: string, args: unknown) => ({ content: [{ type: 'text', text: `${name} ${JSON.stringify(args)}` }] })),
  };
  const queue = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
  const notices: string[] = [];
  let paused = opts.paused ?? false;
  const executor = createExecutor({ invoke: core.invoke, isPaused: () => paused, mcp: () => lane.path });
  const lane = createMcpLane({
    invoke: core.invoke,
    client,
    admit: queue.claimAdd(),
    queue,
    brake: { decide: () => opts.brake ?? 'run' },
    executor: () => executor,
    notify: (tone, title, detail) => notices.push(`${tone} ${title}: ${detail ?? ''}`),
    notDone: (r) => operatorText(r) ?? (r.status === 'failed' ? r.error : 'not done'),
  });
  const rows = () => core.of('db_log_action').map((c) => c.args.entry);
  return { core, client, queue, executor, notices, rows, pause: (p: boolean) => (paused = p) };
}

const call = { kind: 'mcp' as const, serverId: 's1', tool: 'book', args: { day: 'Mon' } };

describe('the MCP lane', () => {
  it('proposes an untrusted tool call as a card, and approving the card is what runs it', async () => {
    const { client, queue, executor, notices, rows } = setup();
    const r = await executor.executeAction(call, { actorRef: 'mcp:s1' });
    expect(r).toMatchObject({ status: 'proposed', result: null, ran: false });
    expect(client.callTool).not.toHaveBeenCalled();
    const card = queue.getAll().find((c) => c.handler === MCP_CALL)!;
    expect(card).toMatchObject({ title: 'Run book on Bookings?', handlerPayload: { serverId: 's1', tool: 'book', args: { day: 'Mon' }, actor: 'mcp:s1' } });
    expect(rows()[0]).toMatchObject({ watcher_id: 'mcp:s1', classification: 'act_mcp', card_id: null });
    expect(rows()[1]).toMatchObject({ watcher_id: 'mcp:s1', classification: 'act_mcp_proposed', card_id: null });
    expect(rows()[1].action_text).toContain('nothing ran yet');

    await queue.setStatus(card.id, 'approved');
    await vi.waitFor(() => expect(notices).toHaveLength(1));
    expect(client.callTool).toHaveBeenCalledWith('s1', 'book', { day: 'Mon' });
    expect(notices[0]).toBe('info book on Bookings answered: book {"day":"Mon"}');
    expect(rows()[2]).toMatchObject({ classification: 'act_mcp', action_text: 'mcp book @ s1' });
    expect(rows()[3]).toMatchObject({ classification: 'act_mcp_done', action_text: 'mcp book @ s1 · ran' });
    expect(rows()).toHaveLength(4);
  });

  it('the card shows every argument, however long one text among them is', async () => {
    const { queue, executor } = setup();
    await executor.executeAction({ ...call, args: { note: 'x'.repeat(5000), to: 'ann@example.com' } }, { actorRef: 'mcp:s1' });
    const card = queue.getAll().find((c) => c.handler === MCP_CALL)!;
    expect(card.body![0]).toMatch(/^With: \{"note":"x{199}…","to":"ann@example\.com"\}$/);
    expect((card.handlerPayload as { args: { note: string } }).args.note).toHaveLength(5000);
  });

  it('a rejected card runs nothing', async () => {
    const { client, queue, executor } = setup();
    await executor.executeAction(call, { actorRef: 'mcp:s1' });
    await queue.setStatus(queue.getAll().find((c) => c.handler === MCP_CALL)!.id, 'rejected');
    await new Promise((r) => setTimeout(r, 0));
    expect(client.callTool).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'a trusted tool runs at once', trust: { s1: ['book'] }, brake: 'run' as const, ran: true },
    { name: 'a trusted tool past the burst brake waits as a card', trust: { s1: ['book'] }, brake: 'propose' as const, ran: false },
    { name: 'a tool trusted on another server waits as a card', trust: { s2: ['book'] }, brake: 'run' as const, ran: false },
    { name: 'unreadable grants trust nothing', trust: 'all', brake: 'run' as const, ran: false },
  ])('$name', async ({ trust, brake, ran }) => {
    const { client, executor } = setup({ trust, brake });
    const r = await executor.executeAction(call, { actorRef: 'mcp:s1' });
    expect(r.status === 'proposed' && r.ran).toBe(ran);
    expect(client.callTool).toHaveBeenCalledTimes(ran ? 1 : 0);
  });

  it('an approved card that comes back while everything is stopped runs nothing and says why', async () => {
    const { client, queue, executor, notices, pause } = setup();
    await executor.executeAction(call, { actorRef: 'mcp:s1' });
    pause(true);
    await queue.setStatus(queue.getAll().find((c) => c.handler === MCP_CALL)!.id, 'approved');
    await vi.waitFor(() => expect(notices).toHaveLength(1));
    expect(client.callTool).not.toHaveBeenCalled();
    expect(notices[0]).toBe(`error book on Bookings did not run: ${OPERATOR_TEXTS.paused}`);
  });

  it('a server the page does not have is blocked before anything else', async () => {
    const { client, executor } = setup({ trust: { nope: ['book'] } });
    const r = await executor.executeAction({ ...call, serverId: 'nope' }, { actorRef: 'mcp:nope' });
    expect(r).toEqual({ status: 'blocked', reason: 'unknown-server' });
    expect(client.callTool).not.toHaveBeenCalled();
  });

  it('reads grants as server → tool names, ignoring anything else', () => {
    expect(parseTrust('{"s1":["a",3,"b"],"s2":"all","s3":[]}')).toEqual({ s1: ['a', 'b'], s3: [] });
    expect(parseTrust('[1]')).toEqual({});
    expect(parseTrust(null)).toEqual({});
  });
});
