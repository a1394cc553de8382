import { describe, expect, it, vi } from 'vitest';
import { archetypeOf } from './archetype';
import { createBurstBrake } from './burstBrake';
import type { Observation } from './membrane';
import { createCardQueue } from './queue';
import { cardHash, fromCardRow, toCardRow, WELCOME_ID, type Card, type CardRow, type Proposal } from './record';
import { fakeCore as coreStandIn, pinClock, type Handler } from '../testing/fakeCore';

const NOW = 1_700_000_000_000;

pinClock(NOW);

/** The store holds no cards unless a test says otherwise. */
const fakeCore = (answers: Record<string, Handler> = {}) => coreStandIn({ db_list_cards: () => [], ...answers });

function makeQueue(answers: Record<string, Handler> = {}, onApproved?: (c: Card) => void) {
  const core = fakeCore(answers);
  const report = vi.fn();
  const warn = vi.fn();
  const consoleWarn = vi.fn();
  let n = 0;
  const q = createCardQueue({
    invoke: core.invoke,
    report,
    warn,
    uuid: () => `${String(++n).padStart(8, '0')}-uuid`,
    console: { warn: consoleWarn },
    onApproved,
  });
  return { q, core, report, warn, consoleWarn, admit: q.claimAdd() };
}

const proposal = (hash: string, extra: Partial<Proposal> = {}): Proposal => ({
  kind: 'reply',
  title: `Card ${hash}`,
  hash,
  source: { kind: 'watcher', ref: 'webchat:test' },
  ...extra,
});

const row = (i: number, status = 'pending', extra: Partial<CardRow> = {}): CardRow => ({
  id: `r${i}`,
  kind: 'reply',
  badge: null,
  badge_tone: null,
  time_label: null,
  title: `Row ${i}`,
  subtitle: null,
  body_json: null,
  draft: null,
  labels_json: null,
  source_kind: 'watcher',
  source_ref: 'webchat:test',
  status,
  hash: `h${i}`,
  ts: NOW - i * 1000,
  archetype: null,
  payload_json: null,
  ...extra,
});

describe('admission door', () => {
  const obs = (value: unknown, source = 'db', ageMs = 0): Observation => ({ key: 'till:total', value, source, ageMs });

  it.each([
    { name: 'a second proposal of a pending hash', first: [proposal('same')], next: proposal('same'), want: 'duplicate' },
    { name: 'an observation older than six hours', first: [], next: proposal('a'), nextObs: obs(1, 'db', 21_600_001), want: 'membrane-stale' },
    { name: 'the same value for the same key', first: [proposal('a')], firstObs: obs(5), next: proposal('b'), nextObs: obs(5), want: 'membrane-unchanged' },
    { name: 'a changed ocr value after one from db', first: [proposal('a')], firstObs: obs(5, 'db'), next: proposal('b'), nextObs: obs(6, 'ocr'), want: 'membrane-lower-trust' },
  ])('refuses $name as $want', ({ first, firstObs, next, nextObs, want }) => {
    const { admit, core } = makeQueue();
    for (const p of first) expect(admit(p, firstObs).admitted).toBe(true);
    const saves = core.of('db_save_card').length;
    expect(admit(next, nextObs)).toEqual({ admitted: false, reason: want });
    expect(core.of('db_save_card')).toHaveLength(saves);
  });

  it.each([
    { name: 'exactly six hours old', last: undefined, obs: obs(1, 'db', 21_600_000) },
    { name: 'a changed value from an equally trusted source', last: obs(5, 'db'), obs: obs(6, 'manual') },
    { name: 'a changed value from a more trusted source', last: obs(5, 'ocr'), obs: obs(6, 'uia-rich') },
  ])('admits $name', ({ last, obs: o }) => {
    const { admit } = makeQueue();
    if (last) admit(proposal('first'), last);
    expect(admit(proposal('next'), o).admitted).toBe(true);
  });

  it('records an observation only for an admitted card', () => {
    const { admit } = makeQueue();
    admit(proposal('p'));
    // Refused as a duplicate: its db value must not become the key's last value.
    expect(admit(proposal('p'), obs(5, 'db')).admitted).toBe(false);
    expect(admit(proposal('q'), obs(6, 'ocr')).admitted).toBe(true);
  });

  it('admits the same hash again once the first card was decided', async () => {
    const { q, admit } = makeQueue();
    const first = admit(proposal('same'));
    if (!first.admitted) throw new Error('not admitted');
    await q.setStatus(first.id, 'rejected');
    expect(admit(proposal('same')).admitted).toBe(true);
  });

  it('gives the id from the hash head and a random tail, first in the queue, saved as a row', async () => {
    const { q, admit, core } = makeQueue();
    const long = 'x'.repeat(30);
    const r = admit(proposal(long, { ts: NOW - 5 }));
    expect(r).toEqual({ admitted: true, id: `${'x'.repeat(24)}~00000001` });
    expect(q.getAll()[0].id).toBe(`${'x'.repeat(24)}~00000001`);
    await q.idle();
    expect(core.of('db_save_card')[0].args.card).toMatchObject({ status: 'pending', ts: NOW - 5, hash: long });
  });

  it('keeps a card whose save failed in memory and reports it', async () => {
    const { q, admit, report } = makeQueue({
      db_save_card: () => {
        throw 'db: disk full';
      },
    });
    const r = admit(proposal('h1'));
    await q.idle();
    expect(q.getPending().map((c) => c.hash)).toContain('h1');
    expect(report).toHaveBeenCalledWith(
      'card',
      `card persist failed for ${(r as { id: string }).id} (hash h1). Pending card will NOT survive restart: db: disk full`,
    );
  });

  it('has one door: the add capability is claimed once', () => {
    const { q } = makeQueue();
    expect(() => q.claimAdd()).toThrow('cardsStore add capability already claimed. There is ONE door in');
  });
});

describe('a card the store refuses to take in', () => {
  it('leaves the queue and the store\'s own cards show; a write that merely failed keeps the card', async () => {
    const held = row(1, 'pending', { hash: 'same', id: 'stored-one' });
    let mode: 'refuse' | 'fail' = 'refuse';
    const { q, admit, warn, report } = makeQueue({
      db_save_card: () => {
        throw mode === 'refuse'
          ? "db: admission refused: refused: a pending card with hash 'same' already exists. Dedup refuses the admission"
          : 'db: database is locked';
      },
      db_list_cards: () => [held],
    });
    const r = admit(proposal('same'));
    expect(r.admitted).toBe(true);
    await q.idle();
    const id = (r as { id: string }).id;
    expect(q.get(id)).toBeUndefined();
    expect(q.getPending().map((c) => c.id)).toEqual(['stored-one']);
    expect(warn).toHaveBeenCalledWith(expect.objectContaining({ title: 'A card was not added: Card same' }));

    mode = 'fail';
    const kept = admit(proposal('other')) as { id: string };
    await q.idle();
    expect(q.get(kept.id)?.status).toBe('pending');
    expect(report).toHaveBeenCalledWith('card', expect.stringMatching(/^card persist failed for .* Pending card will NOT survive restart/));
  });
});

describe('hydration and trim', () => {
  it('keeps 300 of 320 pending cards in memory, counts 20 hidden and deletes no row', async () => {
    const rows = Array.from({ length: 320 }, (_, i) => row(i));
    const { q, core, consoleWarn } = makeQueue({ db_list_cards: () => rows });
    await q.hydrate();
    expect(q.getPending()).toHaveLength(300);
    expect(q.hiddenPendingCount()).toBe(20);
    expect(q.getPending().map((c) => c.id)).not.toContain('r300');
    expect(core.calls.map((c) => c.cmd)).toEqual(['db_prune_cards', 'db_list_cards']);
    expect(core.calls[0].args).toEqual({ maxPending: 300, maxHistory: 200 });
    expect(consoleWarn.mock.calls[0][0]).toMatch(/^\[cardsStore\] pending queue at 320.*dropped 20.*stalest from memory; rows remain in SQLite$/);
  });

  it('keeps the newest decided cards in what is left of 200', async () => {
    const rows = [...Array.from({ length: 150 }, (_, i) => row(i)), ...Array.from({ length: 100 }, (_, i) => row(200 + i, 'approved'))];
    const { q } = makeQueue({ db_list_cards: () => rows });
    await q.hydrate();
    expect(q.getAll()).toHaveLength(200);
    expect(q.getAll().filter((c) => c.status === 'approved').map((c) => c.id)).toEqual(Array.from({ length: 50 }, (_, i) => `r${200 + i}`));
    expect(q.hiddenPendingCount()).toBe(0);
  });

  it('saves the welcome card into an empty store', async () => {
    const { q, core } = makeQueue();
    expect(q.getAll().map((c) => c.id)).toEqual(['welcome']);
    await q.hydrate();
    await q.idle();
    const saved = core.of('db_save_card').map((c) => c.args.card);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ id: 'welcome', kind: 'info', source_kind: 'system', source_ref: 'welcome', hash: 'welcome', status: 'pending', badge_tone: 'onboarding', time_label: 'now' });
    expect(JSON.parse(saved[0].body_json)).toHaveLength(2);
  });

  it('drops the welcome card and in-memory duplicates of stored rows', async () => {
    const { q, admit } = makeQueue({ db_list_cards: () => [row(1), row(2, 'approved', { hash: 'h-mem' })] });
    admit(proposal('h1')); // a pending row has this hash already
    admit(proposal('h-mem')); // the stored card with this hash is decided: keep
    admit(proposal('own'));
    await q.hydrate();
    expect(q.getAll().map((c) => c.hash).sort()).toEqual(['h-mem', 'h-mem', 'h1', 'own'].sort());
    expect(q.getAll().some((c) => c.id === 'welcome')).toBe(false);
  });

  it('leaves memory alone when the list fails', async () => {
    const { q, admit, consoleWarn } = makeQueue({
      db_list_cards: () => {
        throw 'db: db not initialized';
      },
    });
    admit(proposal('a'));
    await q.hydrate();
    expect(q.getPending()).toHaveLength(2);
    expect(q.state().error).toBe('db: db not initialized');
    expect(consoleWarn).toHaveBeenCalled();
  });
});

describe('edits', () => {
  it('retries a failed edit save once after 60 ms', async () => {
    let attempts = 0;
    const { q, admit, core, warn } = makeQueue({
      db_save_card: () => {
        if (++attempts === 2) throw 'db: locked';
        return null;
      },
    });
    const r = admit(proposal('d', { draft: 'Hello' }));
    await q.idle();
    const id = (r as { id: string }).id;
    const saving = q.setCardDraft(id, 'Hello there');
    await vi.advanceTimersByTimeAsync(59);
    expect(core.of('db_save_card')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await saving;
    expect(core.of('db_save_card')).toHaveLength(3);
    expect(core.of('db_save_card')[2].args.card.draft).toBe('Hello there');
    expect(warn).not.toHaveBeenCalled();
  });

  it('warns and reports when the retry fails too; the edit stays', async () => {
    let down = false;
    const { q, admit, warn, report, core } = makeQueue({
      db_save_card: () => {
        if (down) throw 'db: disk full';
        return null;
      },
    });
    const id = (admit(proposal('d', { draft: 'a' })) as { id: string }).id;
    await q.idle();
    down = true;
    const p = q.setCardDraft(id, 'b');
    await vi.advanceTimersByTimeAsync(60);
    await p;
    expect(core.of('db_save_card')).toHaveLength(3);
    expect(warn).toHaveBeenCalledWith(expect.objectContaining({ title: 'Draft edit did NOT save' }));
    expect(report).toHaveBeenCalledWith('card', 'db: disk full');
    expect(q.get(id)?.draft).toBe('b');
  });

  it('does not save an edit that a newer edit replaced', async () => {
    let fail = true;
    const { q, admit, core } = makeQueue({
      db_save_card: (a: any) => {
        if (fail && a.card.draft === 'one') throw 'db: locked';
        return null;
      },
    });
    const id = (admit(proposal('d', { draft: 'x' })) as { id: string }).id;
    await q.idle();
    const first = q.setCardDraft(id, 'one');
    await vi.advanceTimersByTimeAsync(0);
    fail = false;
    const second = q.setCardDraft(id, 'two');
    await vi.advanceTimersByTimeAsync(60);
    await Promise.all([first, second]);
    expect(core.of('db_save_card').map((c) => c.args.card.draft)).toEqual(['x', 'one', 'two']);
  });

  it('marks edited fields, keeps the non-blank ones in the handler payload and runs the callback', async () => {
    const { q, admit, core } = makeQueue();
    const edited = vi.fn();
    q.registerHandler('form-fill', { onFieldsEdited: edited });
    const fields = [
      { label: 'Name', value: 'Ali' },
      { label: 'Phone', value: '' },
    ];
    const id = (admit(proposal('f', { fields, handler: 'form-fill', handlerPayload: { appName: 'Till', title: 'Order', fields } })) as { id: string }).id;
    await q.idle();
    await q.setCardFields(id, [
      { label: 'Name', value: 'Ali Hassan' },
      { label: 'Phone', value: '  ' },
    ]);
    const c = q.get(id)!;
    expect(c.operatorEdited).toBe(true);
    expect(c.handlerPayload).toEqual({ appName: 'Till', title: 'Order', fields: [{ label: 'Name', value: 'Ali Hassan' }] });
    expect(edited).toHaveBeenCalledTimes(1);
    expect(JSON.parse(core.of('db_save_card').at(-1)!.args.card.payload_json).edited).toBe(true);
  });

  it('carries an edited draft into the text the action is minted from', async () => {
    const { q, admit } = makeQueue();
    const id = (admit(proposal('w', { draft: 'Hi', handler: 'web-send', handlerPayload: { app: 'wa', contact: 'Mei', text: 'Hi' } })) as { id: string }).id;
    await q.setCardDraft(id, 'Hi Mei');
    expect(q.get(id)!.handlerPayload).toEqual({ app: 'wa', contact: 'Mei', text: 'Hi Mei' });
  });

  it('ignores edits of a decided card', async () => {
    const { q, admit, core } = makeQueue();
    const id = (admit(proposal('d', { draft: 'a' })) as { id: string }).id;
    await q.setStatus(id, 'snoozed');
    const saves = core.of('db_save_card').length;
    await q.setCardDraft(id, 'b');
    expect(q.get(id)!.draft).toBe('a');
    expect(core.of('db_save_card')).toHaveLength(saves);
  });
});

describe('decisions', () => {
  it('approves through card_approve and decides the rest through db_set_card_status, then tells the handler', async () => {
    const order: string[] = [];
    const { q, admit, core } = makeQueue({
      card_approve: () => void order.push('card_approve'),
      db_set_card_status: (a: any) => void order.push(`status ${a.status}`),
    });
    q.registerHandler('act-noop', { onDecision: (_c, s) => void order.push(`decided ${s}`) });
    const a = (admit(proposal('a', { handler: 'act-noop' })) as { id: string }).id;
    const b = (admit(proposal('b', { handler: 'act-noop' })) as { id: string }).id;
    await q.setStatus(a, 'approved');
    await q.setStatus(b, 'snoozed');
    await q.setStatus(b, 'snoozed'); // unchanged: nothing
    expect(order).toEqual(['card_approve', 'decided approved', 'status snoozed', 'decided snoozed']);
    expect(core.of('card_approve')[0].args).toEqual({ cardId: a });
    expect(core.of('db_set_card_status')[0].args).toEqual({ id: b, status: 'snoozed' });
  });

  it('reports a decision the store refused and does not run the handler', async () => {
    const onDecision = vi.fn();
    const { q, admit, report } = makeQueue({
      card_approve: () => {
        throw "act: approve transition refused: no card row 'x'";
      },
    });
    q.registerHandler('act-noop', { onDecision });
    const id = (admit(proposal('a', { handler: 'act-noop' })) as { id: string }).id;
    await q.setStatus(id, 'approved');
    expect(onDecision).not.toHaveBeenCalled();
    expect(report).toHaveBeenCalledWith('card', `card approved did not persist for ${id}: act: approve transition refused: no card row 'x'`);
  });

  // A refused decision must not read as taken: the card shows what the store holds, with the refusal.
  it.each([
    {
      name: 'an approval of a card the store holds as rejected',
      status: 'approved',
      refusal: "act: approve transition refused: card 'X' is 'rejected'. A decided card is re-proposed, not re-approved",
      stored: 'rejected',
      title: 'Your approval was refused',
    },
    { name: 'an approval while the store is closed', status: 'approved', refusal: 'db: db not initialized', stored: 'pending', title: 'Your approval was refused' },
    {
      name: 'a snooze of a card the store holds as approved',
      status: 'snoozed',
      refusal: "db: status write refused: card 'X' is approved. A decided card is re-proposed, never mutated",
      stored: 'approved',
      title: 'Your decision was not saved',
    },
  ])('$name leaves the card as stored, with the refusal', async ({ status, refusal, stored, title }) => {
    const onDecision = vi.fn();
    let saved: CardRow | null = null;
    const { q, admit, warn } = makeQueue({
      db_save_card: (a) => void (saved = a.card),
      card_approve: () => {
        throw refusal;
      },
      db_set_card_status: () => {
        throw refusal;
      },
      db_list_cards: () => (saved ? [{ ...saved, status: stored }] : []),
    });
    q.registerHandler('act-noop', { onDecision });
    const id = (admit(proposal('a', { handler: 'act-noop' })) as { id: string }).id;
    await q.idle();
    expect(q.refusalOf(id)).toBeNull();
    await q.setStatus(id, status);
    await q.idle();
    expect(q.get(id)!.status).toBe(stored);
    expect(q.refusalOf(id)).toBe(refusal);
    expect(warn).toHaveBeenCalledWith({ title, detail: `${refusal} The card shows what is stored.` });
    expect(onDecision).not.toHaveBeenCalled();
  });

  it('clears the refusal once a later decision is stored', async () => {
    let refuse = true;
    const { q, admit } = makeQueue({
      card_approve: () => {
        if (refuse) throw 'db: database is locked';
      },
    });
    const id = (admit(proposal('a')) as { id: string }).id;
    await q.setStatus(id, 'approved');
    expect(q.get(id)!.status).toBe('pending');
    expect(q.refusalOf(id)).not.toBeNull();
    refuse = false;
    await q.setStatus(id, 'approved');
    expect(q.get(id)!.status).toBe('approved');
    expect(q.refusalOf(id)).toBeNull();
  });

  it('tells memory of each stored approval, not of the welcome card, a refused approval or another decision', async () => {
    const approved: string[] = [];
    let refuse = false;
    const { q, admit } = makeQueue(
      {
        card_approve: () => {
          if (refuse) throw 'act: approve transition refused';
        },
        db_save_card: () => null,
      },
      (c) => void approved.push(c.id),
    );
    const a = (admit(proposal('a')) as { id: string }).id;
    const b = (admit(proposal('b')) as { id: string }).id;
    const c = (admit(proposal('c')) as { id: string }).id;
    await q.setStatus(a, 'approved');
    await q.setStatus(b, 'rejected');
    refuse = true;
    await q.setStatus(c, 'approved');
    refuse = false;
    await q.setStatus(WELCOME_ID, 'approved');
    expect(approved).toEqual([a]);
  });

  it('reports a card whose handler is not registered', async () => {
    const { q, admit, report } = makeQueue();
    const id = (admit(proposal('a', { handler: 'nobody' })) as { id: string }).id;
    await q.setStatus(id, 'rejected');
    expect(report.mock.calls.at(-1)![1]).toMatch(new RegExp(`^no handler 'nobody'.*did not fire for card ${id.replace('~', '.')}`));
  });

  it('registers each handler name once', () => {
    const { q } = makeQueue();
    q.registerHandler('web-send', {});
    expect(() => q.registerHandler('web-send', {})).toThrow("card handler 'web-send' already registered");
  });

  const dataEntry = (fields: { label: string; value: string }[]) =>
    proposal('de', { fields, recordContent: 'Name: Ali\nPhone: 123', handler: 'form-fill', title: 'New customer' });

  it.each([
    {
      name: 'unchanged rows file the record as it was',
      rows: [{ label: 'Name', value: 'Ali' }, { label: 'Phone', value: '123' }],
      record: 'Name: Ali\nPhone: 123',
      correction: false,
    },
    {
      name: 'edited rows file the edited text and record a correction',
      rows: [{ label: 'Name', value: 'Ali B' }, { label: 'Phone', value: '' }],
      record: 'Name: Ali B',
      correction: true,
    },
    {
      name: 'every row cleared files no record',
      rows: [{ label: 'Name', value: '' }, { label: 'Phone', value: ' ' }],
      record: null,
      correction: false,
    },
  ])('approving a data-entry card: $name', async ({ rows, record, correction }) => {
    const { q, admit, core } = makeQueue();
    q.registerHandler('form-fill', {});
    const id = (admit(dataEntry(rows)) as { id: string }).id;
    await q.setStatus(id, 'approved');
    await q.idle();
    const appended = core.of('db_append_record');
    if (record === null) {
      expect(appended).toHaveLength(0);
      expect(q.get(id)!.recordContent).toBe('');
    } else {
      expect(appended[0].args).toEqual({ recordId: `card-${cardHash(record)}`, content: record, fileName: 'New customer' });
    }
    expect(core.of('db_record_correction')).toHaveLength(correction ? 1 : 0);
    if (correction) {
      expect(core.of('db_record_correction')[0].args.correction).toMatchObject({ lane: 'fill', capability: 'form-fill', card_id: id, draft_text: 'Name: Ali\nPhone: 123', final_text: 'Name: Ali B' });
    }
  });

  it('retires only an undecided card', async () => {
    const { q, admit, core } = makeQueue();
    const a = (admit(proposal('a')) as { id: string }).id;
    const b = (admit(proposal('b')) as { id: string }).id;
    await q.setStatus(b, 'approved');
    await q.retire(a);
    await q.retire(b);
    expect(q.get(a)!.status).toBe('rejected');
    expect(core.of('db_retire_card').map((c) => c.args)).toEqual([{ id: a }]);
  });

  it('deletes only decided cards, from the store and from memory', async () => {
    const { q, admit, core } = makeQueue();
    const evicted = vi.fn();
    q.registerHandler('h', { onEvict: evicted });
    const ids = ['pending', 'snoozed', 'approved', 'rejected'].map((st, i) => {
      const id = (admit(proposal(`d${i}`, { handler: 'h' })) as { id: string }).id;
      return [st, id] as const;
    });
    for (const [st, id] of ids) if (st !== 'pending') await q.setStatus(id, st);
    const removed = await Promise.all(ids.map(([, id]) => q.remove(id)));
    expect(removed).toEqual([false, false, true, true]);
    expect(core.of('db_delete_card').map((c) => c.args.id)).toEqual([ids[2][1], ids[3][1]]);
    expect(q.has(ids[0][1]) && q.has(ids[1][1])).toBe(true);
    expect(q.has(ids[2][1]) || q.has(ids[3][1])).toBe(false);
    expect(evicted).toHaveBeenCalledTimes(2);
  });

  it('a delete the store refused keeps the card', async () => {
    const { q, admit } = makeQueue({
      db_delete_card: () => {
        throw 'db: database is locked';
      },
    });
    const id = (admit(proposal('x')) as { id: string }).id;
    await q.setStatus(id, 'rejected');
    await expect(q.remove(id)).rejects.toBe('db: database is locked');
    expect(q.has(id)).toBe(true);
  });

  it('a throwing listener is reported and the others still hear', () => {
    const { q, admit, report } = makeQueue();
    const heard = vi.fn();
    q.subscribe(() => {
      throw new Error('boom');
    });
    q.subscribe(heard);
    admit(proposal('a'));
    expect(heard).toHaveBeenCalled();
    expect(report).toHaveBeenCalledWith('card', expect.any(Error));
  });
});

describe('card row mapping', () => {
  const full: Card = {
    id: 'c1',
    kind: 'reply',
    badge: 'Reply',
    badgeTone: 'message',
    time: '2 min',
    title: 'Reply to Mei',
    subtitle: 'WhatsApp',
    body: ['one', 'two'],
    draft: 'Hi',
    labels: { tag: 1 },
    source: { kind: 'watcher', ref: 'webchat:wa' },
    status: 'pending',
    ts: 5,
    hash: 'h',
    archetype: 'reply',
    kindHint: 'money',
    stakesTone: 'calm',
    stakes: ['a'],
    contact: 'Mei',
    operatorEdited: true,
    recordContent: 'r',
    handlerPayload: { app: 'wa' },
    handler: 'web-send',
    escalationReason: 'why',
    urgency: 'soon',
    targetWindowTitle: 'Till',
    fields: [{ label: 'A', value: 'b' }],
  };

  it('writes the payload keys in their fixed order and reads the card back', () => {
    const r = toCardRow(full);
    expect(Object.keys(JSON.parse(r.payload_json!))).toEqual([
      'fields', 'targetWindowTitle', 'urgency', 'escalationReason', 'handler', 'handlerPayload', 'recordContent', 'edited', 'contact', 'stakes', 'stakesTone', 'kindHint',
    ]);
    expect(fromCardRow(r)).toEqual(full);
  });

  it('writes null for an empty payload, an empty stakes list and a target window without fields', () => {
    const bare: Card = { id: 'b', kind: 'info', title: 't', source: { kind: 'system', ref: 'x' }, status: 'pending', ts: 1, hash: 'h' };
    expect(toCardRow({ ...bare, stakes: [], targetWindowTitle: 'W', operatorEdited: false }).payload_json).toBeNull();
    expect(toCardRow(bare)).toMatchObject({ badge: null, body_json: null, labels_json: null, archetype: null });
  });

  it.each([
    { name: 'unparseable payload', payload: '{nope', body: '["a"]', want: { body: ['a'] } },
    { name: 'a body that is not a list of texts', payload: null, body: '[1]', want: {} },
    {
      name: 'members of the wrong shape',
      payload: JSON.stringify({ urgency: 'later', edited: 'yes', stakes: [], stakesTone: 'loud', kindHint: 'nonsense', handler: 3, contact: 'Ann' }),
      body: null,
      want: { contact: 'Ann' },
    },
  ])('reads back only well-shaped parts: $name', ({ payload, body, want }) => {
    const c = fromCardRow({ ...toCardRow({ id: 'b', kind: 'info', title: 't', source: { kind: 's', ref: 'r' }, status: 'pending', ts: 1, hash: 'h' }), payload_json: payload, body_json: body });
    const { id, kind, title, source, status, ts, hash, ...rest } = c;
    expect(rest).toEqual(want);
  });

  it('hashes the UTF-16 code units with 32-bit FNV-1a', () => {
    expect(cardHash('')).toBe('811c9dc5');
    expect(cardHash('a')).toBe('e40c292c');
    expect(cardHash('😀')).toHaveLength(8);
  });
});

describe('archetypes', () => {
  const base: Card = { id: 'x', kind: 'k', title: '', source: { kind: 'watcher', ref: 'webchat:wa' }, status: 'pending', ts: 0, hash: 'h' };
  it.each([
    { want: 'automation', card: { source: { kind: 'watcher', ref: 'modcreate-1' }, archetype: 'reply' } },
    { want: 'money', card: { archetype: 'money', handler: 'quote-paid' } },
    { want: 'quotepaid', card: { handler: 'quote-paid' } },
    { want: 'dataentry', card: { fields: [{ label: 'a', value: 'b' }] } },
    { want: 'booking', card: { source: { kind: 'watcher', ref: 'bk-12' } } },
    { want: 'alert', card: { source: { kind: 'system', ref: 'x' }, title: 'You won a prize' } },
    { want: 'spam', card: { title: 'Congratulations! Claim your prize' } },
    { want: 'escalation', card: { title: 'I want my money back', draft: 'Sorry' } },
    { want: 'review', card: { title: 'New 5-star review' } },
    { want: 'money', card: { title: 'About the deposit', draft: 'Sure' } },
    { want: 'money', card: { title: 'Total $40 due', draft: 'Ok' } },
    { want: 'money', card: { title: 'Invoice 12 is overdue' } },
    { want: 'task', card: { title: 'About the quote', source: { kind: 'assistant', ref: 'x' } } },
    { want: 'reply', card: { title: 'Payday question', draft: 'Yes' } },
    { want: 'alert', card: { title: 'Shop closed' } },
  ])('$want for $card', ({ want, card }) => {
    expect(archetypeOf({ ...base, ...(card as Partial<Card>) })).toBe(want);
  });
});

describe('burst brake', () => {
  it('proposes the 21st request within a minute, drops to manual once a minute, and always proposes while paused', () => {
    let now = 0;
    let paused = false;
    const trips: number[] = [];
    const brake = createBurstBrake({ isPaused: () => paused, onTrip: (n) => trips.push(n), clock: { now: () => now } });
    for (let i = 0; i < 20; i++) expect(brake.decide()).toBe('run');
    expect(brake.decide()).toBe('propose');
    expect(brake.decide()).toBe('propose');
    expect(trips).toEqual([21]);
    now = 61_000;
    expect(brake.decide()).toBe('propose'); // autonomy is manual now
    brake.resumeAutonomy();
    expect(brake.decide()).toBe('run');
    paused = true;
    expect(brake.decide()).toBe('propose');
  });
});
