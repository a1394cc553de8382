// What History, Today and a card say an approved action became, over the rows
// the program really writes: the executor here runs for real, and the mail
// send's and the web chat send's own answers and rows come from the core's
// tests of them against real mail servers and the stand-in chat page in a
// real browser (fixtures/*-core.json).

import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../bridge';
import { describeAction } from './describe';
import { cardOutcome, type OutcomeRow } from '../console/cardOutcome';
import { createExecutor, type Action, type McpPath } from '../../sends/executor';
import { foldActions, readActionRow, type ActionRow } from '../../sends/actionOutcome';

interface CoreOutcome {
  answer?: unknown;
  error?: string;
  rows: { watcher_id: string; classification: string; action_text: string; card_id: string }[];
}
const fixture = (name: string): Record<string, CoreOutcome> => JSON.parse(readFileSync(new URL(`./fixtures/${name}`, import.meta.url), 'utf8'));
const MAIL = fixture('mail-send-core.json');
const WEB = fixture('web-send-core.json');

const RUN_START = 1_000_000;
type Row = ActionRow & OutcomeRow & { id: number; watcher_id: string | null };

/**
 * A core for the executor: tokens always granted, the action log kept as
 * rows, and each native command answered by `answer` (which may also write
 * the core's own rows, as the real command does before it answers).
 */
function harness(opts: { now?: number; answer?: (cmd: string, args: any, write: (r: CoreOutcome['rows'][number]) => void) => unknown; paused?: boolean; mcp?: McpPath } = {}) {
  const log: Row[] = [];
  let now = opts.now ?? RUN_START + 10;
  const write = (r: { watcher_id: string | null; classification: string; action_text: string | null; card_id: string | null }) =>
    log.push({ ...r, id: log.length + 1, ts: now++ });
  const invoke = (async (cmd: string, args: any = {}) => {
    if (cmd === 'db_log_action') return void write(args.entry);
    if (cmd === 'act_approve') return 'token';
    return opts.answer ? opts.answer(cmd, args, (r) => write({ ...r, card_id: r.card_id || args.cardId })) : null;
  }) as Invoke;
  const executor = createExecutor({ invoke, isPaused: () => opts.paused ?? false, clock: { now: () => now }, mcp: opts.mcp });
  return { log, executor };
}

/** A native send ending as the core's test saw it end. */
const endsAs = (command: string, outcomes: Record<string, CoreOutcome>) => (outcome: string) => (cmd: string, _args: unknown, write: (r: CoreOutcome['rows'][number]) => void) => {
  if (cmd !== command) return null;
  const o = outcomes[outcome];
  o.rows.forEach((r) => write({ ...r, card_id: '' }));
  if (o.error !== undefined) throw o.error;
  return o.answer;
};
const mailAs = endsAs('mail_send', MAIL);
const webAs = endsAs('web_compose_send', WEB);

const mail = (cardId = 'c1'): Action => ({ kind: 'mail-send', cardId, to: 'mei@example.test', subject: 'Re: Friday', text: 'See you at ten.', sendId: `h-${cardId}` });
const webSend = (cardId: string): Action => ({ kind: 'web-send', cardId, app: 'whatsapp', contact: 'Mei', text: 'See you at ten.', sendId: `h-${cardId}`, chatId: '1@c.us' });
const never = () => new Promise<never>(() => {});

const mcpPath = (ran: boolean): McpPath => ({ hasServer: () => true, request: async () => ({ id: 'mcp-card-1', result: null, ran }) });

describe('what became of an approved action, over the rows as written', () => {
  it('the fixtures hold the ways the core ends a send', () => {
    expect(Object.keys(MAIL)).toEqual(['filed', 'not-filed', 'indeterminate', 'refused', 'unreachable']);
    expect(Object.keys(WEB)).toEqual(['verified', 'partial', 'not-sent']);
  });

  it.each<{
    name: string;
    handler: string | null;
    run: () => Promise<{ log: Row[]; runStart?: number }>;
    cardId?: string | null;
    state: string;
    history: string;
    card?: RegExp;
  }>([
    {
      name: 'an email the server took and filed',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ answer: mailAs('filed') });
        await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'done',
      history: 'Sent “Reply to Mei” by email',
      card: /^Sent\. The email went out\.$/,
    },
    {
      name: 'an email the server took without a copy in Sent',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ answer: mailAs('not-filed') });
        await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'partial',
      history: 'Sent an approved email, but no copy could be filed in Sent',
      card: /went out, but no copy could be filed/,
    },
    {
      name: 'an email whose transfer broke off',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ answer: mailAs('indeterminate') });
        await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'unsure',
      history: '“Reply to Mei” may have gone out: ask the recipient whether the email arrived before sending it again',
      card: /^It may have gone out: ask the recipient/,
    },
    {
      name: 'an email the server refused',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ answer: mailAs('refused') });
        await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'failed',
      history: 'Could not carry out “Reply to Mei”',
      card: /^Not sent: it failed/,
    },
    {
      name: 'an email whose server could not be reached',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ answer: mailAs('unreachable') });
        await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'failed',
      history: 'Could not carry out “Reply to Mei”',
      card: /^Not sent: it failed/,
    },
    {
      name: 'a chat reply seen arriving in the chat',
      handler: 'web-send',
      run: async () => {
        const h = harness({ answer: webAs('verified') });
        await h.executor.executeAction(webSend('c1'), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'done',
      history: 'Sent “Reply to Mei” in the chat',
      card: /^Sent\. The reply went out in the chat\.$/,
    },
    {
      name: 'a chat reply sent but not seen arriving',
      handler: 'web-send',
      run: async () => {
        const h = harness({ answer: webAs('partial') });
        await h.executor.executeAction(webSend('c1'), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'partial',
      history: 'Sent an approved reply, but could not confirm that it arrived',
      card: /^Sent, but Korvane could not see it arrive/,
    },
    {
      name: 'a chat reply whose Enter did not take',
      handler: 'web-send',
      run: async () => {
        const h = harness({ answer: webAs('not-sent') });
        await h.executor.executeAction(webSend('c1'), { actorRef: 'card:conv-1' });
        return h;
      },
      state: 'failed',
      history: 'Could not carry out “Reply to Mei”',
      card: /^Not sent: it failed/,
    },
    {
      name: 'a chat reply held back by the rate limit',
      handler: 'web-send',
      run: async () => {
        // Six sends in the minute (each refused by the core), then this one.
        const h = harness({
          answer: (cmd) => {
            if (cmd === 'web_compose_send') throw 'web: send refused: the hold window has not elapsed and the row is not operator-flushed. Nothing was sent';
            return null;
          },
        });
        for (let i = 0; i < 6; i++) await h.executor.executeAction(webSend(`w${i}`), { actorRef: 'card:conv-1' });
        const r = await h.executor.executeAction(webSend('c1'), { actorRef: 'card:conv-1' });
        expect(r).toEqual({ status: 'blocked', reason: 'rate' });
        return h;
      },
      state: 'held-back',
      history: 'Held back “Reply to Mei”: nothing was done',
      card: /^Held back: nothing was sent\. Too many/,
    },
    {
      name: 'a chat reply still being sent',
      handler: 'web-send',
      run: async () => {
        const h = harness({ answer: never });
        void h.executor.executeAction(webSend('c1'), { actorRef: 'card:conv-1' });
        await new Promise((r) => setTimeout(r, 0));
        return h;
      },
      state: 'under-way',
      history: 'Sending “Reply to Mei”…',
      card: /^Sending now/,
    },
    {
      name: 'an email cut off by a crash mid-send, read at the next start',
      handler: 'mail-send',
      run: async () => {
        const h = harness({ now: RUN_START - 60_000, answer: never });
        void h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
        await new Promise((r) => setTimeout(r, 0));
        return h;
      },
      state: 'unsure',
      history: '“Reply to Mei” may have gone out: ask the recipient whether the email arrived before sending it again',
      card: /^It may have gone out: ask the recipient/,
    },
    {
      name: 'a practice card cut off by a crash',
      handler: 'act-noop',
      run: async () => {
        const h = harness({ now: RUN_START - 60_000, answer: never });
        void h.executor.executeAction({ kind: 'noop', cardId: 'c1' }, { actorRef: 'practice:demo' });
        await new Promise((r) => setTimeout(r, 0));
        return h;
      },
      state: 'unsure',
      history: '“Reply to Mei” was interrupted: it may or may not have been carried out',
      card: /^It was interrupted/,
    },
    {
      name: 'a connected-service request only proposed as a card',
      handler: null,
      cardId: null,
      run: async () => {
        const h = harness({ mcp: mcpPath(false) });
        await h.executor.executeAction({ kind: 'mcp', serverId: 's1', tool: 'book', args: {} }, { actorRef: 'mcp:s1' });
        return h;
      },
      state: 'proposed',
      history: 'A request to a connected service waits as a card for your approval: nothing ran yet',
    },
    {
      name: 'a connected-service request that ran',
      handler: null,
      cardId: null,
      run: async () => {
        const h = harness({ mcp: mcpPath(true) });
        await h.executor.executeAction({ kind: 'mcp', serverId: 's1', tool: 'book', args: {} }, { actorRef: 'mcp:s1' });
        return h;
      },
      state: 'done',
      history: 'Called a connected service you approved',
    },
  ])('$name', async ({ handler, run, cardId = 'c1', state, history, card }) => {
    const { log } = await run();
    // The History reads the feed, whose rows carry no action text; a card reads the log with it.
    const feed = log.map(({ action_text: _, ...r }) => r);
    const lines = foldActions(feed, RUN_START).filter((f) => f.action && f.row.card_id === cardId);
    // One line for the action, whatever rows it wrote.
    expect(lines).toHaveLength(1);
    const line = lines[0].action!;
    expect(line.state).toBe(state);
    expect(describeAction(line, line.row.watcher_id ?? null, cardId ? 'Reply to Mei' : null, handler).what).toBe(history);
    if (card) {
      // As the card shows it: the sentence, then why.
      const out = cardOutcome({ id: 'c1', handler: handler ?? undefined }, log, null, RUN_START);
      expect(`${out.text}${out.reason ? ` ${out.reason}` : ''}`).toMatch(card);
    }
  });

  it('a send never reads as sent before the core says it went', async () => {
    const h = harness({ answer: mailAs('filed') });
    await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
    const start = h.log.filter((r) => readActionRow(r)?.role === 'start');
    expect(start.map((r) => r.classification)).toEqual(['act_mail-send']);
    const alone = foldActions(start, RUN_START)[0].action!;
    expect(alone.state).toBe('under-way');
  });

  it('a retry after a failure reads as what the retry became', async () => {
    let attempt = 0;
    const h = harness({ answer: (cmd, args, write) => (++attempt === 1 ? mailAs('unreachable')(cmd, args, write) : mailAs('filed')(cmd, args, write)) });
    await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
    expect(cardOutcome({ id: 'c1', handler: 'mail-send' }, h.log, null, RUN_START).state).toBe('failed');
    await h.executor.executeAction(mail(), { actorRef: 'card:conv-1' });
    expect(cardOutcome({ id: 'c1', handler: 'mail-send' }, h.log, null, RUN_START).state).toBe('done');
    expect(foldActions(h.log, RUN_START).map((f) => f.action?.state)).toEqual(['failed', 'done']);
  });
});
