// The mods at work: read once at start, vouched for by the operator, matched
// against every card the queue admits, and turned into proposed cards through
// the same door as everything else, attributed to "mod:" and the mod's id.
// Only a step the operator granted runs without a card; the panic stop halts
// all of it.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { cutText } from '../cut';
import { realClock, type Clock } from '../queue/clock';
import type { ReportError } from '../loops/errorReports';
import type { ChatMessage } from '../loops/localModel';
import type { Admit } from '../queue/queue';
import { cardHash, type Card, type Proposal } from '../queue/record';
import { argsShown } from '../sends/mcpLane';
import { createRateLimiter } from '../sends/rateLimit';
import { cardConversation, cardData, cardMatches, fillStep, mayTrigger, MOD_SOURCE, modRef, takesCardData } from './match';
import { readMods, type Mod, type ModFile, type RefusedFile, type Step } from './modFile';
import {
  parseScheduleState,
  SCHEDULE_KEY,
  scheduleKey,
  scheduleStep,
  type LocalZone,
  type ScheduleState,
} from './schedule';
import {
  ACK_HASHES_KEY,
  ACK_KEY,
  acknowledge,
  CONSENT_KEY,
  DISABLED_KEY,
  EMPTY_VOUCH,
  granted,
  modState,
  own,
  parseVouch,
  revokeAllGrants,
  setDisabled,
  setGrant,
  vouchRows,
  type ModState,
  type Vouch,
} from './vouch';

export const SCHEDULE_TICK_MS = 30_000;
export const MAX_NOTES = 100;
/** Longest answer of the local AI put on a card. */
export const MAX_ASK_CHARS = 4_000;

/** Something a mod met that the operator should see on the Automations page. */
export type NoteCode =
  | 'no-conversation'
  | 'ambiguous-conversation'
  | 'unknown-server'
  | 'rate'
  | 'ask-failed'
  | 'not-admitted'
  | 'skipped-late'
  | 'skipped-paused'
  | 'state-unsaved'
  | 'autofire-ran'
  | 'autofire-failed';

export interface Note {
  modId: string;
  ts: number;
  code: NoteCode;
  /** What it was about: a contact, a server, a planned moment's time, an error. */
  detail: string;
}

export interface ModEntry {
  mod: Mod;
  state: ModState;
}

export interface ModsSnapshot {
  loaded: boolean;
  /** Why the folder could not be read, when it could not. */
  error: string | null;
  mods: ModEntry[];
  refused: RefusedFile[];
  vouch: Vouch;
  /** Steps blocked per mod since start. */
  blocked: Record<string, number>;
  notes: Note[];
}

export interface ModCardTexts {
  badge: string;
  proposedBy: (name: string) => string;
  mcpTitle: (tool: string, server: string) => string;
  mcpArgs: (json: string) => string;
  mcpStakes: string;
  sendTitle: (contact: string, app: string) => string;
  sendStakes: string;
  fillTitle: (title: string, app: string) => string;
  askTitle: (name: string) => string;
  askSystem: string;
  askCard: string;
}

export const MOD_CARD_TEXTS: ModCardTexts = {
  badge: 'Automation',
  proposedBy: (name) => `Proposed by the automation “${name}”`,
  mcpTitle: (tool, server) => `Run ${tool} on ${server}?`,
  mcpArgs: (json) => `With: ${json}`,
  mcpStakes: 'The service acts on what it is given; Korvane cannot take it back.',
  sendTitle: (contact, app) => `Type a message to ${contact} into ${app}`,
  sendStakes: 'Approving types it into the chat; sending it is a card of its own, held with Undo.',
  fillTitle: (title, app) => `Fill “${title}” in ${app}`,
  askTitle: (name) => `${name}: the local AI suggests`,
  askSystem:
    'You help the operator of a small business. Follow the instruction about the card below and answer in a few sentences. You cannot act yourself: the operator reads your answer and decides.',
  askCard: 'The card:',
};

export interface ModsDeps {
  invoke: Invoke;
  admit: Admit;
  isPaused: () => boolean;
  archetypeOf: (card: Card) => string;
  /** The chat a message to this contact of this app goes to; throws when there is none or it cannot be told apart. */
  chatTarget: (app: string, contact: string) => Promise<{ chatId: string; conversationId: string }>;
  mcp: {
    hasServer(serverId: string): boolean;
    serverName(serverId: string): string;
    callTool(serverId: string, tool: string, args: unknown): Promise<{ isError?: boolean }>;
  };
  /** Decides whether a request granted to run without a card runs now or becomes a card. */
  brake: { decide(): 'run' | 'propose' };
  /** The local AI's answer. */
  ask: (messages: ChatMessage[]) => Promise<string>;
  report: ReportError;
  clock?: Clock;
  zone?: LocalZone;
  texts?: () => ModCardTexts;
}

/** Key of one step: "when:2" for the rule's third action, "block:4:0" for a button's first. */
export const whenStepKey = (i: number) => `when:${i}`;
export const blockStepKey = (block: number, i: number) => `block:${block}:${i}`;

/** Whether a step of this kind can ever run without a card (an approval token binds every other lane to its card). */
export const grantable = (s: Step) => s.kind === 'mcp';

export function createMods(deps: ModsDeps) {
  const { invoke, admit, report } = deps;
  const clock = deps.clock ?? realClock;
  const texts = deps.texts ?? (() => MOD_CARD_TEXTS);
  const askLimiter = createRateLimiter(clock);

  let snapshot: ModsSnapshot = { loaded: false, error: null, mods: [], refused: [], vouch: EMPTY_VOUCH, blocked: {}, notes: [] };
  let schedule: ScheduleState = {};
  let early: Card[] = [];
  let timer: unknown = null;
  let ticking: Promise<void> | null = null;
  const listeners = new Set<() => void>();
  const inFlight = new Set<Promise<unknown>>();

  const track = <T>(p: Promise<T>): Promise<T> => {
    inFlight.add(p);
    void p.finally(() => inFlight.delete(p)).catch(() => {});
    return p;
  };
  const set = (next: Partial<ModsSnapshot>) => {
    snapshot = { ...snapshot, ...next };
    if (next.vouch) snapshot.mods = snapshot.mods.map((e) => ({ mod: e.mod, state: modState(e.mod, snapshot.vouch) }));
    listeners.forEach((fn) => fn());
  };
  const entry = (id: string) => snapshot.mods.find((e) => e.mod.id === id);
  const active = () => snapshot.mods.filter((e) => e.state === 'active').map((e) => e.mod);
  /** Whether this content of the mod still acts: a step that waited may find it disabled, changed or halted. */
  const acts = (mod: Mod) => {
    const e = entry(mod.id);
    return !deps.isPaused() && !!e && e.state === 'active' && e.mod.hash === mod.hash;
  };

  function note(modId: string, code: NoteCode, detail: string, blocked = false): void {
    const notes = [{ modId, ts: clock.now(), code, detail }, ...snapshot.notes].slice(0, MAX_NOTES);
    const counts = blocked ? { ...snapshot.blocked, [modId]: (own(snapshot.blocked, modId) ?? 0) + 1 } : snapshot.blocked;
    set({ notes, blocked: counts });
  }

  function log(watcher: string, classification: string, text: string, cardId: string | null): Promise<unknown> {
    return invoke('db_log_action', {
      entry: { watcher_id: watcher, classification, action_text: cutText(text, 500), took_ms: null, card_id: cardId, ts: clock.now() },
    }).catch((err) => report('mod', err));
  }

  function block(mod: Mod, code: NoteCode, detail: string, kind: string): void {
    note(mod.id, code, detail, true);
    log(modRef(mod.id), 'mod_blocked', `${kind} step blocked (${code}): ${detail}. Nothing was proposed`, null);
  }

  function propose(mod: Mod, p: Omit<Proposal, 'source' | 'badge' | 'badgeTone' | 'subtitle'> & { subtitle?: string }, kind: string): void {
    if (!acts(mod)) return;
    const tx = texts();
    const r = admit({ badge: tx.badge, badgeTone: 'onboarding', subtitle: tx.proposedBy(mod.name), ...p, source: { kind: MOD_SOURCE, ref: modRef(mod.id) } });
    if (r.admitted) log(modRef(mod.id), 'mod_proposed', `${kind} step proposed as a card: ${p.title}`, r.id);
    else if (r.reason !== 'duplicate') note(mod.id, 'not-admitted', r.reason);
  }

  async function autofire(mod: Mod, step: Extract<Step, { kind: 'mcp' }>): Promise<boolean> {
    if (deps.brake.decide() !== 'run') return false;
    const actor = `autofire:${mod.id}`;
    const what = `mcp ${step.tool} @ ${step.serverId} · run without a card (granted on the Automations page)`;
    // The first row says it started, stored before the call so that it
    // comes first; the second what became of it.
    await log(actor, 'act_mcp', what, null);
    try {
      const result = await deps.mcp.callTool(step.serverId, step.tool, step.args);
      log(actor, result.isError ? 'act_mcp_failed' : 'act_mcp_done', result.isError ? `${what} · the service reported an error` : `${what} · ran`, null);
      note(mod.id, result.isError ? 'autofire-failed' : 'autofire-ran', `${step.tool} @ ${deps.mcp.serverName(step.serverId)}`);
    } catch (err) {
      log(actor, 'act_mcp_failed', `${what} · NOT done: ${cutText(errorText(err), 300)}`, null);
      note(mod.id, 'autofire-failed', errorText(err));
    }
    return true;
  }

  async function runAsk(mod: Mod, prompt: string, hash: string, card?: Card): Promise<void> {
    if (!askLimiter.take()) {
      block(mod, 'rate', cutText(prompt, 80), 'ask');
      return;
    }
    const tx = texts();
    const about = card ? `\n\n${tx.askCard}\n${[card.title, card.subtitle ?? '', ...(card.body ?? [])].filter((x) => x).join('\n')}` : '';
    log(modRef(mod.id), 'mod_ask', `ask step handed to the local AI (${prompt.length} chars)`, card?.id ?? null);
    let answer: string;
    try {
      answer = (await deps.ask([{ role: 'system', content: tx.askSystem }, { role: 'user', content: prompt + about }])).trim();
    } catch (err) {
      note(mod.id, 'ask-failed', errorText(err));
      return;
    }
    if (!answer) return;
    propose(mod, { kind: 'info', title: tx.askTitle(mod.name), body: [cutText(answer, MAX_ASK_CHARS)], hash, archetype: 'task' }, 'ask');
  }

  /**
   * One step of a mod: proposed as a card, blocked with a note, or (granted) run without a card.
   * `written` is the step as the file has it, before the card's data filled it.
   */
  async function runStep(mod: Mod, step: Step, key: string, base: string, card?: Card, written: Step = step): Promise<void> {
    if (!acts(mod)) return;
    const tx = texts();
    const hash = `mod:${mod.id}:${cardHash(`${base}\u0000${key}`)}`;
    switch (step.kind) {
      case 'mcp': {
        if (!deps.mcp.hasServer(step.serverId)) return block(mod, 'unknown-server', step.serverId, 'mcp');
        if (granted(snapshot.vouch, mod, key) && (await autofire(mod, step))) return;
        const json = argsShown(step.args);
        return propose(
          mod,
          {
            kind: 'decision',
            title: tx.mcpTitle(step.tool, deps.mcp.serverName(step.serverId)),
            body: [tx.mcpArgs(json)],
            hash,
            archetype: 'automation',
            stakes: [tx.mcpStakes],
            stakesTone: 'attention',
            handler: 'mcp-call',
            handlerPayload: { serverId: step.serverId, tool: step.tool, args: step.args, actor: modRef(mod.id) },
          },
          'mcp',
        );
      }
      case 'send-text': {
        let to: { chatId: string; conversationId: string };
        try {
          to = await deps.chatTarget(step.app, step.contact);
        } catch (err) {
          const ambiguous = (err as { reason?: unknown } | null)?.reason === 'ambiguous';
          return block(mod, ambiguous ? 'ambiguous-conversation' : 'no-conversation', `${step.app} · ${step.contact}`, 'send-text');
        }
        // A chat's name is whatever its holder chose: a contact taken from a card
        // that came from a conversation reaches only that conversation, never a
        // chat of the same name in another app.
        const from = card ? cardConversation(card) : null;
        if (written.kind === 'send-text' && takesCardData(written.contact) && from !== null && from !== to.conversationId) {
          return block(mod, 'ambiguous-conversation', `${step.app} · ${step.contact}`, 'send-text');
        }
        return propose(
          mod,
          {
            kind: 'reply',
            title: tx.sendTitle(step.contact, step.app),
            body: [step.text],
            draft: step.text,
            hash,
            stakes: [tx.sendStakes],
            handler: 'compose-draft',
            handlerPayload: { app: step.app, contact: step.contact, text: step.text, conversationId: to.conversationId, chatId: to.chatId },
            contact: step.contact,
          },
          'send-text',
        );
      }
      case 'fill-form':
        return propose(
          mod,
          {
            kind: 'dataentry',
            kindHint: 'dataentry',
            title: tx.fillTitle(step.title, step.appName),
            hash,
            handler: 'form-fill',
            handlerPayload: { appName: step.appName, title: step.title, fields: step.fields },
            fields: step.fields,
            targetWindowTitle: step.title,
          },
          'fill-form',
        );
      case 'ask':
        return runAsk(mod, step.prompt, hash, card);
    }
  }

  function match(card: Card): void {
    if (deps.isPaused() || !mayTrigger(card)) return;
    const archetype = deps.archetypeOf(card);
    for (const mod of active()) {
      if (!mod.when || !mod.do || !cardMatches(mod.when, card, archetype)) continue;
      const data = cardData(card, archetype);
      mod.do.forEach((s, i) => {
        track(runStep(mod, fillStep(s, data), whenStepKey(i), card.id, card, s).catch((err) => report('mod', err)));
      });
    }
  }

  // The operator's choices are saved one after the other, each applied to
  // what the one before left: a choice made while another is being saved
  // would otherwise write back what that one had just changed.
  let choices: Promise<unknown> = Promise.resolve();
  function inTurn<T>(fn: () => Promise<T>): Promise<T> {
    const p = choices.then(fn);
    choices = p.catch(() => {});
    return p;
  }

  function saveVouch(change: (v: Vouch) => Vouch): Promise<boolean> {
    return inTurn(async () => {
      const next = change(snapshot.vouch);
      const before = vouchRows(snapshot.vouch);
      const rows = vouchRows(next).filter((r, i) => r.valueJson !== before[i].valueJson);
      try {
        for (const r of rows) await invoke('db_set_setting', r);
      } catch (err) {
        report('mod', err);
        return false;
      }
      set({ vouch: next });
      return true;
    });
  }

  async function runTrigger(mod: Mod, blockIndex: number, base: string): Promise<void> {
    const b = mod.surface?.panel[blockIndex];
    if (!b || !('trigger' in b)) return;
    await Promise.all(b.trigger.do.map((s, i) => runStep(mod, s, blockStepKey(blockIndex, i), base)));
  }

  /** One look at every scheduled button; state is saved before a run starts, so a restart never repeats it. */
  async function tickOnce(): Promise<void> {
    const now = clock.now();
    const next: ScheduleState = { ...schedule };
    const runs: { mod: Mod; block: number; planned: number }[] = [];
    for (const { mod, state } of snapshot.mods) {
      (mod.surface?.panel ?? []).forEach((b, i) => {
        if (!('trigger' in b) || !b.trigger.schedule) return;
        const key = scheduleKey(mod.id, i);
        const step = scheduleStep(b.trigger.schedule, schedule[key]?.last, now, {
          active: state === 'active',
          paused: deps.isPaused(),
          zone: deps.zone,
        });
        if (step.kind === 'wait') return;
        next[key] = { last: step.planned };
        if (step.kind === 'skip') note(mod.id, step.why === 'late' ? 'skipped-late' : 'skipped-paused', String(step.planned));
        if (step.kind === 'run') runs.push({ mod, block: i, planned: step.planned });
      });
    }
    if (JSON.stringify(next) === JSON.stringify(schedule)) return;
    try {
      await invoke('db_set_setting', { key: SCHEDULE_KEY, valueJson: JSON.stringify(next) });
    } catch (err) {
      // Not run: a run whose record could not be kept might run again after a restart.
      report('mod', err);
      for (const r of runs) note(r.mod.id, 'state-unsaved', String(r.planned));
      return;
    }
    schedule = next;
    for (const r of runs) await runTrigger(r.mod, r.block, `schedule:${r.planned}`);
  }

  function tick(): Promise<void> {
    if (!ticking) ticking = track(tickOnce().catch((err) => report('mod', err))).finally(() => (ticking = null));
    return ticking;
  }

  function arm(): void {
    if (timer !== null) clock.clearTimeout(timer);
    timer = clock.setTimeout(() => {
      timer = null;
      void tick().finally(arm);
    }, SCHEDULE_TICK_MS);
  }

  const api = {
    get: (): ModsSnapshot => snapshot,
    subscribe(fn: () => void): () => void {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    /** Reads the folder and the operator's word on each mod; cards admitted meanwhile are matched after. */
    async load(): Promise<void> {
      let files: ModFile[];
      try {
        files = await invoke<ModFile[]>('list_mods');
      } catch (err) {
        set({ loaded: true, error: errorText(err) });
        return;
      }
      const { mods, refused } = await readMods(files);
      const get = (key: string) => invoke<string | null>('db_get_setting', { key }).catch(() => null);
      const [ack, hashes, disabled, consent, sched] = await Promise.all([
        get(ACK_KEY),
        get(ACK_HASHES_KEY),
        get(DISABLED_KEY),
        get(CONSENT_KEY),
        get(SCHEDULE_KEY),
      ]);
      const vouch = parseVouch({ ack, hashes, disabled, consent });
      schedule = parseScheduleState(sched);
      snapshot = { ...snapshot, loaded: true, error: null, refused, vouch, mods: mods.map((mod) => ({ mod, state: modState(mod, vouch) })) };
      listeners.forEach((fn) => fn());
      const waiting = early;
      early = [];
      waiting.forEach(match);
      await tick();
      arm();
    },
    /** Every card the queue admitted. */
    onAdmitted(card: Card): void {
      if (!snapshot.loaded) early.push(card);
      else match(card);
    },
    async acknowledge(id: string): Promise<boolean> {
      // Bound to the content shown when the operator chose, even if the folder is read again meanwhile.
      const e = entry(id);
      return e ? saveVouch((v) => acknowledge(v, e.mod)) : false;
    },
    async setDisabled(id: string, disabled: boolean): Promise<boolean> {
      return saveVouch((v) => setDisabled(v, id, disabled));
    },
    async setGrant(id: string, stepKey: string, on: boolean): Promise<boolean> {
      const e = entry(id);
      return e ? saveVouch((v) => setGrant(v, e.mod, stepKey, on)) : false;
    },
    /** The panic stop takes every standing grant back. */
    async revokeAllGrants(): Promise<boolean> {
      return saveVouch(revokeAllGrants);
    },
    /**
     * A tap on a button of a mod's page: its steps are proposed (a second tap
     * while they wait adds nothing). Refused unless the mod is active.
     */
    async tap(id: string, blockIndex: number): Promise<boolean> {
      const e = entry(id);
      if (!e || e.state !== 'active' || deps.isPaused()) return false;
      await track(runTrigger(e.mod, blockIndex, 'tap'));
      return true;
    },
    tick,
    stop(): void {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
    },
    /** Resolves once every step started so far has settled (tests and checks). */
    async idle(): Promise<void> {
      while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
    },
  };
  return api;
}

export type Mods = ReturnType<typeof createMods>;
