import { describe, expect, it } from 'vitest';
import { createMcpClient, nestsDeeperThan, readRpcReply } from './mcp';
import { fakeCore, type Call } from '../testing/fakeCore';

describe('reading an MCP answer', () => {
  const deep = '['.repeat(600) + ']'.repeat(600);
  it.each([
    { name: 'a plain JSON answer', text: '{"jsonrpc":"2.0","id":3,"result":{"tools":[]}}', want: { result: { tools: [] } } },
    {
      name: 'the event-stream form, after a notification',
      text: 'event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\n\nevent: message\ndata: {"jsonrpc":"2.0","id":3,"result":{"ok":1}}\n\n',
      want: { result: { ok: 1 } },
    },
    { name: 'a JSON-RPC error', text: '{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad"}}', want: { error: { code: -32602, message: 'bad' } } },
    { name: 'the answer to another request', text: '{"jsonrpc":"2.0","id":4,"result":{}}', want: "mcp: the service's answer could not be read" },
    { name: 'a page that is not JSON', text: '<html>oops</html>', want: "mcp: the service's answer could not be read" },
    { name: 'a document nested 600 deep', text: `{"jsonrpc":"2.0","id":3,"result":${deep}}`, want: "mcp: the service's answer nests deeper than 512 levels, so it was not read" },
  ])('$name', ({ text, want }) => {
    if (typeof want === 'string') expect(() => readRpcReply(text, 3)).toThrow(want);
    else expect(readRpcReply(text, 3)).toMatchObject(want);
  });

  it('counts only brackets outside strings', () => {
    expect(nestsDeeperThan(`{"a":"${'['.repeat(600)}"}`)).toBe(false);
    expect(nestsDeeperThan(`{"a":"\\"${'['.repeat(3)}"}`, 2)).toBe(false);
    expect(nestsDeeperThan('[[[]]]', 2)).toBe(true);
  });
});

describe('the MCP client', () => {
  const server = { id: 's1', name: 'Bookings', url: 'http://127.0.0.1:9/mcp' };
  /** A server that answers by method; `status` overrides the HTTP status of tools calls. */
  const serverCore = (opts: { status?: number; pages?: number } = {}) =>
    fakeCore({
      mcp_call: (args) => {
        const body = JSON.parse(args.body);
        const reply = (result: unknown) => ({ status: 200, text: JSON.stringify({ jsonrpc: '2.0', id: body.id, result }) });
        switch (body.method) {
          case 'initialize':
            return reply({ protocolVersion: '2025-03-26', capabilities: { tools: {} }, serverInfo: { name: 't', version: '1' } });
          case 'notifications/initialized':
            return { status: 202, text: '' };
          case 'tools/list': {
            if (opts.status) return { status: opts.status, text: '{}' };
            const page = Number(body.params?.cursor ?? 0);
            const more = page + 1 < (opts.pages ?? 1);
            return reply({ tools: [{ name: `tool${page}` }], ...(more ? { nextCursor: String(page + 1) } : {}) });
          }
          case 'tools/call':
            return reply({ content: [{ type: 'text', text: `ran ${body.params.name} ${JSON.stringify(body.params.arguments)}` }] });
        }
        return { status: 400, text: '' };
      },
    });
  const bodies = (calls: readonly Call[]) => calls.filter((c) => c.cmd === 'mcp_call').map((c) => JSON.parse(c.args.body));

  it('starts a session once, then lists every page of tools and calls one', async () => {
    const core = serverCore({ pages: 3 });
    const c = createMcpClient({ invoke: core.invoke });
    c.setServers([server]);
    expect((await c.listTools('s1')).map((t) => t.name)).toEqual(['tool0', 'tool1', 'tool2']);
    const r = await c.callTool('s1', 'book', { day: '2025-01-02' });
    expect(r.content[0].text).toBe('ran book {"day":"2025-01-02"}');
    expect(bodies(core.calls).map((b) => b.method)).toEqual(['initialize', 'notifications/initialized', 'tools/list', 'tools/list', 'tools/list', 'tools/call']);
    const [init, note, ...rest] = core.of('mcp_call');
    expect(init.args).toMatchObject({ url: server.url, serverId: 's1', headers: { Accept: 'application/json, text/event-stream' } });
    expect(JSON.parse(init.args.body).params).toEqual({ protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'Korvane', version: '0.5.0' } });
    expect(JSON.parse(note.args.body)).toEqual({ jsonrpc: '2.0', method: 'notifications/initialized' });
    for (const call of rest) expect(call.args.headers['MCP-Protocol-Version']).toBe('2025-03-26');
  });

  it.each([
    { status: 401, want: 'mcp: Bookings refused the call (HTTP 401). Sign in again on the MCP Connections page.' },
    { status: 500, want: 'mcp: Bookings answered HTTP 500' },
  ])('a $status answer fails with a line the operator can act on', async ({ status, want }) => {
    const c = createMcpClient({ invoke: serverCore({ status }).invoke });
    c.setServers([server]);
    await expect(c.listTools('s1')).rejects.toBe(want);
  });

  it('keeps a tool list for the session, and lists again after a failure, a sign-in or a new address', async () => {
    let status: number | undefined = 500;
    const core = fakeCore({ mcp_call: (args) => serverCore({ status }).invoke('mcp_call', args) });
    const c = createMcpClient({ invoke: core.invoke });
    c.setServers([server]);
    const listings = () => bodies(core.calls).filter((b) => b.method === 'tools/list').length;
    await expect(c.keptTools('s1')).rejects.toBe('mcp: Bookings answered HTTP 500');
    status = undefined;
    expect((await c.keptTools('s1')).map((t) => t.name)).toEqual(['tool0']);
    await c.keptTools('s1');
    expect(listings()).toBe(2);
    c.forget('s1');
    await c.keptTools('s1');
    expect(listings()).toBe(3);
    c.setServers([{ ...server, name: 'Renamed' }]);
    await c.keptTools('s1');
    expect(listings()).toBe(3);
    c.setServers([{ ...server, url: 'http://127.0.0.1:10/mcp' }]);
    await c.keptTools('s1');
    expect(listings()).toBe(4);
  });

  it('knows only the servers of the connections page', async () => {
    const c = createMcpClient({ invoke: fakeCore({ db_get_setting: () => JSON.stringify([server, { name: 'no id' }]) }).invoke });
    await c.reload();
    expect(c.hasServer('s1')).toBe(true);
    expect(c.servers()).toHaveLength(1);
    await expect(c.callTool('s2', 'x', {})).rejects.toBe('mcp: no connection named s2 on the MCP Connections page');
  });
});
