// The tool calls of a cloud answer, which come from outside: a call is only
// read back through the table of the tools offered with that very request,
// and its arguments must be a JSON object. A call that passes goes through
// the executor's MCP lane like Run on the Connections page: a card the
// operator approves, unless the operator trusted that tool.

import type { CloudCompletion } from '../../loops/cloudModel';
import { resultText, type McpToolResult } from '../../loops/mcp';
import type { ToolRef } from '../../loops/toolOffer';
import { clipText, cutText } from '../../cut';
import type { Executor, ExecResult } from '../../sends/executor';

export type ToolCall = CloudCompletion['tool_calls'][number];

/** How many characters of a tool's result the thread shows. */
export const RESULT_CHARS = 2000;

/** How deep a call's arguments may nest: deeper ones cannot even be written out again to be sent on. */
export const MAX_ARGUMENT_DEPTH = 64;

/** True when no array or object inside `value` sits deeper than `max` levels (checked without recursion). */
export function nestsWithin(value: unknown, max: number): boolean {
  const stack: [unknown, number][] = [[value, 1]];
  while (stack.length > 0) {
    const [v, depth] = stack.pop()!;
    if (!v || typeof v !== 'object') continue;
    if (depth > max) return false;
    for (const child of Array.isArray(v) ? v : Object.values(v)) stack.push([child, depth + 1]);
  }
  return true;
}

/** A call read back: the server's tool and its arguments, or why it is refused. */
export type ReadCall =
  | { ok: true; ref: ToolRef; args: Record<string, unknown> }
  | { ok: false; reason: 'not-offered' | 'bad-arguments' | 'too-deep' };

export function readToolCall(call: ToolCall, table: ReadonlyMap<string, ToolRef>): ReadCall {
  const ref = typeof call?.name === 'string' ? table.get(call.name) : undefined;
  if (!ref) return { ok: false, reason: 'not-offered' };
  let args: unknown;
  try {
    args = JSON.parse(call.input_json);
  } catch {
    return { ok: false, reason: 'bad-arguments' };
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return { ok: false, reason: 'bad-arguments' };
  if (!nestsWithin(args, MAX_ARGUMENT_DEPTH)) return { ok: false, reason: 'too-deep' };
  return { ok: true, ref, args: args as Record<string, unknown> };
}

export interface ToolCallTexts {
  notOffered: (name: string) => string;
  badArguments: (tool: string, server: string) => string;
  tooDeep: (tool: string, server: string) => string;
  waiting: (tool: string, server: string) => string;
  answered: (tool: string, server: string, result: string) => string;
  reportedError: (tool: string, server: string, result: string) => string;
  notDone: (tool: string, server: string, reason: string) => string;
}

/** One line of the thread per call: refused here, waiting as a card, run, or not done. */
export interface CallLine {
  text: string;
  kind: 'refused' | 'waiting' | 'ran' | 'failed';
}

export interface ToolCallDeps {
  executor: Pick<Executor, 'executeAction'>;
  serverName: (serverId: string) => string;
  /** The operator's line for an action that did not go. */
  notDone: (r: ExecResult) => string;
  texts: ToolCallTexts;
}

/** Each call refused or handed to the executor, in the answer's order; nothing runs that the operator did not approve or trust. */
export async function handleToolCalls(deps: ToolCallDeps, calls: readonly ToolCall[], table: ReadonlyMap<string, ToolRef>): Promise<CallLine[]> {
  const lines: CallLine[] = [];
  for (const call of calls) {
    const read = readToolCall(call, table);
    if (!read.ok) {
      const name = clipText(String(call?.name ?? ''), 64);
      const ref = table.get(call?.name);
      lines.push({
        text:
          read.reason === 'not-offered'
            ? deps.texts.notOffered(name)
            : (read.reason === 'too-deep' ? deps.texts.tooDeep : deps.texts.badArguments)(ref?.tool ?? name, deps.serverName(ref?.serverId ?? '')),
        kind: 'refused',
      });
      continue;
    }
    const { serverId, tool } = read.ref;
    const server = deps.serverName(serverId);
    const r = await deps.executor.executeAction({ kind: 'mcp', serverId, tool, args: read.args }, { actorRef: `mcp:${serverId}` });
    if (r.status === 'proposed' && !r.ran) lines.push({ text: deps.texts.waiting(tool, server), kind: 'waiting' });
    else if (r.status === 'proposed') {
      const result = r.result as McpToolResult;
      const text = cutText(resultText(result), RESULT_CHARS);
      lines.push({ text: result.isError ? deps.texts.reportedError(tool, server, text) : deps.texts.answered(tool, server, text), kind: 'ran' });
    } else lines.push({ text: deps.texts.notDone(tool, server, deps.notDone(r)), kind: 'failed' });
  }
  return lines;
}
