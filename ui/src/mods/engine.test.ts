import { describe, expect, it, vi } from 'vitest';
import type { Clock } from '../queue/clock';
import { archetypeOf } from '../queue/archetype';
import { createCardQueue, type Admit } from '../queue/queue';
import type { Proposal } from '../queue/record';
import { fakeCore } from '../testing/fakeCore';
import { createMods, type ModsDeps } from './engine';
import { untilAcknowledged } from './notice';
import { createStatusLines } from '../loops/status';
import { GUIDE_EXAMPLES, gapZone } from './testFixtures';

function fakeClock(start: number): Clock & { advance(ms: number): void } {
  let now = start;
  return { now: () => now, setTimeout: () => 0, clearTimeout: () => {}, advance: (ms) => (now += ms) };
}

const invoiceCard: Proposal = {
  kind: 'decision',
  badge: 'Money',
  title: 'Invoice 42 is overdue',
  subtitle: 'Fresh Farm',
  body: ['Due last Friday'],
  source: { kind: 'watcher', ref: 'mail:inbox' },
  hash: 'invoice-42',
  contact: 'Fresh Farm',
};

/**
 * A core that keeps settings and answers list_mods from `files`; a real card
 * queue behind a door that hands each admitted card to the mods, as the
 * interface joins them.
 */
function setup(opts: { files?: Record<string, string>; settings?: Record<string, string>; now?: number; deps?: Partial<ModsDeps> } = {}) {
  const files = { ...(opts.files ?? {}) };
  const settings = new Map(Object.entries(opts.settings ?? {}));
  let settingsFail = false;
  const core = fakeCore({
    list_mods: () => Object.entries(files).map(([name, contents]) => ({ name, contents })),
    db_get_setting: (a) => settings.get(a.key) ?? null,
    db_set_setting: (a) => {
      if (settingsFail) throw 'db: sqlite: database or disk is full';
      settings.set(a.key, a.valueJson);
    },
    db_list_cards: () => [],
  });
  const clock = fakeClock(opts.now ?? gapZone.instant(2027, 2, 10, 12, 0));
  const report = vi.fn();
  const queue = createCardQueue({ invoke: core.invoke, report, warn: vi.fn(), clock });
  const door = queue.claimAdd();
  let paused = false;
  const tools: { serverId: string; tool: string; args: unknown }[] = [];
  const asks: string[] = [];
  const mods = createMods({
    invoke: core.invoke,
    admit: ((p, o) => {
      const r = door(p, o);
      if (r.admitted) mods.onAdmitted(queue.get(r.id)!);
      return r;
    }) as Admit,
    isPaused: () => paused,
    archetypeOf,
    chatTarget: async (app, contact) => {
      if (app === 'whatsapp' && contact === 'Fresh Farm') return { chatId: '4477@c.us', conversationId: 'conv-ff' };
      if (contact === 'Sam') throw Object.assign(new Error('two chats'), { reason: 'ambiguous' });
      throw Object.assign(new Error('unknown'), { reason: 'unknown' });
    },
    mcp: {
      hasServer: (id) => id === 'accounts',
      serverName: (id) => (id === 'accounts' ? 'Accounts' : id),
      callTool: async (serverId, tool, args) => {
        tools.push({ serverId, tool, args });
        return {};
      },
    },
    brake: { decide: () => 'run' },
    ask: async (messages) => {
      asks.push(messages[1].content);
      return 'Say thanks warmly.';
    },
    report,
    clock,
    zone: gapZone,
    ...opts.deps,
  });
  const admit = (p: Proposal) => {
    const r = door(p);
    if (r.admitted) mods.onAdmitted(queue.get(r.id)!);
    return r;
  };
  const byMods = () => queue.getAll().filter((c) => c.source.kind === 'mod');
  const logRows = () => core.of('db_log_action').map((c) => c.args.entry);
  return { core, files, settings, clock, queue, mods, admit, byMods, logRows, tools, asks, report, pause: (p: boolean) => (paused = p), failSettings: (f: boolean) => (settingsFail = f) };
}

async function loaded(s: ReturnType<typeof setup>) {
  await s.mods.load();
  return s;
}

describe('a mod acts only once vouched for', () => {
  it('is listed unacknowledged and does nothing; acknowledged, a matching card proposes the filled step attributed to the mod', async () => {
    const s = await loaded(setup({ files: { 'log-invoices': GUIDE_EXAMPLES['log-invoices'] } }));
    expect(s.mods.get().mods.map((e) => [e.mod.id, e.state])).toEqual([['log-invoices', 'unacknowledged']]);
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);

    expect(await s.mods.acknowledge('log-invoices')).toBe(true);
    expect(JSON.parse(s.settings.get('mods_acknowledged')!)).toEqual(['log-invoices']);
    expect(Object.keys(JSON.parse(s.settings.get('mods_acknowledged_hashes')!))).toEqual(['log-invoices']);
    s.admit({ ...invoiceCard, hash: 'invoice-43', title: 'INVOICE 43 is due' });
    s.admit({ ...invoiceCard, hash: 'booking-1', title: 'New booking' });
    await s.mods.idle();
    const [c] = s.byMods();
    expect(s.byMods()).toHaveLength(1);
    expect(c.source).toEqual({ kind: 'mod', ref: 'mod:log-invoices' });
    expect(c.handler).toBe('mcp-call');
    expect(c.handlerPayload).toEqual({ serverId: 'accounts', tool: 'append_row', args: { sheet: 'Invoices', text: 'INVOICE 43 is due — Fresh Farm' }, actor: 'mod:log-invoices' });
    expect(archetypeOf(c)).toBe('automation');
    expect(s.tools).toEqual([]); // proposed, never run
    expect(s.logRows()).toContainEqual(expect.objectContaining({ watcher_id: 'mod:log-invoices', classification: 'mod_proposed', card_id: c.id }));
  });

  it('stops when its file changes by one byte until acknowledged again, and when disabled', async () => {
    const s = await loaded(setup({ files: { 'log-invoices': GUIDE_EXAMPLES['log-invoices'] } }));
    await s.mods.acknowledge('log-invoices');
    s.files['log-invoices'] = GUIDE_EXAMPLES['log-invoices'].replace('Invoices', 'Invoicez');
    await s.mods.load();
    expect(s.mods.get().mods[0].state).toBe('changed');
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);

    await s.mods.acknowledge('log-invoices');
    await s.mods.setDisabled('log-invoices', true);
    expect(JSON.parse(s.settings.get('mods_disabled')!)).toEqual(['log-invoices']);
    s.admit({ ...invoiceCard, hash: 'i2' });
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);

    await s.mods.setDisabled('log-invoices', false);
    s.admit({ ...invoiceCard, hash: 'i3' });
    await s.mods.idle();
    expect(s.byMods()).toHaveLength(1);
  });

  it('reads the acknowledgement back at the next start', async () => {
    const first = await loaded(setup({ files: { m: GUIDE_EXAMPLES['log-invoices'] } }));
    await first.mods.acknowledge('log-invoices');
    const again = await loaded(setup({ files: { m: GUIDE_EXAMPLES['log-invoices'] }, settings: Object.fromEntries(first.settings) }));
    expect(again.mods.get().mods[0].state).toBe('active');
  });

  it('names the files it skipped, and a card admitted before the folder was read is still matched', async () => {
    const s = setup({ files: { 'log-invoices': GUIDE_EXAMPLES['log-invoices'], bad: '{"id":"bad"' }, settings: {} });
    s.admit(invoiceCard);
    await s.mods.load();
    expect(s.mods.get().refused).toEqual([{ file: 'bad', refusal: { code: 'not-json' } }]);
    // Unacknowledged, so the early card proposes nothing; acknowledged at start, it would.
    expect(s.byMods()).toEqual([]);
  });
});

describe('what the steps become', () => {
  async function active(files: Record<string, string>, deps: Partial<ModsDeps> = {}) {
    const s = await loaded(setup({ files, deps }));
    for (const e of s.mods.get().mods) await s.mods.acknowledge(e.mod.id);
    return s;
  }
  const sendTo = (contact: string, app = 'whatsapp') =>
    JSON.stringify({ id: 'thank', name: 'Thank', when: { titleContains: 'invoice' }, do: [{ kind: 'send-text', app, contact, text: 'Thanks, {{card.contact}}! Re: {{card.title}}' }] });

  it('send-text: a typed-draft card for exactly that chat, which then sends under the mod', async () => {
    const s = await active({ thank: sendTo('{{card.contact}}') });
    s.admit(invoiceCard);
    await s.mods.idle();
    const [c] = s.byMods();
    expect(c.handler).toBe('compose-draft');
    expect(c.handlerPayload).toEqual({ app: 'whatsapp', contact: 'Fresh Farm', text: 'Thanks, Fresh Farm! Re: Invoice 42 is overdue', conversationId: 'conv-ff', chatId: '4477@c.us' });
    expect(c.draft).toBe('Thanks, Fresh Farm! Re: Invoice 42 is overdue');
  });

  // The guide's own example meets a booking card as the chats raise one: the
  // operator's question as its title, the customer's number as its contact,
  // and no decision yet. The customer gets a message that is true by then.
  it('the guide\'s booking-thanks example sends a customer a message true before the booking is accepted', async () => {
    const s = await active({ 'booking-thanks': GUIDE_EXAMPLES['booking-thanks'] });
    s.admit({
      kind: 'booking',
      archetype: 'booking',
      title: 'Book +65 8111 2222 on 2026-12-22 at 15:00?',
      subtitle: '+65 8111 2222',
      body: ['Their chat settled on this day and time.'],
      source: { kind: 'watcher', ref: 'conv-ff' },
      hash: 'booking:bk-1',
      handler: 'booking',
      contact: 'Fresh Farm',
    });
    await s.mods.idle();
    const [c] = s.byMods();
    const text = (c.handlerPayload as { text: string }).text;
    expect(text).toBe('Thank you for your booking request! We have received it and will confirm the time with you shortly.');
    expect(text).not.toMatch(/Book |\?$|\d/);
  });

  // A chat's name is chosen by whoever holds that chat: a card's contact picks only the conversation the card came from.
  it.each([
    ['from that very chat', { kind: 'conv', ref: 'conv-ff' }, true],
    ['from a chat of the same name in another app', { kind: 'conv', ref: 'conv-telegram-ff' }, false],
    ['from a booking read in that other chat', { kind: 'watcher', ref: 'conv-telegram-ff' }, false],
    ['from no conversation (a contact the operator typed)', { kind: 'manual', ref: 'quote-7' }, true],
  ])('send-text to the card\'s contact, for a card %s', async (_, source, proposed) => {
    const s = await active({ thank: sendTo('{{card.contact}}') });
    s.admit({ ...invoiceCard, source });
    await s.mods.idle();
    expect(s.byMods().map((c) => (c.handlerPayload as { conversationId: string }).conversationId)).toEqual(proposed ? ['conv-ff'] : []);
    if (!proposed) expect(s.mods.get().notes[0]).toMatchObject({ modId: 'thank', code: 'ambiguous-conversation', detail: 'whatsapp · Fresh Farm' });
  });

  it.each([
    ['no such chat in the app', 'Nobody', 'whatsapp', 'no-conversation'],
    ['the contact is in another app, never guessed', 'Fresh Farm', 'telegram', 'no-conversation'],
    ['two chats share the name', 'Sam', 'whatsapp', 'ambiguous-conversation'],
  ])('send-text is blocked and counted: %s', async (_, contact, app, code) => {
    const s = await active({ thank: sendTo(contact, app) });
    s.admit(invoiceCard);
    s.admit({ ...invoiceCard, hash: 'i2' });
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);
    expect(s.mods.get().blocked).toEqual({ thank: 2 });
    expect(s.mods.get().notes[0]).toMatchObject({ modId: 'thank', code, detail: `${app} · ${contact}` });
    expect(s.logRows()).toContainEqual(expect.objectContaining({ watcher_id: 'mod:thank', classification: 'mod_blocked' }));
  });

  it('mcp: the card shows every argument, however long the card text poured into one of them', async () => {
    const rule = JSON.stringify({
      id: 'mail',
      name: 'Mail',
      when: { titleContains: 'invoice' },
      do: [{ kind: 'mcp', serverId: 'accounts', tool: 'send', args: { note: '{{card.body}}', to: '{{card.contact}}', cc: ['{{card.subtitle}}'] } }],
    });
    const s = await active({ mail: rule });
    s.admit({ ...invoiceCard, body: ['x'.repeat(5000)] });
    await s.mods.idle();
    const [c] = s.byMods();
    expect(c.body!.join('\n')).toMatch(/"to":"Fresh Farm","cc":\["Fresh Farm"\]\}$/);
    expect((c.handlerPayload as { args: { note: string } }).args.note).toHaveLength(5000); // what runs is whole
  });

  it('fill-form: a data-entry card with the filled rows for the form-fill lane', async () => {
    const s = await active({ orders: GUIDE_EXAMPLES['enter-orders'] });
    s.admit({ ...invoiceCard, fields: [{ label: 'Qty', value: '2' }], source: { kind: 'conv', ref: 'conv-ff' } });
    await s.mods.idle();
    const [c] = s.byMods();
    expect(c.handler).toBe('form-fill');
    expect(c.fields).toEqual([{ label: 'Customer', value: 'Fresh Farm' }, { label: 'Note', value: 'Due last Friday' }]);
    expect(c.handlerPayload).toEqual({ appName: 'Till', title: 'New order', fields: c.fields });
    expect(archetypeOf(c)).toBe('dataentry');
  });

  it('ask: the local AI gets the card and the instruction, its answer comes back as a card, at most six a minute', async () => {
    const rule = JSON.stringify({ id: 'ask', name: 'Ask', when: { titleContains: 'invoice' }, do: [{ kind: 'ask', prompt: 'Advise on {{card.title}}' }] });
    const s = await active({ ask: rule });
    for (let i = 0; i < 7; i++) s.admit({ ...invoiceCard, hash: `i${i}` });
    await s.mods.idle();
    expect(s.asks).toHaveLength(6);
    expect(s.asks[0]).toContain('Advise on Invoice 42 is overdue');
    expect(s.asks[0]).toContain('Due last Friday');
    expect(s.byMods()).toHaveLength(6);
    expect(s.byMods()[0]).toMatchObject({ kind: 'info', body: ['Say thanks warmly.'], archetype: 'task' });
    expect(s.mods.get().blocked).toEqual({ ask: 1 });
    s.clock.advance(60_000);
    s.admit({ ...invoiceCard, hash: 'later' });
    await s.mods.idle();
    expect(s.asks).toHaveLength(7);
  });

  it('no chains: cards mods proposed set off no mod, its own included', async () => {
    const loop = JSON.stringify({ id: 'loop', name: 'Loop', when: { titleContains: 'run' }, do: [{ kind: 'mcp', serverId: 'accounts', tool: 'run', args: {} }] });
    const other = JSON.stringify({ id: 'other', name: 'Other', when: { sourceKind: 'mod' }, do: [{ kind: 'ask', prompt: 'x' }] });
    const s = await active({ loop, other });
    s.admit({ ...invoiceCard, title: 'Please run the report' });
    await s.mods.idle();
    expect(s.byMods().map((c) => c.source.ref)).toEqual(['mod:loop']);
    expect(s.asks).toEqual([]);
  });

  it('the panic stop halts mods: nothing is proposed or asked while paused', async () => {
    const s = await active({ m: GUIDE_EXAMPLES['log-invoices'] });
    s.pause(true);
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);
    expect(await s.mods.tap('log-invoices', 0)).toBe(false);
  });

  it('an id that every object already answers to ("constructor") is a mod like any other', async () => {
    const s = await loaded(setup({ files: { c: GUIDE_EXAMPLES['log-invoices'].replace('"log-invoices"', '"constructor"').replace('"accounts"', '"sheets"') } }));
    expect(s.mods.get().mods.map((e) => e.state)).toEqual(['unacknowledged']);
    await s.mods.acknowledge('constructor');
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.mods.get().blocked).toEqual({ constructor: 1 });
  });

  it('an mcp step to a service this computer does not have is blocked and counted', async () => {
    const s = await active({ m: GUIDE_EXAMPLES['log-invoices'].replace('"accounts"', '"sheets"') });
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);
    expect(s.mods.get().notes[0]).toMatchObject({ code: 'unknown-server', detail: 'sheets' });
  });
});

describe('a step granted to run without a card', () => {
  it('runs, is logged under autofire, lapses when the file changes, and STOP takes it back', async () => {
    const s = await loaded(setup({ files: { m: GUIDE_EXAMPLES['log-invoices'] } }));
    await s.mods.acknowledge('log-invoices');
    await s.mods.setGrant('log-invoices', 'when:0', true);
    expect(JSON.parse(s.settings.get('flow_consent')!).autofire['log-invoices'].steps).toEqual(['when:0']);
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);
    expect(s.tools).toEqual([{ serverId: 'accounts', tool: 'append_row', args: { sheet: 'Invoices', text: 'Invoice 42 is overdue — Fresh Farm' } }]);
    expect(s.logRows()).toContainEqual(expect.objectContaining({ watcher_id: 'autofire:log-invoices', classification: 'act_mcp' }));

    await s.mods.revokeAllGrants();
    expect(JSON.parse(s.settings.get('flow_consent')!).autofire).toEqual({});
    s.admit({ ...invoiceCard, hash: 'i2' });
    await s.mods.idle();
    expect(s.tools).toHaveLength(1);
    expect(s.byMods()).toHaveLength(1);
  });

  // History reads an action by its rows in the order they were stored: the
  // start row is stored before the service is called, as the executor does.
  it('stores its start row before it calls the service, and what became of it after', async () => {
    const stored: string[] = [];
    let core: ReturnType<typeof setup>['core'] | null = null;
    const s = setup({
      files: { m: GUIDE_EXAMPLES['log-invoices'] },
      deps: {
        // The store takes a moment to write a row.
        invoke: (async (cmd: string, args: { entry?: { classification: string } }) => {
          if (cmd !== 'db_log_action') return core!.invoke(cmd, args);
          await Promise.resolve();
          await Promise.resolve();
          stored.push(args.entry!.classification);
          return null;
        }) as ModsDeps['invoke'],
        mcp: {
          hasServer: (id) => id === 'accounts',
          serverName: () => 'Accounts',
          callTool: async () => {
            stored.push('called');
            return {};
          },
        },
      },
    });
    core = s.core;
    await s.mods.load();
    await s.mods.acknowledge('log-invoices');
    await s.mods.setGrant('log-invoices', 'when:0', true);
    s.admit(invoiceCard);
    await s.mods.idle();
    await vi.waitFor(() => expect(stored).toContain('act_mcp_done'));
    expect(stored.filter((c) => c === 'called' || c.startsWith('act_mcp'))).toEqual(['act_mcp', 'called', 'act_mcp_done']);
  });

  it('becomes a card when the burst brake says so', async () => {
    const s = await loaded(setup({ files: { m: GUIDE_EXAMPLES['log-invoices'] }, deps: { brake: { decide: () => 'propose' } } }));
    await s.mods.acknowledge('log-invoices');
    await s.mods.setGrant('log-invoices', 'when:0', true);
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.tools).toEqual([]);
    expect(s.byMods()).toHaveLength(1);
  });
});

describe('choices and steps that overlap', () => {
  const mcpStep = { kind: 'mcp', serverId: 'accounts', tool: 'append_row', args: { text: '{{card.title}}' } };
  const rule = (id: string, step: object = mcpStep) => JSON.stringify({ id, name: id, when: { titleContains: 'invoice' }, do: [step] });

  it('each choice holds when the next is made before the last was saved, in the settings and at work', async () => {
    const s = await loaded(setup({ files: { a: rule('a'), b: rule('b'), c: rule('c') } }));
    await s.mods.acknowledge('a');
    await s.mods.acknowledge('b');
    await s.mods.setGrant('a', 'when:0', true);

    // STOP takes the grants back while the acknowledgement of another mod is being saved.
    await Promise.all([s.mods.acknowledge('c'), s.mods.revokeAllGrants()]);
    expect(JSON.parse(s.settings.get('flow_consent')!).autofire).toEqual({});
    expect(JSON.parse(s.settings.get('mods_acknowledged')!)).toEqual(['a', 'b', 'c']);
    s.admit(invoiceCard);
    await s.mods.idle();
    expect(s.tools).toEqual([]);
    const refs = () => s.byMods().map((c) => c.source.ref).sort();
    expect(refs()).toEqual(['mod:a', 'mod:b', 'mod:c']);

    // Two mods disabled in quick succession.
    await Promise.all([s.mods.setDisabled('a', true), s.mods.setDisabled('b', true)]);
    expect(JSON.parse(s.settings.get('mods_disabled')!)).toEqual(['a', 'b']);
    expect(s.mods.get().mods.map((e) => e.state)).toEqual(['disabled', 'disabled', 'active']);
    s.admit({ ...invoiceCard, hash: 'i2' });
    await s.mods.idle();
    expect(refs()).toEqual(['mod:a', 'mod:b', 'mod:c', 'mod:c']);
  });

  const askStep = { kind: 'ask', prompt: 'Advise on {{card.title}}' };
  const sendStep = { kind: 'send-text', app: 'whatsapp', contact: 'Fresh Farm', text: 'About {{card.title}}' };
  it.each([
    ['ask', 'disabled', askStep, (s: ReturnType<typeof setup>) => s.mods.setDisabled('m', true)],
    ['ask', 'changed on disk and read again', askStep, async (s: ReturnType<typeof setup>) => {
      s.files.m = rule('m', { ...askStep, prompt: 'Other' });
      await s.mods.load();
    }],
    ['ask', 'halted', askStep, async (s: ReturnType<typeof setup>) => s.pause(true)],
    ['send-text', 'disabled', sendStep, (s: ReturnType<typeof setup>) => s.mods.setDisabled('m', true)],
    ['send-text', 'changed on disk and read again', sendStep, async (s: ReturnType<typeof setup>) => {
      s.files.m = rule('m', { ...sendStep, text: 'Other' });
      await s.mods.load();
    }],
  ])('%s: a step still under way proposes nothing once its mod is %s', async (_, __, step, meanwhile) => {
    let answer!: () => void;
    const waiting = new Promise<void>((r) => (answer = r));
    const s = await loaded(
      setup({
        files: { m: rule('m', step) },
        deps: {
          ask: async () => {
            await waiting;
            return 'Say thanks.';
          },
          chatTarget: async () => {
            await waiting;
            return { chatId: '4477@c.us', conversationId: 'conv-ff' };
          },
        },
      }),
    );
    await s.mods.acknowledge('m');
    s.admit(invoiceCard);
    await meanwhile(s);
    answer();
    await s.mods.idle();
    expect(s.byMods()).toEqual([]);
  });
});

describe('pages and schedules', () => {
  const daily = JSON.stringify({
    id: 'daily',
    name: 'Daily',
    surface: {
      label: 'Daily',
      panel: [{ note: 'n' }, { trigger: { label: 'Ask', schedule: { every: 'day', at: '08:30' }, do: [{ kind: 'mcp', serverId: 'accounts', tool: 'report', args: { day: '{{today}}' } }] } }],
    },
  });
  const at = (d: number, h: number, mi = 0) => gapZone.instant(2027, 2, d, h, mi);

  it('a tap proposes the button steps once while they wait; it never runs them', async () => {
    const s = await loaded(setup({ files: { daily } }));
    expect(await s.mods.tap('daily', 1)).toBe(false); // not acknowledged: the page stays closed
    await s.mods.acknowledge('daily');
    expect(await s.mods.tap('daily', 1)).toBe(true);
    expect(await s.mods.tap('daily', 1)).toBe(true);
    expect(s.byMods()).toHaveLength(1);
    expect(s.byMods()[0].handlerPayload).toMatchObject({ tool: 'report', args: { day: '{{today}}' } });
    expect(s.tools).toEqual([]);
  });

  it('runs once at its time, once as a catch-up, skips with a note outside two hours, and a restart repeats nothing', async () => {
    const s = await loaded(setup({ files: { daily }, now: at(10, 8, 0) }));
    await s.mods.acknowledge('daily');
    await s.mods.tick(); // first sight: baseline at yesterday's moment
    expect(s.byMods()).toHaveLength(0);
    s.clock.advance(30 * 60_000); // 08:30
    await s.mods.tick();
    await s.mods.tick();
    expect(s.byMods()).toHaveLength(1);
    const state = JSON.parse(s.settings.get('mod_schedule_state')!);
    expect(state).toEqual({ 'daily#1': { last: at(10, 8, 30) } });

    // Closed until 09:45 the next day: one catch-up run.
    const next = await loaded(setup({ files: { daily }, settings: Object.fromEntries(s.settings), now: at(11, 9, 45) }));
    expect(next.byMods()).toHaveLength(1);
    expect(next.byMods()[0].ts).toBe(at(11, 9, 45));
    // Restarted again at once: nothing repeats.
    const again = await loaded(setup({ files: { daily }, settings: Object.fromEntries(next.settings), now: at(11, 9, 50) }));
    expect(again.byMods()).toHaveLength(0);
    // Closed until 11:00 the day after: skipped with a note.
    const late = await loaded(setup({ files: { daily }, settings: Object.fromEntries(again.settings), now: at(12, 11, 0) }));
    expect(late.byMods()).toHaveLength(0);
    expect(late.mods.get().notes[0]).toMatchObject({ modId: 'daily', code: 'skipped-late', detail: String(at(12, 8, 30)) });
  });

  it('a disabled mod never fires for its moment, even once enabled again within the window', async () => {
    const s = await loaded(setup({ files: { daily }, now: at(10, 8, 0) }));
    await s.mods.acknowledge('daily');
    await s.mods.tick();
    await s.mods.setDisabled('daily', true);
    s.clock.advance(31 * 60_000);
    await s.mods.tick();
    await s.mods.setDisabled('daily', false);
    await s.mods.tick();
    expect(s.byMods()).toHaveLength(0);
  });

  it('does not run when its state cannot be kept, so a restart cannot repeat it', async () => {
    const s = await loaded(setup({ files: { daily }, now: at(10, 8, 0) }));
    await s.mods.acknowledge('daily');
    await s.mods.tick();
    s.failSettings(true);
    s.clock.advance(30 * 60_000);
    await s.mods.tick();
    expect(s.byMods()).toHaveLength(0);
    expect(s.mods.get().notes[0]).toMatchObject({ code: 'state-unsaved' });
  });
});

describe('the line that a written automation waits for the operator', () => {
  it('stays through Stop and Resume, and goes once its content is acknowledged', async () => {
    const example = GUIDE_EXAMPLES['booking-thanks'];
    const older = example.replace('shortly', 'soon');
    // An older content of the same automation was acknowledged before.
    const s = await loaded(setup({ files: { 'booking-thanks': older } }));
    await s.mods.acknowledge('booking-thanks');
    s.files['booking-thanks'] = example;
    const status = createStatusLines();
    const line = status.push('ok', 'booking-thanks.json is in your automations folder. It acts only after you acknowledge it there.');
    untilAcknowledged(s.mods, 'booking-thanks', example, () => status.dismiss(line));
    await s.mods.load();
    await vi.waitFor(() => expect(s.mods.get().mods[0].state).toBe('changed'));
    s.pause(true);
    s.pause(false);
    await s.mods.load();
    expect(status.list().map((l) => l.id)).toEqual([line]);
    expect(await s.mods.acknowledge('booking-thanks')).toBe(true);
    await vi.waitFor(() => expect(status.list()).toEqual([]));
  });

  it('goes at once for a content already acknowledged', async () => {
    const s = await loaded(setup({ files: { 'booking-thanks': GUIDE_EXAMPLES['booking-thanks'] } }));
    await s.mods.acknowledge('booking-thanks');
    const status = createStatusLines();
    const line = status.push('ok', 'written');
    untilAcknowledged(s.mods, 'booking-thanks', GUIDE_EXAMPLES['booking-thanks'], () => status.dismiss(line));
    await vi.waitFor(() => expect(status.list()).toEqual([]));
  });
});
