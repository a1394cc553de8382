// The interface's MCP client: the servers on the MCP Connections page, and the
// JSON-RPC requests it builds for them (initialize, tools/list, tools/call)
// and sends through `mcp_call`, which adds the server's sign-in. Answers are
// read here, as plain JSON or as the event-stream form of the same message.

import type { Invoke } from '../bridge';
import { cutText } from '../cut';

export const SERVERS_KEY = 'mcp_servers';
export const PROTOCOL_VERSION = '2025-06-18';
export const CLIENT_INFO = { name: 'Korvane', version: '0.5.0' };
/** Answers nested deeper than this are not read: nothing real comes close. */
export const MAX_DEPTH = 512;
/** Pages of a tool listing read at most. */
export const MAX_TOOL_PAGES = 20;

export interface McpServer {
  id: string;
  name?: string;
  url?: string;
  endpoint?: string;
  /** Its token was pasted by the operator: no sign-in record stands behind it. */
  pasted?: boolean;
}

export const addressOf = (m: McpServer) => m.url ?? m.endpoint ?? '';

export function parseServers(text: string | null | undefined): McpServer[] {
  if (typeof text !== 'string') return [];
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v.filter((s): s is McpServer => !!s && typeof s === 'object' && typeof (s as McpServer).id === 'string');
}

export interface McpTool {
  name: string;
  title?: string;
  description?: string;
  inputSchema?: unknown;
  annotations?: { readOnlyHint?: boolean; destructiveHint?: boolean; title?: string };
}

export interface McpToolResult {
  content: { type: string; text?: string; [k: string]: unknown }[];
  isError?: boolean;
  structuredContent?: unknown;
}

/** True when arrays and objects in the text nest deeper than `max` (brackets in strings do not count). */
export function nestsDeeperThan(text: string, max = MAX_DEPTH): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > max) return true;
    } else if (c === 0x5d || c === 0x7d) depth--;
  }
  return false;
}

export function rpcBody(id: number, method: string, params?: unknown): string {
  return JSON.stringify(params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params });
}

/** A refusal of the service or of its answer, worded for the operator; it begins with the kind word. */
export function mcpError(text: string): string {
  return `mcp: ${text}`;
}

/**
 * The JSON-RPC message of an answer body: the body itself, or the data of
 * the event-stream event that answers `id`. Refuses a body too deeply
 * nested to read safely and a body that is neither form.
 */
export function readRpcReply(text: string, id: number): { result?: unknown; error?: { code?: unknown; message?: unknown } } {
  if (nestsDeeperThan(text)) throw mcpError(`the service's answer nests deeper than ${MAX_DEPTH} levels, so it was not read`);
  const parse = (s: string): unknown => {
    try {
      return JSON.parse(s);
    } catch {
      return undefined;
    }
  };
  const candidates: unknown[] = [];
  const whole = parse(text);
  if (whole !== undefined) candidates.push(whole);
  else {
    // Server-sent events: "data:" lines, one message per event.
    for (const event of text.split(/\r?\n\r?\n/)) {
      const data = event
        .split(/\r?\n/)
        .filter((l) => l.startsWith('data:'))
        .map((l) => l.slice(5).replace(/^ /, ''))
        .join('\n');
      if (data) candidates.push(parse(data));
    }
  }
  for (const c of candidates) {
    const m = c as { id?: unknown; result?: unknown; error?: unknown };
    if (m && typeof m === 'object' && !Array.isArray(m) && m.id === id && ('result' in m || 'error' in m)) {
      return m as { result?: unknown; error?: { code?: unknown; message?: unknown } };
    }
  }
  throw mcpError("the service's answer could not be read");
}

interface Session {
  version: string;
}

export interface McpClientDeps {
  invoke: Invoke;
}

export function createMcpClient({ invoke }: McpClientDeps) {
  let servers: McpServer[] = [];
  const sessions = new Map<string, Promise<Session>>();
  // Tool lists kept for the session, so that every question does not list them again.
  const kept = new Map<string, Promise<McpTool[]>>();
  let nextId = 1;

  function server(serverId: string): McpServer {
    const s = servers.find((x) => x.id === serverId);
    if (!s) throw mcpError(`no connection named ${serverId} on the MCP Connections page`);
    return s;
  }

  async function post(s: McpServer, body: string, version: string | null): Promise<{ status: number; text: string }> {
    const headers: Record<string, string> = { Accept: 'application/json, text/event-stream' };
    if (version) headers['MCP-Protocol-Version'] = version;
    return invoke<{ status: number; text: string }>('mcp_call', { url: addressOf(s), body, headers, serverId: s.id });
  }

  async function request(s: McpServer, method: string, params: unknown, version: string | null): Promise<unknown> {
    const id = nextId++;
    const reply = await post(s, rpcBody(id, method, params), version);
    if (reply.status === 401 || reply.status === 403) {
      throw mcpError(`${s.name ?? s.id} refused the call (HTTP ${reply.status}). Sign in again on the MCP Connections page.`);
    }
    if (reply.status < 200 || reply.status > 299) throw mcpError(`${s.name ?? s.id} answered HTTP ${reply.status}`);
    const m = readRpcReply(reply.text, id);
    if (m.error) {
      const code = typeof m.error.code === 'number' ? m.error.code : '?';
      const msg = typeof m.error.message === 'string' ? cutText(m.error.message, 300) : '';
      throw mcpError(`${s.name ?? s.id} answered error ${code}${msg ? `: ${msg}` : ''}`);
    }
    return m.result;
  }

  function session(s: McpServer): Promise<Session> {
    let p = sessions.get(s.id);
    if (!p) {
      p = (async () => {
        const result = (await request(s, 'initialize', { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: CLIENT_INFO }, null)) as {
          protocolVersion?: unknown;
        } | null;
        const version = typeof result?.protocolVersion === 'string' ? result.protocolVersion : PROTOCOL_VERSION;
        // A notification has no id and no answer to read.
        await post(s, JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }), version);
        return { version };
      })();
      sessions.set(s.id, p);
      p.catch(() => sessions.delete(s.id));
    }
    return p;
  }

  return {
    servers: () => servers,
    setServers(list: McpServer[]) {
      const before = servers;
      servers = list;
      for (const id of [...sessions.keys()]) if (!list.some((s) => s.id === id)) sessions.delete(id);
      // A server removed, or moved to another address, is listed afresh.
      for (const id of [...kept.keys()]) {
        const now = list.find((s) => s.id === id);
        const was = before.find((s) => s.id === id);
        if (!now || !was || addressOf(now) !== addressOf(was)) kept.delete(id);
      }
    },
    async reload(): Promise<void> {
      this.setServers(parseServers(await invoke<string | null>('db_get_setting', { key: SERVERS_KEY })));
    },
    hasServer: (serverId: string) => servers.some((s) => s.id === serverId),
    /** The server's session is started again at its next request (after a sign-out or sign-in). */
    forget(serverId: string): void {
      sessions.delete(serverId);
      kept.delete(serverId);
    },
    /** The server's tools as first listed this session; a listing that failed is tried again next time. */
    keptTools(serverId: string): Promise<McpTool[]> {
      let p = kept.get(serverId);
      if (!p) {
        p = this.listTools(serverId);
        kept.set(serverId, p);
        p.catch(() => kept.delete(serverId));
      }
      return p;
    },
    async listTools(serverId: string): Promise<McpTool[]> {
      const s = server(serverId);
      const { version } = await session(s);
      const tools: McpTool[] = [];
      let cursor: string | undefined;
      for (let page = 0; page < MAX_TOOL_PAGES; page++) {
        const r = (await request(s, 'tools/list', cursor ? { cursor } : {}, version)) as { tools?: unknown; nextCursor?: unknown } | null;
        if (!r || !Array.isArray(r.tools)) throw mcpError(`${s.name ?? s.id} listed no tools`);
        for (const t of r.tools) if (t && typeof t === 'object' && typeof (t as McpTool).name === 'string') tools.push(t as McpTool);
        if (typeof r.nextCursor !== 'string' || r.nextCursor === '') return tools;
        cursor = r.nextCursor;
      }
      return tools;
    },
    async callTool(serverId: string, name: string, args: unknown): Promise<McpToolResult> {
      const s = server(serverId);
      const { version } = await session(s);
      const r = (await request(s, 'tools/call', { name, arguments: args ?? {} }, version)) as McpToolResult | null;
      if (!r || !Array.isArray(r.content)) throw mcpError(`${s.name ?? s.id} answered the call without content`);
      return r;
    },
  };
}

export type McpClient = ReturnType<typeof createMcpClient>;

/** A tool result as lines to read: its texts, and the kind of everything else. */
export function resultText(r: McpToolResult): string {
  return r.content.map((c) => (c.type === 'text' && typeof c.text === 'string' ? c.text : `[${c.type}]`)).join('\n');
}
