import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../../testing/fakeCore';
import { createAsks, type AskDeps } from './asks';
import type { ChatMessage } from '../../loops/localModel';

interface Stored {
  thread_id: string;
  role: string;
  text: string;
  route: string;
  held: boolean;
  error: boolean;
}

/** A thread store, a local model whose answers the test releases, and a pause switch. */
function rig() {
  const turns: Stored[] = [];
  const core = fakeCore({
    db_append_assistant_turn: (a) => {
      turns.push({ thread_id: a.threadId, role: a.role, text: a.text, route: a.route, held: a.held, error: a.error });
      return null;
    },
    db_list_assistant_turns: (a) => turns.filter((x) => x.thread_id === a.threadId),
  });
  let paused = false;
  let n = 0;
  const asked: ChatMessage[][] = [];
  const pending: { answer: (text: string, stopped?: boolean, truncated?: boolean) => void; fail: (err: unknown) => void; piece: (text: string) => void }[] = [];
  const deps: AskDeps = {
    invoke: core.invoke,
    paused: () => paused,
    embed: async () => [],
    embedQuery: async () => [],
    completeStream: (messages, ch) =>
      new Promise((resolve, reject) => {
        asked.push(messages);
        let seq = 0;
        pending.push({
          answer: (text, stopped = false, truncated = stopped) => resolve({ text, stopped, truncated }),
          fail: reject,
          piece: (text) => ch.onmessage?.({ seq: seq++, text }),
        });
      }),
    channel: () => ({}) as any,
    cloud: {} as any,
    offerTools: async () => ({ tools: [], table: new Map() }),
    executor: {} as any,
    serverName: (id) => id,
    report: vi.fn(),
    newId: (p) => `${p}-${++n}`,
    now: () => 1_000 + n,
    texts: () => ({
      cancelled: 'cancelled',
      cancelledCloud: 'cancelled cloud',
      notRedacted: (e) => `not redacted: ${e}`,
      halted: 'halted',
      tools: {} as any,
      notDone: () => 'not done',
    }),
  };
  const asks = createAsks(deps);
  const req = (prompt: string, threadId = 'th-1') => ({ threadId, title: 'T', prompt, route: 'local' as const, cloudChoice: null });
  const until = async (cond: () => boolean) => {
    for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 0));
    expect(cond()).toBe(true);
  };
  return { turns, core, asks, req, pending, asked, until, deps, setPaused: (p: boolean) => (paused = p) };
}

const said = (turns: Stored[]) => turns.map((x) => `${x.role}:${x.text}`);

describe('the question the Assistant is answering', () => {
  it('keeps the streaming answer outside the screen, and a second question waits for the first answer', async () => {
    const r = rig();
    const seen = vi.fn();
    r.asks.subscribe(seen);
    expect(await r.asks.ask(r.req('Q1'))).toBe('asked');
    // Stored before any answer comes: a screen reads the thread again and shows the question.
    expect(r.asks.running()).toMatchObject({ stored: true, streamed: null });
    await r.until(() => r.pending.length === 1);
    r.pending[0].piece('A');
    r.pending[0].piece('1');
    // What any screen mounted now reads: the thread, its question and the answer so far.
    expect(r.asks.running()).toMatchObject({ threadId: 'th-1', prompt: 'Q1', streamed: 'A1' });
    expect(seen).toHaveBeenCalled();

    // Asked again before the answer is stored, in this thread or another: refused, nothing stored.
    expect(await r.asks.ask(r.req('Q2'))).toBe('busy');
    expect(await r.asks.ask(r.req('Q3', 'th-2'))).toBe('busy');
    r.pending[0].answer('A1');
    await r.asks.settled();
    expect(r.asks.running()).toBeNull();

    expect(await r.asks.ask(r.req('Q2'))).toBe('asked');
    await r.until(() => r.pending.length === 2);
    r.pending[1].answer('A2');
    await r.asks.settled();
    expect(said(r.turns)).toEqual(['user:Q1', 'assistant:A1', 'user:Q2', 'assistant:A2']);
    // The second prompt read the thread as stored: the first exchange, then the new question.
    expect(r.asked[1].slice(1).map((m) => `${m.role}:${m.content}`)).toEqual(['user:Q1', 'assistant:A1', 'user:Q2']);
  });

  it('a question asked while halted is not stored, says why wherever it was asked, and the reason goes on Resume', async () => {
    const r = rig();
    r.setPaused(true);
    expect(await r.asks.ask({ ...r.req('Q1', 'thread-new'), noticeKey: 'new' })).toBe('halted');
    expect(r.core.of('db_append_assistant_turn')).toHaveLength(0);
    expect(r.asks.notice('new')).toMatchObject({ kind: 'halted', text: 'halted' });
    r.setPaused(false);
    r.asks.resumed();
    expect(r.asks.notice('new')).toBeNull();
  });

  it('a halt that stops the local model mid-question leaves the reason in the thread until Resume', async () => {
    const r = rig();
    expect(await r.asks.ask(r.req('Q1'))).toBe('asked');
    await r.until(() => r.pending.length === 1);
    r.pending[0].fail('local-model: paused (panic-stop)');
    await r.asks.settled();
    expect(r.asks.notice('th-1')).toMatchObject({ kind: 'halted' });
    expect(r.deps.report).not.toHaveBeenCalled();
    r.asks.resumed();
    expect(r.asks.notice('th-1')).toBeNull();
  });

  it.each([
    { name: 'cancelled before a word came', end: (p: any) => p.answer('', true), want: [], notice: 'cancelled' },
    { name: 'cancelled after some words', end: (p: any) => p.answer('Half an answer', true), want: ['assistant:Half an answer'], notice: null },
    { name: 'a failure of the local model', end: (p: any) => p.fail('local-model: local model server is not running'), want: [], notice: 'failed' },
  ])('$name', async ({ end, want, notice }) => {
    const r = rig();
    await r.asks.ask(r.req('Q1'));
    await r.until(() => r.pending.length === 1);
    r.asks.cancel();
    end(r.pending[0]);
    await r.asks.settled();
    expect(said(r.turns)).toEqual(['user:Q1', ...want]);
    expect(r.asks.notice('th-1')?.kind ?? null).toBe(notice);
  });

  it.each([
    { name: 'a whole answer', end: (p: any) => p.answer('All of it, every word of it'), cut: false },
    { name: 'an answer cut by the local model (crashed, stalled, or at its length limit)', end: (p: any) => p.answer('Half of it, and then nothing more', false, true), cut: true },
  ])('$name is kept; a cut one is stored as cut and never reaches a later prompt or a vector', async ({ end, cut }) => {
    const r = rig();
    const embedded: string[] = [];
    r.deps.embed = async (text) => {
      embedded.push(text);
      return [];
    };
    const asks = createAsks(r.deps);
    await asks.ask(r.req('Q1'));
    await r.until(() => r.pending.length === 1);
    end(r.pending[0]);
    await asks.settled();
    expect(r.turns.map((x) => [x.role, x.error])).toEqual([['user', false], ['assistant', cut]]);
    expect(asks.notice('th-1')).toBeNull();
    await asks.ask(r.req('Q2'));
    await r.until(() => r.pending.length === 2);
    const history = r.asked[1].slice(1, -1).map((m) => `${m.role}:${m.content}`);
    expect(history).toEqual(cut ? [] : ['user:Q1', 'assistant:All of it, every word of it']);
    expect(embedded.includes(r.turns[1].text)).toBe(!cut);
  });

  it('a cancel while memory is still recalled asks nothing', async () => {
    const r = rig();
    let release!: () => void;
    r.deps.embedQuery = () => new Promise((res) => (release = () => res([])));
    const asks = createAsks(r.deps);
    await asks.ask(r.req('Q1'));
    await r.until(() => release !== undefined);
    asks.cancel();
    release();
    await asks.settled();
    expect(r.pending).toHaveLength(0);
    expect(asks.notice('th-1')?.kind).toBe('cancelled');
  });
});
