// The connected-service path of the executor's MCP lane: a tool call runs
// without a card only when the operator trusted that tool of that server and
// the burst brake lets it; every other call is proposed as an "mcp-call" card,
// and approving the card is what runs it.

import type { Invoke } from '../bridge';
import { clipText, cutText } from '../cut';
import type { McpClient, McpToolResult } from '../loops/mcp';
import { resultText } from '../loops/mcp';
import type { Admit, CardQueue } from '../queue/queue';
import { cardHash, type Card } from '../queue/record';
import type { ExecContext, ExecResult, Executor, McpPath } from './executor';

export const MCP_CALL = 'mcp-call';
export const TRUST_KEY = 'mcp_trust';

/**
 * The operator's grants: server id → names of tools that may run without a
 * card. Anything unreadable grants nothing.
 */
export function parseTrust(text: string | null | undefined): Record<string, string[]> {
  let v: unknown;
  try {
    v = typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    return {};
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const out: Record<string, string[]> = {};
  for (const [id, tools] of Object.entries(v as Record<string, unknown>)) {
    if (Array.isArray(tools)) out[id] = tools.filter((t): t is string => typeof t === 'string');
  }
  return out;
}

export interface McpCallPayload {
  serverId: string;
  tool: string;
  args: unknown;
  actor: string;
}

export function mcpPayloadOf(card: Card): McpCallPayload | null {
  const p = card.handlerPayload as Record<string, unknown> | undefined;
  if (!p || typeof p !== 'object' || typeof p.serverId !== 'string' || typeof p.tool !== 'string') return null;
  return { serverId: p.serverId, tool: p.tool, args: p.args ?? {}, actor: typeof p.actor === 'string' ? p.actor : `mcp:${p.serverId}` };
}

export interface McpLaneTexts {
  badge: string;
  title: (tool: string, server: string) => string;
  subtitle: string;
  args: (json: string) => string;
  stakes: string;
  answered: (tool: string, server: string) => string;
  reportedError: (tool: string, server: string) => string;
  failed: (tool: string, server: string) => string;
}

export const MCP_LANE_TEXTS: McpLaneTexts = {
  badge: 'Connected service',
  title: (tool, server) => `Run ${tool} on ${server}?`,
  subtitle: 'A tool of a service on the MCP Connections page. It runs only if you approve.',
  args: (json) => `With: ${json}`,
  stakes: 'The service acts on what it is given; Korvane cannot take it back.',
  answered: (tool, server) => `${tool} on ${server} answered`,
  reportedError: (tool, server) => `${tool} on ${server} reported an error`,
  failed: (tool, server) => `${tool} on ${server} did not run`,
};

/** Longest text among a tool's arguments shown on its card; what runs is whole. */
export const MAX_ARG_SHOWN = 200;

/**
 * A tool's arguments as its card shows them. Each text is clipped first, so a
 * long one (a customer's message poured in) never pushes the other arguments,
 * a recipient say, out of sight.
 */
export function argsShown(args: unknown): string {
  return cutText(JSON.stringify(args ?? {}, (_, v: unknown) => (typeof v === 'string' ? clipText(v, MAX_ARG_SHOWN) : v)), 2000);
}

export interface McpLaneDeps {
  invoke: Invoke;
  client: Pick<McpClient, 'hasServer' | 'callTool' | 'servers'>;
  admit: Admit;
  queue: Pick<CardQueue, 'registerHandler'>;
  brake: { decide(): 'run' | 'propose' };
  /** The executor, which the approved card's call goes through again. */
  executor: () => Executor;
  notify: (tone: 'info' | 'warn' | 'error', title: string, detail?: string) => void;
  /** The operator's line for a call that did not go. */
  notDone: (r: ExecResult) => string;
  texts?: () => McpLaneTexts;
  now?: () => number;
}

export function createMcpLane(deps: McpLaneDeps) {
  const { invoke, client, admit } = deps;
  const texts = deps.texts ?? (() => MCP_LANE_TEXTS);
  const now = deps.now ?? (() => Date.now());
  const nameOf = (serverId: string) => client.servers().find((s) => s.id === serverId)?.name ?? serverId;

  async function trusted(serverId: string, tool: string): Promise<boolean> {
    try {
      const grants = parseTrust(await invoke<string | null>('db_get_setting', { key: TRUST_KEY }));
      return grants[serverId]?.includes(tool) ?? false;
    } catch {
      return false; // unreadable grants: every call asks first
    }
  }

  function propose(serverId: string, tool: string, args: unknown, ctx: ExecContext): string {
    const json = argsShown(args);
    const tx = texts();
    const r = admit({
      kind: 'decision',
      badge: tx.badge,
      badgeTone: 'system',
      title: tx.title(tool, nameOf(serverId)),
      subtitle: tx.subtitle,
      body: [tx.args(json)],
      source: { kind: 'system', ref: `mcp:${serverId}` },
      hash: `mcp-call-${cardHash(`${serverId}\u0000${tool}\u0000${json}\u0000${now()}`)}`,
      archetype: 'automation',
      stakes: [tx.stakes],
      stakesTone: 'attention',
      handler: MCP_CALL,
      handlerPayload: { serverId, tool, args: args ?? {}, actor: ctx.actorRef },
    });
    if (!r.admitted) throw `the card for ${tool} was not admitted (${r.reason}); nothing ran`;
    return r.id;
  }

  const path: McpPath = {
    hasServer: (serverId) => client.hasServer(serverId),
    async request(serverId, tool, args, ctx, approvedCardId) {
      if (approvedCardId || ((await trusted(serverId, tool)) && deps.brake.decide() === 'run')) {
        const result = await client.callTool(serverId, tool, args);
        return { id: approvedCardId ?? `mcp-${now().toString(36)}`, result, ran: true };
      }
      return { id: propose(serverId, tool, args, ctx), result: null, ran: false };
    },
  };

  deps.queue.registerHandler(MCP_CALL, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = mcpPayloadOf(card);
      if (!p) return;
      const server = nameOf(p.serverId);
      const tx = texts();
      const r = await deps.executor().executeAction({ kind: 'mcp', serverId: p.serverId, tool: p.tool, args: p.args, cardId: card.id }, { actorRef: p.actor });
      if (r.status === 'proposed' && r.ran) {
        const result = r.result as McpToolResult;
        const detail = cutText(resultText(result), 500);
        if (result.isError) deps.notify('warn', tx.reportedError(p.tool, server), detail);
        else deps.notify('info', tx.answered(p.tool, server), detail);
      } else {
        deps.notify('error', tx.failed(p.tool, server), deps.notDone(r));
      }
    },
  });

  return { path };
}

export type McpLane = ReturnType<typeof createMcpLane>;
