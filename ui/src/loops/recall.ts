// What the assistant remembers about a request: the request embedded as a
// query, the closest long-term facts, approved answers, past edits of the
// lane, past chat turns and records, and the operator's fixed facts, turned
// into short labelled blocks for a prompt. Recall never stops an answer: a
// part that fails is left out. Every recalled text goes into a prompt as
// quoted data: one quoted line per item under a heading that says so, with
// any chat-template control text broken.

import type { Invoke } from '../bridge';
import { clipText } from '../cut';
import { dataHeading, quotedLine } from './promptData';

/** What each search asks for. */
export const RECALL_LIMITS = {
  facts: { topK: 3, minScore: 0.3 },
  playbook: { topK: 2, minScore: 0.55 },
  corrections: { topK: 2, minScore: 0.55 },
  turns: { topK: 4, minScore: 0.45 },
  chunks: { topK: 12, minScore: 0.45 },
} as const;

/** One line of a block is cut to this many characters, a block to about this many. */
export const LINE_CHARS = 300;
export const BLOCK_CHARS = 1200;

export interface FactHit {
  id: string;
  content: string;
  kind: string;
  score: number;
}
export interface PlaybookEntry {
  id: number;
  theme: string;
  answer: string;
}
export interface CorrectionRow {
  id: number;
  draft_text: string;
  final_text: string;
}
export interface TurnHit {
  id: string;
  role: string;
  text: string;
  score: number;
}
export interface ChunkHit {
  id: string;
  file_name: string;
  content: string;
  score: number;
}
export interface HardFact {
  key: string;
  value: string;
}

export interface Recalled {
  facts: FactHit[];
  approved: PlaybookEntry[];
  edits: CorrectionRow[];
  turns: TurnHit[];
  chunks: ChunkHit[];
  hard: HardFact[];
  /** The request's query embedding (empty when it could not be had), for other rankings of the same request. */
  query: number[];
  /** What could not be read (the embedding, a search), for the error report. */
  failures: unknown[];
}

export interface RecallDeps {
  invoke: Invoke;
  /** The request's query embedding (the embedding command, task "query"). */
  embedQuery: (text: string) => Promise<number[]>;
}

export const NOTHING_RECALLED: Recalled = { facts: [], approved: [], edits: [], turns: [], chunks: [], hard: [], query: [], failures: [] };

/**
 * Everything recalled for a request. `lane` names the corrections to search
 * ("send" for reply drafts); without it none are searched.
 */
export async function recall({ invoke, embedQuery }: RecallDeps, text: string, opts: { lane?: 'send' | 'fill' } = {}): Promise<Recalled> {
  const failures: unknown[] = [];
  const quiet = async <T>(p: Promise<T[]>): Promise<T[]> => {
    try {
      const v = await p;
      return Array.isArray(v) ? v : [];
    } catch (err) {
      failures.push(err);
      return [];
    }
  };
  const hard = quiet(invoke<HardFact[]>('db_list_hard_facts'));
  let q: number[] = [];
  if (text.trim() !== '') {
    try {
      q = await embedQuery(text);
    } catch (err) {
      failures.push(err);
    }
  }
  if (q.length === 0) return { ...NOTHING_RECALLED, hard: await hard, failures };
  const L = RECALL_LIMITS;
  const [facts, approved, edits, turns, chunks] = await Promise.all([
    quiet(invoke<FactHit[]>('db_search_long_term_facts', { queryEmbedding: q, ...L.facts })),
    quiet(invoke<PlaybookEntry[]>('db_search_playbook', { queryEmbedding: q, ...L.playbook })),
    opts.lane ? quiet(invoke<CorrectionRow[]>('db_search_corrections', { queryEmbedding: q, ...L.corrections, lane: opts.lane })) : [],
    quiet(invoke<TurnHit[]>('db_search_assistant_turns', { queryEmbedding: q, ...L.turns })),
    quiet(invoke<ChunkHit[]>('db_search_file_chunks', { queryEmbedding: q, ...L.chunks })),
  ]);
  return { facts, approved, edits, turns, chunks, hard: await hard, query: q, failures };
}

const oneLine = (s: string) => clipText(s.replace(/\s+/g, ' ').trim(), LINE_CHARS);

/** The quoted-data heading of LABEL and one quoted line per item, as many as fit in about BLOCK_CHARS; empty without items. */
export function block(label: string, items: readonly string[]): string {
  const lines: string[] = [];
  const heading = dataHeading(label);
  let size = heading.length;
  for (const item of items) {
    const line = quotedLine(item);
    if (lines.length > 0 && size + 1 + line.length > BLOCK_CHARS) break;
    lines.push(line);
    size += 1 + line.length;
  }
  return lines.length === 0 ? '' : `${heading}\n${lines.join('\n')}`;
}

/** Facts, past chat turns and records in one list, best score first, each text once. */
export function memoryLines(r: Pick<Recalled, 'facts' | 'turns' | 'chunks'>): string[] {
  const all: { text: string; score: number }[] = [
    ...r.facts.map((f) => ({ text: oneLine(f.content), score: f.score })),
    ...r.turns.map((t) => ({ text: `(from a past chat) ${oneLine(t.text)}`, score: t.score })),
    ...r.chunks.map((c) => ({ text: `(from ${oneLine(c.file_name) || 'a record'}) ${oneLine(c.content)}`, score: c.score })),
  ];
  all.sort((a, b) => b.score - a.score);
  const seen = new Set<string>();
  return all.filter((x) => !seen.has(x.text) && !!seen.add(x.text)).map((x) => x.text);
}

/**
 * The recalled blocks, in the order a prompt reads them: BUSINESS FACTS,
 * APPROVED ANSWERS, PAST EDITS, MEMORY; blocks without items are left out.
 */
export function recallBlocks(r: Recalled): string {
  return [
    block('BUSINESS FACTS', r.hard.map((h) => oneLine(`${h.key}: ${h.value}`))),
    block('APPROVED ANSWERS', r.approved.map((p) => `When asked "${oneLine(p.theme)}", answer: ${oneLine(p.answer)}`)),
    block('PAST EDITS', r.edits.map((c) => `Drafted "${oneLine(c.draft_text)}", sent "${oneLine(c.final_text)}" instead`)),
    block('MEMORY', memoryLines(r)),
  ]
    .filter((b) => b !== '')
    .join('\n\n');
}

/** The blocks recalled for a text; what could not be read goes to onFailure. */
export async function recallPrompt(
  deps: RecallDeps,
  text: string,
  opts: { lane?: 'send' | 'fill' } = {},
  onFailure: (err: unknown) => void = () => {},
): Promise<string> {
  const r = await recall(deps, text, opts);
  r.failures.forEach(onFailure);
  return recallBlocks(r);
}
