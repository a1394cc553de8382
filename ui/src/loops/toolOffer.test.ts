import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import type { McpTool } from './mcp';
import {
  cosine,
  createToolOffer,
  decodeLookup,
  descriptionText,
  descriptionVectors,
  floatsOf,
  FLUSH_EVERY,
  NAME_MAX,
  offerOf,
  providerName,
  TOOLS_OFFERED,
} from './toolOffer';

/** An embedding blob as the core writes it: little-endian 32-bit floats, one number per byte. */
function blob(...floats: number[]): number[] {
  const b = new Uint8Array(floats.length * 4);
  const v = new DataView(b.buffer);
  floats.forEach((f, i) => v.setFloat32(i * 4, f, true));
  return [...b];
}

/** The lookup's binary answer: per text a 32-bit little-endian length, then the bytes. */
function lookupBody(blobs: (number[] | null)[]): Uint8Array {
  const parts: number[] = [];
  for (const b of blobs) {
    const n = b?.length ?? 0;
    parts.push(n & 255, (n >> 8) & 255, (n >> 16) & 255, (n >>> 24) & 255, ...(b ?? []));
  }
  return new Uint8Array(parts);
}

/**
 * A core with a tool-vector cache: `cached` holds text → blob; `embed_text`
 * with save files the vector as the core does, and an embedder that fails
 * on the texts in `failOn`.
 */
function cacheCore(cached: Record<string, number[]>, vectorOf: (text: string) => number[] = () => blob(1, 0)) {
  const store = new Map(Object.entries(cached));
  const core = fakeCore({
    tool_vectors_lookup: (a: { texts: string[] }) => lookupBody(a.texts.map((t) => store.get(t) ?? null)),
    tool_vectors_flush: () => store.size,
  });
  const embedded: { text: string; task: string; save?: boolean }[] = [];
  const failOn = new Set<string>();
  const embed = vi.fn(async (text: string, task: 'query' | 'document', opts: { save?: boolean }) => {
    if (failOn.has(text)) throw 'embedding: embedding sidecar not ready within 30s (still loading weights)';
    embedded.push({ text, task, save: opts.save });
    const v = vectorOf(text);
    if (opts.save && task === 'document') store.set(text, v);
    return v;
  });
  return { core, embed, embedded, store, failOn };
}

describe('reading vectors', () => {
  it.each([
    { name: 'hits and misses in order', body: lookupBody([blob(1, 2), null, blob(3)]), count: 3, want: [[1, 2], null, [3]] },
    { name: 'nothing asked', body: new Uint8Array(0), count: 0, want: [] },
    { name: 'all missing', body: lookupBody([null, null]), count: 2, want: [null, null] },
    { name: 'fewer answers than texts', body: lookupBody([blob(1)]), count: 2, want: 'fewer vectors' },
    { name: 'a cut vector', body: lookupBody([blob(1, 2)]).subarray(0, 9), count: 1, want: 'a cut vector' },
    { name: 'bytes after the last answer', body: new Uint8Array([...lookupBody([null]), 7]), count: 1, want: 'more than it was asked' },
  ])('the lookup answer: $name', ({ body, count, want }) => {
    if (typeof want === 'string') {
      expect(() => decodeLookup(body, count)).toThrow(want);
      return;
    }
    expect(decodeLookup(body, count).map((b) => (b ? [...floatsOf(b)] : null))).toEqual(want);
  });

  it('a blob of a broken length gives no vector, and such vectors are never compared', () => {
    expect(floatsOf([1, 2, 3]).length).toBe(0);
    expect(cosine(floatsOf(blob(1, 0)), floatsOf(blob(1, 0, 0)))).toBeNull();
    expect(cosine(floatsOf(blob(0, 0)), floatsOf(blob(1, 0)))).toBeNull();
    expect(cosine(floatsOf(blob(1, 1)), floatsOf(blob(2, 2)))).toBeCloseTo(1);
    expect(cosine(floatsOf(blob(1, 0)), floatsOf(blob(-1, 0)))).toBeCloseTo(-1);
  });
});

describe('tool names for the providers', () => {
  const long = 'a'.repeat(80);
  it.each([
    { name: 'a valid name is kept', tool: 'book_slot-2', taken: [], want: 'book_slot-2' },
    { name: 'dots, spaces and slashes become _', tool: 'files.read all/now', taken: [], want: 'files_read_all_now' },
    { name: 'a letter outside the BMP is one _', tool: 'note😀x', taken: [], want: 'note_x' },
    { name: 'a long name is cut', tool: long, taken: [], want: 'a'.repeat(NAME_MAX) },
    { name: 'an empty name', tool: '', taken: [], want: 'tool' },
    { name: 'a taken name gets a number', tool: 'search', taken: ['search', 'search_2'], want: 'search_3' },
    { name: 'a taken long name stays within the limit', tool: long, taken: ['a'.repeat(NAME_MAX)], want: `${'a'.repeat(NAME_MAX - 2)}_2` },
    { name: 'two names that clean to the same', tool: 'a.b', taken: ['a_b'], want: 'a_b_2' },
  ])('$name', ({ tool, taken, want }) => {
    const got = providerName(tool, new Set(taken));
    expect(got).toBe(want);
    expect(got).toMatch(/^[A-Za-z0-9_-]{1,64}$/);
  });

  it('the table maps each offered name back to its server and tool', () => {
    const offer = offerOf([
      { serverId: 's1', tool: { name: 'search', description: 'Find bookings', inputSchema: { type: 'object', properties: { q: { type: 'string' } } } } },
      { serverId: 's2', tool: { name: 'search', title: 'Search the shop' } },
      { serverId: 's2', tool: { name: 'weird.name', inputSchema: { type: 'string' } } },
    ]);
    expect(offer.tools).toEqual([
      { name: 'search', description: 'Find bookings', input_schema: { type: 'object', properties: { q: { type: 'string' } } } },
      { name: 'search_2', description: 'Search the shop', input_schema: { type: 'object', properties: {} } },
      { name: 'weird_name', description: 'weird.name', input_schema: { type: 'object', properties: {} } },
    ]);
    expect([...offer.table]).toEqual([
      ['search', { serverId: 's1', tool: 'search' }],
      ['search_2', { serverId: 's2', tool: 'search' }],
      ['weird_name', { serverId: 's2', tool: 'weird.name' }],
    ]);
  });
});

describe('description vectors through the cache', () => {
  const texts = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `tool ${from + i}`);

  it('looks all up at once and embeds only the missing ones, as documents filed in the cache', async () => {
    const { core, embed, embedded, store } = cacheCore({ 'Find bookings': blob(0, 1) }, () => blob(1, 0));
    const got = await descriptionVectors({ invoke: core.invoke, embed }, ['Find bookings', 'Book a slot', 'Find bookings']);
    expect(core.of('tool_vectors_lookup').map((c) => c.args)).toEqual([{ texts: ['Find bookings', 'Book a slot'] }]);
    expect(embedded).toEqual([{ text: 'Book a slot', task: 'document', save: true }]);
    expect([...got.get('Find bookings')!]).toEqual([0, 1]);
    expect([...got.get('Book a slot')!]).toEqual([1, 0]);
    expect(core.of('tool_vectors_flush')).toHaveLength(1);
    expect(store.has('Book a slot')).toBe(true);

    // The next batch finds everything in the cache: nothing embedded, nothing to save.
    embedded.length = 0;
    await descriptionVectors({ invoke: core.invoke, embed }, ['Find bookings', 'Book a slot']);
    expect(embedded).toEqual([]);
    expect(core.of('tool_vectors_flush')).toHaveLength(1);
  });

  it.each([
    { name: 'nothing missing', cached: 3, missing: 0, flushes: 0 },
    { name: 'a few missing', cached: 3, missing: 4, flushes: 1 },
    { name: 'exactly one full round', cached: 0, missing: FLUSH_EVERY, flushes: 1 },
    { name: 'one more than a round', cached: 2, missing: FLUSH_EVERY + 1, flushes: 2 },
    { name: 'two rounds and a part', cached: 0, missing: 2 * FLUSH_EVERY + 7, flushes: 3 },
  ])('saves the cache after every round of new vectors and at the end: $name', async ({ cached, missing, flushes }) => {
    const { core, embed, embedded } = cacheCore(Object.fromEntries(texts(cached, 10_000).map((t) => [t, blob(1)])));
    const got = await descriptionVectors({ invoke: core.invoke, embed }, [...texts(cached, 10_000), ...texts(missing)]);
    expect(got.size).toBe(cached + missing);
    expect(embedded).toHaveLength(missing);
    expect(core.of('tool_vectors_lookup')).toHaveLength(cached + missing > 0 ? 1 : 0);
    expect(core.of('tool_vectors_flush')).toHaveLength(flushes);
  });

  it('an embedding that fails is thrown on, after what was embedded before it is saved', async () => {
    const { core, embed, failOn } = cacheCore({});
    failOn.add('tool 2');
    await expect(descriptionVectors({ invoke: core.invoke, embed }, texts(4))).rejects.toMatch(/not ready/);
    expect(embed).toHaveBeenCalledTimes(3);
    expect(core.of('tool_vectors_flush')).toHaveLength(1);
  });

  it('a save that fails is reported and the vectors are still used', async () => {
    const { core, embed } = cacheCore({});
    const failed: unknown[] = [];
    const invoke = ((cmd: string, args?: Record<string, unknown>) =>
      cmd === 'tool_vectors_flush' ? Promise.reject('embedding: could not save tool vectors: No space left on device') : core.invoke(cmd, args)) as typeof core.invoke;
    const got = await descriptionVectors({ invoke, embed, onFlushFailure: (e) => failed.push(e) }, texts(2));
    expect(got.size).toBe(2);
    expect(failed).toEqual(['embedding: could not save tool vectors: No space left on device']);
  });

  it('stops embedding when told, and saves what it has', async () => {
    const { core, embed } = cacheCore({});
    let n = 0;
    const got = await descriptionVectors({ invoke: core.invoke, embed }, texts(5), () => ++n > 2);
    expect(got.size).toBe(2);
    expect(core.of('tool_vectors_flush')).toHaveLength(1);
  });
});

describe('the tools offered with a question', () => {
  // Each tool's description points somewhere on the unit circle; the question points at 0°.
  const at = (deg: number) => blob(Math.cos((deg * Math.PI) / 180), Math.sin((deg * Math.PI) / 180));
  const tool = (name: string, deg: number): McpTool & { deg: number } => ({ name, description: `${name} at ${deg}`, deg });
  const bookings = [tool('book_slot', 10), tool('cancel_slot', 52), tool('list_slots', 5)];
  const shop = Array.from({ length: 10 }, (_, i) => tool(`item.${i}`, 20 + i * 15));
  const all = [...bookings, ...shop];
  const degOf = (text: string) => all.find((t) => descriptionText(t) === text)!.deg;

  function setup(opts: { failing?: string[] } = {}) {
    const c = cacheCore({}, (text) => at(degOf(text)));
    const lists: Record<string, McpTool[]> = { s1: bookings, s2: shop, s3: [] };
    const mcp = {
      servers: () => [{ id: 's1' }, { id: 'broken' }, { id: 's2' }, { id: 's3' }],
      keptTools: vi.fn(async (id: string) => {
        if (id === 'broken' || opts.failing?.includes(id)) throw 'mcp: Broken answered HTTP 500';
        return lists[id];
      }),
    };
    return { ...c, mcp, offerer: createToolOffer({ invoke: c.core.invoke, embed: c.embed, mcp }) };
  }

  it('offers the tools closest to the question, best first, skipping a server that cannot list', async () => {
    const { offerer, core } = setup();
    const offer = await offerer.forQuery(at(0));
    expect(offer.tools).toHaveLength(TOOLS_OFFERED);
    expect(offer.tools.map((t) => t.name)).toEqual(['list_slots', 'book_slot', 'item_0', 'item_1', 'item_2', 'cancel_slot', 'item_3', 'item_4']);
    expect(offer.table.get('item_0')).toEqual({ serverId: 's2', tool: 'item.0' });
    expect(offer.table.get('cancel_slot')).toEqual({ serverId: 's1', tool: 'cancel_slot' });
    expect(core.of('tool_vectors_lookup')[0].args.texts).toHaveLength(all.length);
  });

  it.each([
    { name: 'no query vector (the embedding model is missing)', query: [] as number[], servers: true },
    { name: 'no servers', query: at(0), servers: false },
  ])('offers nothing and asks nothing with $name', async ({ query, servers }) => {
    const { offerer, mcp, core } = setup();
    if (!servers) mcp.servers = () => [];
    const offer = await offerer.forQuery(query);
    expect(offer.tools).toEqual([]);
    expect(core.names()).toEqual([]);
  });

  it('offers nothing when no server can list its tools', async () => {
    const { offerer, core } = setup({ failing: ['s1', 's2', 's3'] });
    expect((await offerer.forQuery(at(0))).tools).toEqual([]);
    expect(core.names()).toEqual([]);
  });
});
