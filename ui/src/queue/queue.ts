// The card queue: the interface's mirror of the store's cards. Proposals come in
// through one door, the newest cards stay in memory, every new card, edit and
// decision is written through the card commands, and the handler that owns a
// card hears what the operator decided.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { realClock, type Clock } from './clock';
import { recordCarriedQuote } from './carriedQuote';
import { archetypeOf } from './archetype';
import { judgeObservation, type MembraneRefusal, type Observation } from './membrane';
import {
  cardHash,
  cardId,
  fromCardRow,
  isPracticeCard,
  toCardRow,
  WELCOME_ID,
  WELCOME_TEXTS,
  welcomeCard,
  type Card,
  type CardRow,
  type FieldRow,
  type Proposal,
  type WelcomeTexts,
} from './record';

export const MAX_PENDING_IN_MEMORY = 300;
export const MAX_IN_MEMORY = 200;
export const PRUNE_MAX_PENDING = 300;
export const PRUNE_MAX_HISTORY = 200;
export const EDIT_RETRY_MS = 60;

export type AdmitResult = { admitted: true; id: string } | { admitted: false; reason: 'duplicate' | MembraneRefusal };
export type Admit = (proposal: Proposal, observation?: Observation) => AdmitResult;

export interface CardHandler {
  /** Runs after the operator's decision is stored. */
  onDecision?: (card: Card, status: string) => void | Promise<void>;
  /** Runs when the card leaves memory. */
  onEvict?: (card: Card) => void;
  /** Runs when the operator edits the card's fields. */
  onFieldsEdited?: (card: Card, fields: FieldRow[]) => void;
}

export interface Warning {
  title: string;
  detail: string;
}

export interface QueueTexts {
  welcome: WelcomeTexts;
  cardEditNotSaved: Warning;
  draftEditNotSaved: Warning;
  /** The store refused the operator's decision; the card shows what the store holds. */
  decisionRefused: (status: string, reason: string) => Warning;
  /** The store refused to take in a proposed card; it left the queue. */
  admissionRefused: (title: string, reason: string) => Warning;
}

export const QUEUE_TEXTS: QueueTexts = {
  welcome: WELCOME_TEXTS,
  cardEditNotSaved: {
    title: 'Card edit did NOT save',
    detail:
      'The edited rows are showing but could not be persisted. Firing would refuse against the stale saved copy. Edit the card again to retry.',
  },
  draftEditNotSaved: {
    title: 'Draft edit did NOT save',
    detail:
      'The edited draft is showing but could not be persisted. Approving would send the stale saved copy. Edit the draft again to retry.',
  },
  decisionRefused: (status, reason) => ({
    title: status === 'approved' ? 'Your approval was refused' : 'Your decision was not saved',
    detail: `${reason} The card shows what is stored.`,
  }),
  admissionRefused: (title, reason) => ({ title: `A card was not added: ${title}`, detail: reason }),
};

export interface QueueState {
  cards: readonly Card[];
  /** The store has answered at least once (or failed to). */
  loaded: boolean;
  /** The last hydration's failure, if it failed. */
  error: string | null;
  hidden: number;
}

export interface QueueDeps {
  invoke: Invoke;
  /** Files a failure with the store's error reports, under `source`. */
  report: (source: string, err: unknown) => void;
  /** Shows a warning to the operator. */
  warn: (w: Warning) => void;
  clock?: Clock;
  uuid?: () => string;
  texts?: () => QueueTexts;
  console?: Pick<Console, 'warn'>;
  /** A card's approval is stored (not the welcome or a practice card's): memory keeps an episode of it. */
  onApproved?: (card: Card) => void;
  /** Files an approved card's record; a durable job in the interface, so a crash does not lose it. */
  writeRecord?: (record: { recordId: string; content: string; fileName: string }) => Promise<void>;
  /** The operator's words for a refusal of the store (the core's text by default). */
  refusalText?: (err: unknown) => string;
}

/** The store refused a new card outright (as opposed to failing to write it). */
const isAdmissionRefusal = (err: unknown) => /admission refused: /.test(errorText(err));

const isBlank = (s: string | undefined) => (s ?? '').trim() === '';
/** A field row counts when its value is not blank. */
export const nonBlankRows = (rows: readonly FieldRow[]) => rows.filter((r) => !isBlank(r.value));

function sameRows(a: readonly FieldRow[] | undefined, b: readonly FieldRow[]): boolean {
  if (!a || a.length !== b.length) return false;
  return a.every((r, i) => r.label === b[i].label && r.value === b[i].value);
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function createCardQueue(deps: QueueDeps) {
  const { invoke, report, warn } = deps;
  const clock = deps.clock ?? realClock;
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const texts = deps.texts ?? (() => QUEUE_TEXTS);
  const log = deps.console ?? console;
  const refusalText = deps.refusalText ?? errorText;
  /** Why the store or the action refused what the operator decided, by card id; shown on the card. */
  const refusals = new Map<string, string>();

  let cards: Card[] = [welcomeCard(clock.now(), texts().welcome)];
  let hidden = new Set<string>();
  let snapshot: QueueState = { cards, loaded: false, error: null, hidden: 0 };
  let loaded = false;
  let loadError: string | null = null;
  const listeners = new Set<(s: QueueState) => void>();
  const handlers = new Map<string, CardHandler>();
  const lastObservation = new Map<string, Observation>();
  const inFlight = new Set<Promise<unknown>>();
  let addClaimed = false;

  const track = <T>(p: Promise<T>): Promise<T> => {
    inFlight.add(p);
    void p.finally(() => inFlight.delete(p)).catch(() => {});
    return p;
  };
  const wait = (ms: number) => new Promise<void>((r) => clock.setTimeout(r, ms));
  const find = (id: string) => cards.find((c) => c.id === id);
  const replace = (next: Card) => {
    cards = cards.map((c) => (c.id === next.id ? next : c));
  };

  function notify(): void {
    snapshot = { cards, loaded, error: loadError, hidden: hidden.size };
    for (const fn of [...listeners]) {
      try {
        fn(snapshot);
      } catch (err) {
        report('card', err);
      }
    }
  }

  function evict(c: Card): void {
    const h = c.handler ? handlers.get(c.handler) : undefined;
    if (!h?.onEvict) return;
    try {
      h.onEvict(c);
    } catch (err) {
      report('card', err);
    }
  }

  /** Keeps the newest pending cards and a share of the rest; the others leave memory. */
  function trim(): void {
    if (cards.length <= MAX_IN_MEMORY) return;
    const byNewest = (list: Card[]) => [...list].sort((a, b) => b.ts - a.ts);
    const pending = byNewest(cards.filter((c) => c.status === 'pending'));
    const others = byNewest(cards.filter((c) => c.status !== 'pending'));
    const keepPending = pending.slice(0, MAX_PENDING_IN_MEMORY);
    const dropPending = pending.slice(MAX_PENDING_IN_MEMORY);
    const keepOthers = others.slice(0, Math.max(0, MAX_IN_MEMORY - keepPending.length));
    const dropOthers = others.slice(keepOthers.length);
    const keep = new Set([...keepPending, ...keepOthers]);
    cards = cards.filter((c) => keep.has(c));
    if (dropPending.length > 0) {
      for (const c of dropPending) hidden.add(c.id);
      log.warn(
        `[cardsStore] pending queue at ${pending.length}; dropped ${dropPending.length} stalest from memory; rows remain in SQLite`,
      );
    }
    for (const c of dropPending) evict(c);
    for (const c of dropOthers) if (c.status === 'snoozed') evict(c);
  }

  async function save(card: Card): Promise<void> {
    await invoke('db_save_card', { card: toCardRow(card) });
  }

  function add(card: Card): AdmitResult {
    if (cards.some((c) => c.status === 'pending' && c.hash === card.hash)) return { admitted: false, reason: 'duplicate' };
    cards = [card, ...cards];
    trim();
    notify();
    track(
      save(card).catch((err) => {
        if (isAdmissionRefusal(err)) return refuseAdmission(card, err);
        report(
          'card',
          `card persist failed for ${card.id} (hash ${card.hash}). Pending card will NOT survive restart: ${errorText(err)}`,
        );
      }),
    );
    return { admitted: true, id: card.id };
  }

  /** The store does not hold the card: it leaves memory, and the store's cards are read again. */
  function refuseAdmission(card: Card, err: unknown): Promise<void> {
    report('card', `card ${card.id} (hash ${card.hash}) was refused by the store: ${errorText(err)}`);
    if (find(card.id) === card) {
      cards = cards.filter((c) => c !== card);
      evict(card);
      notify();
    }
    warn(texts().admissionRefused(card.title, refusalText(err)));
    return hydrate();
  }

  const admit: Admit = (proposal, observation) => {
    if (observation) {
      const refusal = judgeObservation(observation, lastObservation.get(observation.key));
      if (refusal) return { admitted: false, reason: refusal };
    }
    const card: Card = { ...proposal, id: cardId(proposal.hash, uuid()), status: 'pending', ts: proposal.ts ?? clock.now() };
    const result = add(card);
    if (result.admitted && observation) lastObservation.set(observation.key, observation);
    return result;
  };

  let hydrating: Promise<void> | null = null;
  let hydrateAgain = false;

  async function hydrateOnce(): Promise<void> {
    await invoke('db_prune_cards', { maxPending: PRUNE_MAX_PENDING, maxHistory: PRUNE_MAX_HISTORY }).catch(() => {});
    let rows: CardRow[];
    try {
      rows = await invoke<CardRow[]>('db_list_cards');
    } catch (err) {
      log.warn(`[cardsStore] hydrate failed; keeping the cards in memory: ${errorText(err)}`);
      loaded = true;
      loadError = errorText(err);
      notify();
      return;
    }
    loaded = true;
    loadError = null;
    if (rows.length > 0) {
      const stored = rows.map(fromCardRow);
      const ids = new Set(stored.map((c) => c.id));
      const pendingHashes = new Set(stored.filter((c) => c.status === 'pending').map((c) => c.hash));
      const kept = cards.filter(
        (c) => c.id !== WELCOME_ID && !ids.has(c.id) && !(c.status === 'pending' && pendingHashes.has(c.hash)),
      );
      cards = [...stored, ...kept].sort((a, b) => b.ts - a.ts);
      hidden = new Set();
      trim();
    } else {
      let welcome = find(WELCOME_ID);
      if (!welcome) {
        welcome = welcomeCard(clock.now(), texts().welcome);
        cards = [welcome, ...cards];
      }
      const w = welcome;
      track(save(w).catch((err) => report('card', `welcome card not saved: ${errorText(err)}`)));
    }
    notify();
  }

  /** Reads the store again; calls made while one runs share one more run. */
  function hydrate(): Promise<void> {
    if (hydrating) {
      hydrateAgain = true;
      return hydrating;
    }
    hydrating = track(
      hydrateOnce().finally(() => {
        hydrating = null;
        if (hydrateAgain) {
          hydrateAgain = false;
          void hydrate();
        }
      }),
    );
    return hydrating;
  }

  /** Saves an edit unless a newer edit replaced it; one retry. */
  async function saveEdit(edited: Card, which: 'cardEditNotSaved' | 'draftEditNotSaved'): Promise<void> {
    let last: unknown;
    for (let attempt = 0; attempt < 2; attempt++) {
      if (attempt > 0) await wait(EDIT_RETRY_MS);
      if (find(edited.id) !== edited) return;
      try {
        await save(edited);
        return;
      } catch (err) {
        last = err;
      }
    }
    warn(texts()[which]);
    report('card', last);
  }

  function setCardFields(id: string, fields: FieldRow[]): Promise<void> {
    const c = find(id);
    if (!c || c.status !== 'pending') return Promise.resolve();
    const rows = fields.map((f) => ({ label: f.label, value: f.value }));
    const next: Card = { ...c, fields: rows };
    if (!sameRows(c.fields, rows)) next.operatorEdited = true;
    if (isObject(c.handlerPayload) && Array.isArray(c.handlerPayload.fields)) {
      next.handlerPayload = { ...c.handlerPayload, fields: nonBlankRows(rows) };
    }
    replace(next);
    notify();
    const h = next.handler ? handlers.get(next.handler) : undefined;
    if (h?.onFieldsEdited) {
      try {
        h.onFieldsEdited(next, rows);
      } catch (err) {
        report('card', err);
      }
    }
    return track(saveEdit(next, 'cardEditNotSaved'));
  }

  function setCardDraft(id: string, draft: string): Promise<void> {
    const c = find(id);
    if (!c || c.status !== 'pending' || c.draft === draft) return Promise.resolve();
    const next: Card = { ...c, draft, operatorEdited: true };
    // The action is minted from the frozen payload: an edited draft must be the text it carries.
    if (isObject(c.handlerPayload) && typeof c.handlerPayload.text === 'string') {
      next.handlerPayload = { ...c.handlerPayload, text: draft };
    }
    replace(next);
    notify();
    return track(saveEdit(next, 'draftEditNotSaved'));
  }

  function setRecordContent(id: string, text: string): void {
    const c = find(id);
    if (!c || c.status !== 'pending') return;
    replace({ ...c, recordContent: text });
    notify();
  }

  async function decide(id: string, status: string): Promise<void> {
    let c = find(id);
    if (!c) return;
    if (status === 'approved' && c.status === 'pending' && c.recordContent !== undefined && c.fields && archetypeOf(c) === 'dataentry') {
      const text = nonBlankRows(c.fields)
        .map((r) => `${r.label}: ${r.value}`)
        .join('\n');
      if (text === '') {
        c = { ...c, recordContent: '' };
        report('card', `card ${id} approved with every field row blank; no record is filed`);
      } else if (text !== c.recordContent) {
        const old = c.recordContent;
        c = { ...c, recordContent: text };
        invoke('db_record_correction', {
          correction: {
            lane: 'fill',
            capability: c.handler ?? archetypeOf(c),
            card_id: id,
            draft_text: old,
            final_text: text,
            ts: clock.now(),
          },
        }).catch((err) => report('card', err));
      }
      replace(c);
    }
    if (c.status === status) return;
    const before = c;
    const decided: Card = { ...c, status };
    replace(decided);
    refusals.delete(id);
    notify();
    try {
      if (status === 'approved') await invoke('card_approve', { cardId: id });
      else await invoke('db_set_card_status', { id, status });
    } catch (err) {
      report('card', `card ${status} did not persist for ${id}: ${errorText(err)}`);
      // The decision was not taken: the card goes back to what it was, says why, and the store is read again.
      if (find(id) === decided) replace(before);
      const reason = refusalText(err);
      refusals.set(id, reason);
      notify();
      warn(texts().decisionRefused(status, reason));
      await hydrate();
      return;
    }
    if (status === 'approved' && c.id !== WELCOME_ID && !isPracticeCard(c)) deps.onApproved?.(decided);
    if (status === 'approved' && !isBlank(decided.recordContent)) {
      const content = decided.recordContent!;
      const record = { recordId: `card-${cardHash(content)}`, content, fileName: decided.title };
      (deps.writeRecord ? deps.writeRecord(record) : invoke('db_append_record', record)).catch((err) =>
        report('card', `record write-back failed for card ${id}: ${errorText(err)}`),
      );
    }
    if (status === 'approved') {
      recordCarriedQuote(invoke, decided, clock.now()).catch((err) => report('card', `quote not recorded for card ${id}: ${errorText(err)}`));
    }
    if (status !== 'pending' && decided.handler) {
      const h = handlers.get(decided.handler);
      if (!h) {
        report('card', `no handler '${decided.handler}' registered; the side effects of the ${status} decision did not fire for card ${id}`);
      } else if (h.onDecision) {
        try {
          await h.onDecision(decided, status);
        } catch (err) {
          report('card', `handler '${decided.handler}' failed on the ${status} decision of card ${id}: ${errorText(err)}`);
        }
      }
    }
  }

  function retire(id: string): Promise<void> {
    const c = find(id);
    if (!c || (c.status !== 'pending' && c.status !== 'snoozed')) return Promise.resolve();
    replace({ ...c, status: 'rejected' });
    notify();
    return track(
      invoke('db_retire_card', { id }).then(
        () => undefined,
        (err) => report('card', `card retire did not persist for ${id}: ${errorText(err)}`),
      ),
    );
  }

  return {
    /** The door's add capability: claimed once, by the admission door. */
    claimAdd(): Admit {
      if (addClaimed) throw new Error('cardsStore add capability already claimed. There is ONE door in');
      addClaimed = true;
      return admit;
    },
    registerHandler(name: string, h: CardHandler): void {
      if (handlers.has(name)) throw new Error(`card handler '${name}' already registered`);
      handlers.set(name, h);
    },
    hydrate,
    /** Hydrates unless the store has answered already or a hydration is running. */
    ensureLoaded(): Promise<void> {
      if (hydrating) return hydrating;
      return loaded ? Promise.resolve() : hydrate();
    },
    state: (): QueueState => snapshot,
    getAll: (): readonly Card[] => cards,
    getPending: (): Card[] => cards.filter((c) => c.status === 'pending'),
    get: (id: string): Card | undefined => find(id),
    has: (id: string): boolean => find(id) !== undefined,
    hiddenPendingCount: (): number => hidden.size,
    /** Why the operator's last decision on this card, or the action it approved, was refused; null when nothing was. */
    refusalOf: (id: string): string | null => refusals.get(id) ?? null,
    /** The action an approved card carries was refused or failed: the card says so instead of reading as done. */
    noteRefusal(id: string, reason: string): void {
      refusals.set(id, reason);
      notify();
    },
    setCardFields,
    setCardDraft,
    setRecordContent,
    setStatus: (id: string, status: string) => track(decide(id, status)),
    retire,
    /** A decided card leaves the store and memory; its ledger events and decision rows stay. Waiting cards are decided, never deleted. */
    async remove(id: string): Promise<boolean> {
      const c = find(id);
      if (!c || c.status === 'pending' || c.status === 'snoozed') return false;
      await invoke('db_delete_card', { id });
      cards = cards.filter((x) => x.id !== id);
      evict(c);
      notify();
      return true;
    },
    countPracticeCards: () => invoke<number>('db_count_practice_cards'),
    async clearPracticeCards(): Promise<number> {
      const n = await invoke<number>('db_clear_practice_cards');
      const practice = cards.filter(isPracticeCard);
      cards = cards.filter((c) => !isPracticeCard(c));
      for (const c of practice) evict(c);
      notify();
      await hydrate();
      return n;
    },
    subscribe(fn: (s: QueueState) => void): () => void {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    /** Resolves once every write the queue started has settled (tests and checks). */
    async idle(): Promise<void> {
      while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
    },
  };
}

export type CardQueue = ReturnType<typeof createCardQueue>;
