// The screen watch loops: each enabled definition captures its window at its
// cadence, reads it when the picture moved, and turns what changed into a
// mirrored chat or a card. Every pass ends in one action-log row.

import type { Invoke } from '../bridge';
import { errorKind, errorText } from '../bridge/errors';
import { clipText, cutText } from '../cut';
import type { Admit } from '../queue/queue';
import { archetypeOf } from '../queue/archetype';
import { cardHash, type Proposal } from '../queue/record';
import { runLocalTask } from './usage';
import { realClock, type Clock } from '../queue/clock';
import type { DraftMode, ScreenLoopDef } from './screenDefs';
import { dataUrlBase64, layoutBoxes, looksLikeDashboard, meanConfidence, unchangedReason, type OcrBox, type Signature } from './screenSeen';

export const PASS_LIMIT_MS = 100_000;
export const RETRY_MS = 20_000;
export const AUTO_PAUSE_AFTER = 5;
export const INPUT_TEXT_MAX = 2_000;
export const CARD_TEXT_MAX = 160;

export const watcherId = (id: string) => `screen:${id}`;

export interface WindowMatch {
  id: number;
  title: string;
  app_name: string;
  is_minimized: boolean;
}

export interface WindowCapture {
  id: number;
  title: string;
  width: number;
  height: number;
  png: string;
  captured_at_ms: number;
  dhash: string;
  tiles: string;
}

export interface UiaScanReport {
  ascii: string;
  verdict: string;
}

export type MirrorResult =
  | { kind: 'none' }
  | { kind: 'saved'; count: number }
  | { kind: 'failed' }
  | { kind: 'unstable'; detail?: string };

/** Recognises a chat in a screen's text boxes and saves its messages. */
export type ChatMirror = (
  boxes: readonly OcrBox[],
  ctx: { watcherId: string; appName: string; title: string; draftMode: DraftMode },
) => Promise<MirrorResult>;

/** A mirror that takes no screen for a chat. */
export const noChatMirror: ChatMirror = async () => ({ kind: 'none' });

export interface LastPass {
  ts: number;
  outcome: string;
  detail: string;
  tookMs: number;
  cardId: string | null;
}

/** How many of the newest action-log rows the last checks are looked up in after a start. */
export const RECALL_ROWS = 2_000;

interface ActionLogRow {
  watcher_id: string | null;
  classification: string | null;
  action_text: string | null;
  took_ms: number | null;
  card_id: string | null;
  ts: number;
}

export interface LoopView {
  def: ScreenLoopDef;
  last: LastPass | null;
  failures: number;
  autoPaused: boolean;
  /** The latest captured picture (PNG data URL). */
  picture: string | null;
}

export interface ScreenTexts {
  windowGone: string;
  autoPaused: (n: number) => string;
}

export interface ScreenLoopDeps {
  invoke: Invoke;
  admit: Admit;
  isPaused: () => boolean;
  /** Whether the local model stands down after a failed start. */
  modelCoolingDown: () => boolean;
  /** Makes sure the local model server answers before a classification. */
  ensureModel: () => Promise<void>;
  /** Turns a loop off after it lost its window or failed too often. */
  autoPause: (id: string) => Promise<unknown>;
  report: (source: string, err: unknown) => void;
  notify: (text: string) => void;
  texts: () => ScreenTexts;
  mirror?: ChatMirror;
  clock?: Clock;
}

interface Loop {
  def: ScreenLoopDef;
  sig: Signature | null;
  textHash: string | null;
  failures: number;
  gen: number;
  inFlight: { gen: number; started: number } | null;
  tick: unknown;
  retry: unknown;
  last: LastPass | null;
  autoPaused: boolean;
  picture: string | null;
  /** Hear the row of the next pass that ends. */
  waiters: ((last: LastPass | null) => void)[];
}

interface Outcome {
  outcome: string;
  detail: string;
  cardId?: string | null;
  failure?: boolean;
}

/** Thrown inside a pass when it was superseded or STOP came: nothing more of it may happen. */
class Abandoned {
  constructor(readonly stop: boolean) {}
}

const badgeTone = (app: string) => {
  const a = app.toLowerCase();
  if (['whatsapp', 'telegram', 'signal', 'mail', 'gmail', 'outlook'].some((w) => a.includes(w))) return 'message';
  if (['excel', 'sheets', 'finance'].some((w) => a.includes(w))) return 'finance';
  return 'system';
};

const isWindowKind = (err: unknown) => errorKind(err) === 'window';

export function createScreenLoops(deps: ScreenLoopDeps) {
  const { invoke, admit, report } = deps;
  const clock = deps.clock ?? realClock;
  const mirror = deps.mirror ?? noChatMirror;
  const loops = new Map<string, Loop>();
  const subs = new Set<() => void>();
  let skippedTicks = 0;
  let snapshot: LoopView[] = [];
  const changed = () => {
    snapshot = [...loops.values()].map((l) => ({ def: l.def, last: l.last, failures: l.failures, autoPaused: l.autoPaused, picture: l.picture }));
    subs.forEach((fn) => fn());
  };

  function logRow(l: Loop, o: Outcome, started: number): void {
    const took = clock.now() - started;
    l.last = { ts: clock.now(), outcome: o.outcome, detail: o.detail, tookMs: took, cardId: o.cardId ?? null };
    for (const w of l.waiters.splice(0)) w(l.last);
    invoke('db_log_action', {
      entry: {
        watcher_id: watcherId(l.def.id),
        classification: o.outcome,
        action_text: o.detail,
        took_ms: took,
        card_id: o.cardId ?? null,
        ts: clock.now(),
      },
    }).catch((err) => report('screen', `action-log row of ${watcherId(l.def.id)} not written: ${errorText(err)}`));
    changed();
  }

  function pauseAutomatically(l: Loop, text: string): void {
    l.autoPaused = true;
    disarm(l);
    changed();
    deps.notify(text);
    deps.autoPause(l.def.id).catch((err) => report('screen', err));
  }

  function countFailure(l: Loop): void {
    l.failures++;
    changed();
    if (l.failures >= AUTO_PAUSE_AFTER) {
      report('screen', `window-not-found: auto-paused after ${l.failures} consecutive capture failures`);
      pauseAutomatically(l, deps.texts().autoPaused(l.failures));
      return;
    }
    if (l.retry !== null) clock.clearTimeout(l.retry);
    l.retry = clock.setTimeout(() => {
      l.retry = null;
      onTick(l);
    }, RETRY_MS);
  }

  /** Ends a pass with its row, unless a newer pass or a reload took the loop over. */
  function finish(l: Loop, gen: number, started: number, o: Outcome): void {
    if (loops.get(l.def.id) !== l || l.gen !== gen) return;
    l.inFlight = null;
    logRow(l, o, started);
    if (o.failure) {
      report('screen', o.detail);
      countFailure(l);
    }
  }

  async function runPass(l: Loop, gen: number): Promise<Outcome> {
    const def = l.def;
    /** After each wait: a superseded pass stops, a STOP ends the pass as throttled. */
    const resume = <T>(v: T): T => {
      if (loops.get(def.id) !== l || l.gen !== gen) throw new Abandoned(false);
      if (deps.isPaused()) throw new Abandoned(true);
      return v;
    };
    const lookUp = async (): Promise<WindowMatch | Outcome> => {
      let w: WindowMatch | null;
      try {
        w = resume(await invoke<WindowMatch | null>('find_window', { appName: def.source.appName, title: def.source.title }));
      } catch (err) {
        if (err instanceof Abandoned) throw err;
        return { outcome: 'error', detail: errorText(err), failure: isWindowKind(err) };
      }
      if (!w) {
        pauseAutomatically(l, deps.texts().windowGone);
        return { outcome: 'window-gone', detail: `no window of ${def.source.appName} titled ${def.source.title}` };
      }
      if (w.is_minimized) return { outcome: 'skipped-minimized', detail: 'window minimized' };
      return w;
    };
    const isOutcome = (v: WindowMatch | Outcome): v is Outcome => 'outcome' in v;

    if (deps.isPaused()) throw new Abandoned(true);
    if (deps.modelCoolingDown()) return { outcome: 'throttled', detail: 'local model unavailable. Standing down, no failure counted' };
    const mem = resume(await invoke<{ used_pct: number; cap_pct: number; over_cap: boolean }>('mem_status'));
    if (mem?.over_cap) return { outcome: 'throttled', detail: `memory ${mem.used_pct}% ≥ cap ${mem.cap_pct}%` };

    let win = await lookUp();
    if (isOutcome(win)) return win;

    let cap: WindowCapture;
    try {
      cap = resume(await invoke<WindowCapture>('capture_window', { id: win.id, title: win.title }));
    } catch (err) {
      if (err instanceof Abandoned) throw err;
      const kind = errorKind(err);
      if (kind === 'window-not-found') return { outcome: 'error', detail: errorText(err), failure: true };
      if (kind === 'window') {
        const again = await lookUp();
        if (isOutcome(again)) return again;
        return { outcome: 'error', detail: errorText(err), failure: true };
      }
      return { outcome: 'error', detail: errorText(err) };
    }
    l.failures = 0;
    l.picture = cap.png;
    win = { ...win, title: cap.title || win.title };

    const sig: Signature = { dhash: cap.dhash ?? '', tiles: cap.tiles ?? '' };
    const same = unchangedReason(l.sig, sig);
    if (same !== null) return { outcome: 'unchanged-pixels', detail: same };

    // Read the window's text.
    let text = '';
    let confidence = 0;
    let boxes: OcrBox[] | null = null;
    let reader: 'ocr' | 'uia-rich' = 'ocr';
    if (def.reader === 'uia-rich') {
      const tree = resume(await invoke<UiaScanReport>('uia_read_tree', { windowId: win.id }));
      if (tree.verdict === 'rich' || tree.verdict === 'partial') {
        text = tree.ascii;
        confidence = tree.verdict === 'rich' ? 1 : 0.7;
        reader = 'uia-rich';
      }
    }
    if (reader === 'ocr') {
      boxes = resume(await invoke<OcrBox[]>('pp_ocr_boxes', { png: dataUrlBase64(cap.png) }));
      text = layoutBoxes(boxes);
      confidence = meanConfidence(boxes);
    }

    const textHash = cardHash(text);
    if (textHash === l.textHash) return { outcome: 'unchanged-text', detail: 'full-text hash unchanged' };
    const remember = () => {
      l.sig = sig;
      l.textHash = textHash;
    };

    if (boxes && boxes.length > 0) {
      const m = resume(
        await mirror(boxes, { watcherId: watcherId(def.id), appName: def.source.appName, title: win.title, draftMode: def.draftMode }),
      );
      if (m.kind === 'saved') {
        remember();
        return { outcome: def.draftMode !== 'mirror' ? 'conversation' : 'mirrored', detail: `+${m.count} message(s)` };
      }
      if (m.kind === 'failed') {
        l.sig = null;
        l.textHash = null;
        return { outcome: 'error', detail: 'chat detected. Save failed; retrying next tick' };
      }
      if (m.kind === 'unstable') {
        remember();
        return { outcome: 'dropped', detail: `chat: unstable identity, not mirrored${m.detail ? ` (${m.detail})` : ''}` };
      }
    }

    const app = def.source.appName;
    let input = `App: ${app}\nWindow title: ${win.title}`;
    if (text !== '') input += `\n${reader === 'uia-rich' ? 'Visible content (UIA tree):' : 'Visible content (OCR):'}\n${cutText(text, INPUT_TEXT_MAX)}`;
    await deps.ensureModel();
    resume(null);
    const answer = resume(await runLocalTask(invoke, report, 'classify', input, { clock }));
    let lane = String(answer?.raw ?? '').trim().toLowerCase();
    if (looksLikeDashboard(input)) lane = 'drop';
    remember();
    if (lane === 'drop') return { outcome: 'dropped', detail: 'classify=drop' };

    const wid = watcherId(def.id);
    const proposal: Proposal = {
      kind: 'decision',
      badge: app,
      badgeTone: badgeTone(app),
      time: 'just now',
      title: lane === 'needs_reasoning' ? `Needs judgment on ${app}` : `Review activity on ${app}`,
      body: [`From ${app} · classified ${lane}`, clipText(text.replace(/\s+/gu, ' ').trim(), CARD_TEXT_MAX)],
      source: { kind: 'watcher', ref: wid },
      hash: `${wid}:${textHash}`,
    };
    proposal.kindHint = archetypeOf({ ...proposal, id: '', status: 'pending', ts: clock.now() });
    const r = admit(proposal, { key: wid, value: textHash, source: reader, confidence, ageMs: 0 });
    if (r.admitted) return { outcome: 'carded', detail: `classify=${lane}`, cardId: r.id };
    return { outcome: 'unchanged-text', detail: `door: ${r.reason}` };
  }

  function startPass(l: Loop): void {
    const gen = ++l.gen;
    const started = clock.now();
    l.inFlight = { gen, started };
    runPass(l, gen).then(
      (o) => finish(l, gen, started, o),
      (err) => {
        if (err instanceof Abandoned && !err.stop) return;
        // The model's readiness wait also gives up on STOP, with its own text.
        if (err instanceof Abandoned || deps.isPaused()) {
          finish(l, gen, started, { outcome: 'throttled', detail: 'STOP engaged. Standing down, no failure counted' });
          return;
        }
        finish(l, gen, started, { outcome: 'error', detail: errorText(err), failure: isWindowKind(err) });
      },
    );
  }

  function onTick(l: Loop): void {
    if (loops.get(l.def.id) !== l || !l.def.enabled) return;
    if (deps.isPaused()) {
      skippedTicks++;
      return;
    }
    if (l.inFlight) {
      const age = clock.now() - l.inFlight.started;
      if (age < PASS_LIMIT_MS) return;
      const started = l.inFlight.started;
      l.gen++;
      l.inFlight = null;
      const detail = `capture timeout >${PASS_LIMIT_MS}ms. Pass abandoned`;
      logRow(l, { outcome: 'error', detail }, started);
      report('screen', detail);
      countFailure(l);
      if (!l.def.enabled || l.autoPaused) return;
    }
    startPass(l);
  }

  function arm(l: Loop): void {
    l.tick = clock.setTimeout(() => {
      l.tick = null;
      if (loops.get(l.def.id) !== l || !l.def.enabled || l.autoPaused) return;
      arm(l);
      onTick(l);
    }, l.def.cadenceMs);
  }

  function disarm(l: Loop): void {
    if (l.tick !== null) clock.clearTimeout(l.tick);
    if (l.retry !== null) clock.clearTimeout(l.retry);
    l.tick = null;
    l.retry = null;
  }

  return {
    /** Takes the definitions as they now are: new loops start, removed or moved ones lose their state. */
    reload(defs: readonly ScreenLoopDef[]): void {
      const seen = new Set<string>();
      for (const def of defs) {
        seen.add(def.id);
        let l = loops.get(def.id);
        const fresh = !l || l.def.source.appName !== def.source.appName || l.def.source.title !== def.source.title;
        if (l && fresh) {
          disarm(l);
          for (const w of l.waiters.splice(0)) w(null);
        }
        if (!l || fresh) {
          l = {
            def, sig: null, textHash: null, failures: 0, gen: 0, inFlight: null, tick: null, retry: null, last: null, autoPaused: false, picture: null,
            waiters: [],
          };
          loops.set(def.id, l);
        }
        const cadenceMoved = l.def.cadenceMs !== def.cadenceMs;
        // Watching again after a pause starts the failure count afresh.
        if (def.enabled && (l.autoPaused || !l.def.enabled)) {
          l.autoPaused = false;
          l.failures = 0;
        }
        l.def = def;
        if (!def.enabled || cadenceMoved) disarm(l);
        if (def.enabled && l.tick === null) arm(l);
      }
      for (const [id, l] of loops) {
        if (seen.has(id)) continue;
        disarm(l);
        l.gen++;
        loops.delete(id);
        for (const w of l.waiters.splice(0)) w(null);
      }
      changed();
    },
    /**
     * The last check of each loop that has not run since the start, from its
     * newest action-log row: the pass state is gone with the last run, its
     * record is not.
     */
    async recallLast(): Promise<void> {
      const rows = await invoke<ActionLogRow[]>('db_list_action_log', { limit: RECALL_ROWS });
      let any = false;
      for (const l of loops.values()) {
        if (l.last) continue;
        const r = rows.find((x) => x.watcher_id === watcherId(l.def.id) && x.classification);
        if (!r) continue;
        l.last = { ts: r.ts, outcome: r.classification ?? '', detail: r.action_text ?? '', tookMs: r.took_ms ?? 0, cardId: r.card_id };
        any = true;
      }
      if (any) changed();
    },
    /** The loops as the view shows them; the same array until something changes. */
    views: (): LoopView[] => snapshot,
    skippedTicks: () => skippedTicks,
    /**
     * Ticks one loop now, as its timer would; the row of the pass that ends
     * next, or null when the tick does nothing (unknown or paused loop, STOP).
     */
    passNow(id: string): Promise<LastPass | null> {
      const l = loops.get(id);
      if (!l || !l.def.enabled || l.autoPaused || deps.isPaused()) return Promise.resolve(null);
      return new Promise((resolve) => {
        l.waiters.push(resolve);
        onTick(l);
      });
    },
    subscribe(fn: () => void): () => void {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    stop(): void {
      for (const l of loops.values()) {
        disarm(l);
        l.gen++;
      }
      loops.clear();
    },
  };
}

export type ScreenLoops = ReturnType<typeof createScreenLoops>;
