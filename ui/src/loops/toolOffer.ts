// Which tools of the operator's MCP servers a cloud question is offered. Each
// tool's description has a vector, kept in the core's tool-vector cache and
// embedded only when the cache lacks it; the tools whose vectors lie closest
// to the question's own are offered under names every provider accepts, and
// the table of those names is how a tool call in the answer is read back.

import type { Invoke } from '../bridge';
import type { CloudToolDef } from './cloudModel';
import type { McpClient, McpTool } from './mcp';
import type { EmbedTask } from './memoryUpkeep';

/** Tools offered with one question at most. */
export const TOOLS_OFFERED = 8;
/** The cache is saved after this many newly embedded descriptions, and at the end of a batch. */
export const FLUSH_EVERY = 500;
/** Longest tool name both providers take. */
export const NAME_MAX = 64;

export interface ToolRef {
  serverId: string;
  tool: string;
}

/** The tools sent with one request, and which server's tool each offered name stands for. */
export interface ToolOffer {
  tools: CloudToolDef[];
  table: Map<string, ToolRef>;
}

export const noTools = (): ToolOffer => ({ tools: [], table: new Map() });

/** An embedding blob (little-endian 32-bit floats) as numbers; a blob of a broken length gives none. */
export function floatsOf(blob: ArrayLike<number>): Float32Array {
  const bytes = blob instanceof Uint8Array ? blob : Uint8Array.from(blob as ArrayLike<number>);
  if (bytes.length % 4 !== 0) return new Float32Array(0);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = new Float32Array(bytes.length / 4);
  for (let i = 0; i < out.length; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

/**
 * The cache's answer to a lookup of `count` texts: per text a 32-bit
 * little-endian length and that many bytes, null for a length of 0.
 */
export function decodeLookup(body: Uint8Array, count: number): (Uint8Array | null)[] {
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const out: (Uint8Array | null)[] = [];
  let at = 0;
  for (let i = 0; i < count; i++) {
    if (at + 4 > body.length) throw 'the tool-vector lookup answered fewer vectors than it was asked for';
    const n = view.getUint32(at, true);
    at += 4;
    if (at + n > body.length) throw 'the tool-vector lookup answered a cut vector';
    out.push(n === 0 ? null : body.subarray(at, at + n));
    at += n;
  }
  if (at !== body.length) throw 'the tool-vector lookup answered more than it was asked for';
  return out;
}

/** Cosine similarity; null when the vectors cannot be compared (other sizes, or one without length). */
export function cosine(a: Float32Array, b: Float32Array): number | null {
  if (a.length === 0 || a.length !== b.length) return null;
  let dot = 0;
  let na = 0;
  let nb = 0;
  for (let i = 0; i < a.length; i++) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na === 0 || nb === 0) return null;
  return dot / Math.sqrt(na * nb);
}

/** The text a tool's vector is made of: its description, else its title, else its name. */
export function descriptionText(t: McpTool): string {
  return (t.description ?? '').trim() || (t.title ?? t.annotations?.title ?? '').trim() || t.name;
}

/** A name of letters, digits, `_` and `-`, at most NAME_MAX long, not in `taken`. */
export function providerName(name: string, taken: ReadonlySet<string>): string {
  const base = name.replace(/[^A-Za-z0-9_-]/gu, '_').slice(0, NAME_MAX) || 'tool';
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) {
    const suffix = `_${n}`;
    const candidate = base.slice(0, NAME_MAX - suffix.length) + suffix;
    if (!taken.has(candidate)) return candidate;
  }
}

const EMPTY_SCHEMA = { type: 'object', properties: {} };

/** The tool's argument schema when it describes an object, as both providers need; else an empty object schema. */
export function inputSchemaOf(t: McpTool): unknown {
  const s = t.inputSchema as { type?: unknown } | null | undefined;
  return s && typeof s === 'object' && !Array.isArray(s) && s.type === 'object' ? s : EMPTY_SCHEMA;
}

/** The definitions and the name table for tools in the order given. */
export function offerOf(chosen: readonly { serverId: string; tool: McpTool }[]): ToolOffer {
  const offer = noTools();
  for (const c of chosen) {
    const name = providerName(c.tool.name, new Set(offer.table.keys()));
    offer.table.set(name, { serverId: c.serverId, tool: c.tool.name });
    offer.tools.push({ name, description: descriptionText(c.tool), input_schema: inputSchemaOf(c.tool) });
  }
  return offer;
}

export interface VectorDeps {
  invoke: Invoke;
  embed: (text: string, task: EmbedTask, opts: { save?: boolean }) => Promise<number[]>;
  /** A cache save that failed (the vectors stay in the core's memory and are saved next time). */
  onFlushFailure?: (err: unknown) => void;
}

/**
 * The vectors of many descriptions: one lookup in the cache for all, the
 * missing ones embedded and filed in the cache, and the cache saved after
 * every FLUSH_EVERY new vectors and at the end, also when an embedding fails
 * (which is thrown on). `stop` ends the batch early.
 */
export async function descriptionVectors(deps: VectorDeps, texts: readonly string[], stop: () => boolean = () => false): Promise<Map<string, Float32Array>> {
  const unique = [...new Set(texts)];
  const out = new Map<string, Float32Array>();
  if (unique.length === 0) return out;
  const body = await deps.invoke<Uint8Array>('tool_vectors_lookup', { texts: unique });
  const blobs = decodeLookup(body instanceof Uint8Array ? body : new Uint8Array(0), unique.length);
  let unsaved = 0;
  const flush = async () => {
    if (unsaved === 0) return;
    unsaved = 0;
    await deps.invoke('tool_vectors_flush', {}).catch((err) => deps.onFlushFailure?.(err));
  };
  try {
    for (let i = 0; i < unique.length; i++) {
      const hit = blobs[i];
      if (hit) {
        out.set(unique[i], floatsOf(hit));
        continue;
      }
      if (stop()) break;
      const v = floatsOf(await deps.embed(unique[i], 'document', { save: true }));
      unsaved++;
      if (v.length > 0) out.set(unique[i], v);
      if (unsaved >= FLUSH_EVERY) await flush();
    }
  } finally {
    await flush();
  }
  return out;
}

export interface ToolOfferDeps extends VectorDeps {
  mcp: Pick<McpClient, 'servers' | 'keptTools'>;
}

/** The tools offered with questions, ranked against each question's query embedding. */
export function createToolOffer(deps: ToolOfferDeps) {
  return {
    /**
     * The best TOOLS_OFFERED tools for a question; none without a query
     * vector or servers. A server that cannot list its tools is left out;
     * an embedding failure is thrown on.
     */
    async forQuery(query: readonly number[], stop: () => boolean = () => false): Promise<ToolOffer> {
      const q = floatsOf(query);
      const servers = deps.mcp.servers();
      if (q.length === 0 || servers.length === 0) return noTools();
      const lists = await Promise.all(
        servers.map((s) =>
          deps.mcp.keptTools(s.id).then(
            (tools) => tools.map((tool) => ({ serverId: s.id, tool })),
            () => [],
          ),
        ),
      );
      const candidates = lists.flat();
      if (candidates.length === 0 || stop()) return noTools();
      const vectors = await descriptionVectors(deps, candidates.map((c) => descriptionText(c.tool)), stop);
      const scored: { serverId: string; tool: McpTool; score: number }[] = [];
      for (const c of candidates) {
        const v = vectors.get(descriptionText(c.tool));
        const score = v ? cosine(q, v) : null;
        if (score !== null) scored.push({ ...c, score });
      }
      // A stable sort: equal scores keep the servers' own order.
      scored.sort((a, b) => b.score - a.score);
      return offerOf(scored.slice(0, TOOLS_OFFERED));
    },
  };
}

export type ToolOfferer = ReturnType<typeof createToolOffer>;
