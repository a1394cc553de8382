import { describe, expect, it, vi } from 'vitest';
import { createCardQueue } from '../queue/queue';
import { laneInput, registerCardActions } from './cardActions';
import type { Card } from '../queue/record';
import { createExecutor, operatorText, OPERATOR_TEXTS, type Action } from './executor';
import { createHoldQueue, isExecMarked, type PendingSendRow } from './holdQueue';
import { holdMsOf, parseHoldSetting, stepHold } from './holdWindows';
import { checkSendPolicy, parseSendPolicy } from './sendPolicy';
import { fakeCore as coreStandIn, pinClock, type Handler } from '../testing/fakeCore';

const NOW = 1_700_000_000_000;
const HOUR = 3_600_000;

pinClock(NOW);

/** No held sends stored; every approval gets a fresh token and every fire succeeds, unless a test says otherwise. */
const fakeCore = (answers: Record<string, Handler> = {}) =>
  coreStandIn({
    db_list_pending_sends: () => [],
    act_approve: (_args, calls) => `token-${calls.filter((c) => c.cmd === 'act_approve').length}`,
    act_fire: () => ({ ok: true, lane: 'noop' }),
    ...answers,
  });

function makeHolds(answers: Record<string, Handler> = {}, opts: { paused?: () => boolean } = {}) {
  const core = fakeCore(answers);
  const report = vi.fn();
  const notices: { title: string; detail?: string; ttlMs?: number }[] = [];
  const notFired: string[] = [];
  const holds = createHoldQueue({
    invoke: core.invoke,
    report,
    isPaused: opts.paused ?? (() => false),
    notify: (n) => notices.push(n),
    laneHoldMs: () => 10_000,
    onNotFired: (h, text) => void notFired.push(`${h.scopeRef ?? h.id}: ${text}`),
  });
  const fired: string[] = [];
  for (const lane of ['web-send', 'mail-send', 'uia-fill', 'practice']) {
    holds.registerLane(lane, { fire: async (payload) => void fired.push(`${lane} ${payload}`) });
  }
  holds.registerLane('refused', {
    fire: async () => {
      throw new Error('action-token: token expired');
    },
  });
  return { holds, core, report, notices, fired, notFired };
}

const storedRow = (id: string, ageMs: number, extra: Partial<PendingSendRow> = {}): PendingSendRow => ({
  id,
  label: `Send ${id}`,
  kind: 'web-send',
  payload_json: JSON.stringify({ app: 'wa', contact: 'Mei', text: id }),
  created_ms: NOW - ageMs,
  arm_at: NOW - ageMs + 10_000,
  flushed_at: null,
  ...extra,
});

const marker = (inner: string) => JSON.stringify({ execStartedAt: NOW - 1000, payloadJson: inner });

describe('hold windows', () => {
  it.each([
    { text: null, want: { 'web-send': 10, 'mail-send': 15, 'uia-fill': 10, practice: 10 } },
    { text: '{"web-send":30,"mail-send":60,"uia-fill":120,"practice":10}', want: { 'web-send': 30, 'mail-send': 60, 'uia-fill': 120, practice: 10 } },
    { text: '{"web-send":5,"mail-send":60,"uia-fill":120,"practice":10}', want: 'defaults' },
    { text: '{"web-send":30,"mail-send":60,"uia-fill":120}', want: 'defaults' },
    { text: '{"web-send":30,"mail-send":60,"uia-fill":120,"practice":10,"extra":10}', want: 'defaults' },
    { text: '{"web-send":30.5,"mail-send":60,"uia-fill":120,"practice":10}', want: 'defaults' },
    { text: '{"web-send":301,"mail-send":60,"uia-fill":120,"practice":10}', want: 'defaults' },
    { text: 'not json', want: 'defaults' },
  ])('send_hold_v1 $text', ({ text, want }) => {
    const defaults = { 'web-send': 10, 'mail-send': 15, 'uia-fill': 10, practice: 10 };
    expect(parseHoldSetting(text)).toEqual(want === 'defaults' ? defaults : want);
  });

  it('never holds under ten seconds and steps through the offered windows', () => {
    expect(holdMsOf(15)).toBe(15_000);
    expect(holdMsOf(1)).toBe(10_000);
    expect([stepHold(10, 1), stepHold(15, 1), stepHold(120, 1), stepHold(30, -1), stepHold(10, -1)]).toEqual([15, 30, 120, 15, 10]);
  });
});

describe('hold queue', () => {
  it('saves the row, writes the exec-start marker before firing and deletes the row after', async () => {
    const { holds, core, fired } = makeHolds();
    holds.enqueueAction('h1', 'Send this', { kind: 'web-send', payloadJson: '{"a":1}' }, 10_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(core.of('db_save_pending_send')[0].args.row).toEqual({
      id: 'h1', label: 'Send this', kind: 'web-send', payload_json: '{"a":1}', created_ms: NOW, arm_at: NOW + 10_000, flushed_at: null,
    });
    expect(holds.getPending().map((h) => h.id)).toEqual(['h1']);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(fired).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await holds.idle();
    expect(fired).toEqual(['web-send {"a":1}']);
    const saves = core.of('db_save_pending_send');
    expect(JSON.parse(saves[1].args.row.payload_json)).toEqual({ execStartedAt: NOW + 10_000, payloadJson: '{"a":1}' });
    expect(core.names().slice(-2)).toEqual(['db_save_pending_send', 'db_delete_pending_send']);
    expect(holds.getPending()).toEqual([]);
  });

  it('while paused deletes the row and fires nothing', async () => {
    const { holds, core, fired, notices } = makeHolds({}, { paused: () => true });
    holds.enqueueAction('h1', 'Send this', { kind: 'practice', payloadJson: '{}' }, 10_000);
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(fired).toEqual([]);
    expect(core.of('db_delete_pending_send').map((c) => c.args)).toEqual([{ id: 'h1' }]);
    expect(core.of('db_save_pending_send')).toHaveLength(1); // no marker either
    expect(notices.at(-1)).toMatchObject({ title: 'Paused', detail: 'Actions are paused (STOP). Nothing was sent.' });
  });

  // The card the hold acts for must say its action did not go, not read as done.
  it.each([
    { name: 'the panic stop', paused: true, kind: 'practice', want: 'card-1: Actions are paused (STOP). Nothing was sent.' },
    { name: 'a refused token', paused: false, kind: 'refused', want: 'card-1: action-token: token expired' },
    { name: 'a fired send', paused: false, kind: 'practice', want: null },
  ])('tells the card when its hold did not fire: $name', async ({ paused, kind, want }) => {
    const { holds, notFired } = makeHolds({}, { paused: () => paused });
    holds.enqueueAction('h1', 'Send this', { kind, payloadJson: '{}', scopeRef: 'card-1' }, 10_000);
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(notFired).toEqual(want ? [want] : []);
  });

  it('does not fire when the marker cannot be written, and keeps the row for the next start', async () => {
    let saves = 0;
    const { holds, core, fired, notices } = makeHolds({
      db_save_pending_send: () => {
        if (++saves > 1) throw 'db: disk full';
        return null;
      },
    });
    holds.enqueueAction('h1', 'Send this', { kind: 'web-send', payloadJson: '{}' }, 10_000);
    await vi.advanceTimersByTimeAsync(10_000 + 60);
    await holds.idle();
    expect(fired).toEqual([]);
    expect(core.of('db_save_pending_send')).toHaveLength(3); // the row, the marker and its retry
    expect(core.of('db_delete_pending_send')).toHaveLength(0);
    expect(notices.at(-1)!.title).toBe('Held action did not fire');
  });

  it('still fires a hold whose row could not be saved, after warning that it will not survive a restart', async () => {
    const { holds, core, fired, notices, report } = makeHolds({
      db_save_pending_send: () => {
        throw 'db: locked';
      },
    });
    holds.enqueueAction('h1', 'Practice: X', { kind: 'practice', payloadJson: '{}' }, 10_000);
    await vi.advanceTimersByTimeAsync(60);
    expect(core.of('db_save_pending_send')).toHaveLength(2);
    expect(notices[0].detail).toContain('still fires after its window, but will not survive a restart.');
    expect(report).toHaveBeenCalledWith('send', expect.stringContaining('db: locked'));
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(fired).toEqual(['practice {}']);
  });

  it('Undo removes the hold and its row and runs the lane cancel; nothing fires', async () => {
    const { holds, core, fired } = makeHolds();
    const cancelled = vi.fn();
    holds.enqueue('plain', 'Plain', () => void fired.push('plain'), 10_000, cancelled);
    holds.enqueueAction('h1', 'Send', { kind: 'web-send', payloadJson: '{}' }, 10_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(await holds.cancel('h1')).toBe(true);
    expect(await holds.cancel('plain')).toBe(true);
    expect(await holds.cancel('plain')).toBe(false);
    await vi.advanceTimersByTimeAsync(20_000);
    await holds.idle();
    expect(fired).toEqual([]);
    expect(cancelled).toHaveBeenCalledTimes(1);
    expect(core.of('db_delete_pending_send').map((c) => c.args.id)).toEqual(['h1']);
  });

  it('Send now marks the row flushed and fires at once; when the mark fails the hold stays armed', async () => {
    let failFlush = false;
    const { holds, core, fired, notices } = makeHolds({
      db_save_pending_send: (a: any) => {
        if (failFlush && a.row.flushed_at !== null && !isExecMarked(a.row.payload_json)) throw 'db: locked';
        return null;
      },
    });
    holds.enqueueAction('a', 'A', { kind: 'practice', payloadJson: '"a"' }, 10_000);
    holds.enqueueAction('b', 'B', { kind: 'practice', payloadJson: '"b"' }, 10_000);
    await vi.advanceTimersByTimeAsync(1_000);
    await holds.flush('a');
    await holds.idle();
    expect(fired).toEqual(['practice "a"']);
    expect(core.of('db_save_pending_send').find((c) => c.args.row.id === 'a' && c.args.row.flushed_at === NOW + 1_000)).toBeTruthy();

    failFlush = true;
    await holds.flush('b');
    expect(notices.at(-1)!.title).toBe('Send now failed');
    expect(holds.getPending().map((h) => h.id)).toEqual(['b']);
    await vi.advanceTimersByTimeAsync(9_000);
    await holds.idle();
    expect(fired).toEqual(['practice "a"', 'practice "b"']);
  });

  it('STOP cancels every hold with one line and nothing fires', async () => {
    const { holds, fired, notices, core } = makeHolds();
    holds.enqueueAction('a', 'A', { kind: 'practice', payloadJson: '{}' }, 10_000);
    holds.enqueueAction('b', 'B', { kind: 'web-send', payloadJson: '{}' }, 10_000);
    await vi.advanceTimersByTimeAsync(0);
    expect(holds.cancelAll()).toBe(2);
    await vi.advanceTimersByTimeAsync(20_000);
    await holds.idle();
    expect(fired).toEqual([]);
    expect(notices.map((n) => n.title)).toEqual(['STOP cancelled 2 pending holds · nothing fired']);
    expect(core.of('db_delete_pending_send').map((c) => c.args.id).sort()).toEqual(['a', 'b']);
  });

  it('a second registration of a lane fails', () => {
    const { holds } = makeHolds();
    expect(() => holds.registerLane('practice', { fire: async () => {} })).toThrow("send lane 'practice' already registered");
  });
});

describe('boot replay', () => {
  it.each([
    { name: 'an unmarked row under 6 h is armed again with a full window', row: storedRow('young', 2 * HOUR), rearmed: true, deleted: false, notice: 'Restored 1 pending send' },
    { name: 'an unmarked row over 6 h is dropped as never sent', row: storedRow('old', 7 * HOUR), rearmed: false, deleted: true, notice: 'An approved send never went out' },
    { name: 'a marked row under 6 h is deleted, not re-sent', row: storedRow('mid', HOUR, { payload_json: marker('{"text":"x"}') }), rearmed: false, deleted: true, notice: 'A held send was NOT restored' },
    { name: 'a marked row over 6 h is deleted, not re-sent', row: storedRow('midold', 8 * HOUR, { payload_json: marker('{}') }), rearmed: false, deleted: true, notice: 'A held send was NOT restored' },
    { name: 'a row of an unknown lane is removed', row: storedRow('odd', HOUR, { kind: 'fax' }), rearmed: false, deleted: true, notice: 'A held send could not be restored' },
    { name: 'a row whose payload is not JSON is removed', row: storedRow('bad', HOUR, { payload_json: '{oops' }), rearmed: false, deleted: true, notice: 'A held send could not be restored' },
    { name: 'a practice row comes back as a practice hold', row: storedRow('p', HOUR, { kind: 'practice' }), rearmed: true, deleted: false, notice: 'Restored 1 practice hold' },
  ])('$name', async ({ row, rearmed, deleted, notice }) => {
    const { holds, core, fired, notices } = makeHolds({ db_list_pending_sends: () => [row] });
    await holds.hydrateOnBoot();
    await holds.idle();
    expect(holds.getPending().map((h) => h.id)).toEqual(rearmed ? [row.id] : []);
    expect(core.of('db_delete_pending_send').map((c) => c.args.id)).toEqual(deleted ? [row.id] : []);
    expect(core.of('db_prune_pending_sends')[0].args).toEqual({ keepMax: 500, staleBeforeMs: NOW - 6 * HOUR });
    expect(notices.map((n) => n.title)).toEqual([notice]);
    if (rearmed) {
      expect(core.of('db_save_pending_send')[0].args.row).toMatchObject({ id: row.id, payload_json: row.payload_json, arm_at: NOW + 10_000, flushed_at: null });
      await vi.advanceTimersByTimeAsync(10_000);
      await holds.idle();
      expect(fired).toHaveLength(1);
    } else {
      await vi.advanceTimersByTimeAsync(60_000);
      await holds.idle();
      expect(fired).toEqual([]);
    }
  });

  it('replays once, and a failed list ends it quietly', async () => {
    const { holds, core } = makeHolds({
      db_list_pending_sends: () => {
        throw 'db: db not initialized';
      },
    });
    await holds.hydrateOnBoot();
    await holds.hydrateOnBoot();
    expect(core.names()).toEqual(['db_list_pending_sends']);
  });
});

describe('executor', () => {
  const web = (i: number): Action => ({ kind: 'web-send', cardId: `c${i}`, app: 'wa', contact: 'Mei', text: 'hi', sendId: `hold-c${i}`, chatId: '65@c.us' });

  function makeExec(answers: Record<string, Handler> = {}, paused = false) {
    const core = fakeCore({ web_compose_send: () => ({ sent: true, verified: true, detail: 'ok' }), ...answers });
    const exec = createExecutor({ invoke: core.invoke, isPaused: () => paused });
    return { exec, core };
  }

  it('asks a fresh token for each fire and passes it with window 0', async () => {
    const { exec, core } = makeExec();
    const a = await exec.executeAction({ kind: 'noop', cardId: 'c1' }, { actorRef: 'card:demo' });
    const b = await exec.executeAction({ kind: 'noop', cardId: 'c1' }, { actorRef: 'card:demo' });
    expect(a).toEqual({ status: 'fired', lane: 'noop', answer: { ok: true, lane: 'noop' } });
    expect(b.status).toBe('fired');
    expect(core.of('act_approve').map((c) => c.args)).toEqual([
      { cardId: 'c1', windowId: 0, intent: 'fire' },
      { cardId: 'c1', windowId: 0, intent: 'fire' },
    ]);
    expect(core.of('act_fire').map((c) => c.args)).toEqual([
      { cardId: 'c1', token: 'token-1', windowId: 0 },
      { cardId: 'c1', token: 'token-2', windowId: 0 },
    ]);
    expect(core.of('db_log_action')[0].args.entry).toEqual({
      watcher_id: 'card:demo', classification: 'act_noop', action_text: 'noop card c1', took_ms: null, card_id: 'c1', ts: NOW,
    });
  });

  it('blocks the seventh web send within 60 s for rate; the window opens again 60 s after its first send', async () => {
    const { exec, core } = makeExec();
    for (let i = 1; i <= 6; i++) {
      expect((await exec.executeAction(web(i), { actorRef: 'card:v1' })).status).toBe('fired');
      vi.advanceTimersByTime(5_000);
    }
    const seventh = await exec.executeAction(web(7), { actorRef: 'card:v1' });
    expect(seventh).toEqual({ status: 'blocked', reason: 'rate' });
    expect(operatorText(seventh)).toBe(OPERATOR_TEXTS.rate);
    expect(core.of('web_compose_send')).toHaveLength(6);
    expect(core.of('db_log_action').at(-1)!.args.entry.classification).toBe('act_web-send_blocked');
    // Other lanes keep their own limiters.
    expect((await exec.executeAction({ kind: 'noop', cardId: 'n' }, { actorRef: 'x' })).status).toBe('fired');
    vi.setSystemTime(NOW + 60_000);
    expect((await exec.executeAction(web(8), { actorRef: 'card:v1' })).status).toBe('fired');
  });

  it('shares one limiter between filling and clearing a form', async () => {
    const { exec } = makeExec();
    const fill: Action = { kind: 'uia-fill', cardId: 'f', appName: 'Till', title: 'Order', fields: [{ label: 'A', value: '1' }] };
    const clear: Action = { kind: 'uia-fill-clear', cardId: 'f', appName: 'Till', title: 'Order', labels: ['A'] };
    for (let i = 0; i < 3; i++) {
      await exec.executeAction(fill, { actorRef: 'x' });
      await exec.executeAction(clear, { actorRef: 'x' });
    }
    expect(await exec.executeAction(fill, { actorRef: 'x' })).toEqual({ status: 'blocked', reason: 'rate' });
  });

  it('while paused blocks without a token, a command or a log row', async () => {
    const { exec, core } = makeExec({}, true);
    const r = await exec.executeAction(web(1), { actorRef: 'x' });
    expect(r).toEqual({ status: 'blocked', reason: 'paused' });
    expect(operatorText(r)).toBe(OPERATOR_TEXTS.paused);
    expect(core.calls).toEqual([]);
  });

  // A crash between the token and the command must still leave the action's trace.
  it.each([
    { name: 'a fired send', answers: {}, want: ['db_log_action', 'act_approve', 'web_compose_send'], after: [] as string[] },
    {
      name: 'a refused token',
      answers: { act_approve: () => { throw 'action-token: token expired'; } },
      want: ['db_log_action', 'act_approve', 'db_log_action'],
      after: ['act_web-send_failed'],
    },
  ])('writes the act_ row before the token and the command: $name', async ({ answers, want, after }) => {
    const { exec, core } = makeExec(answers as unknown as Record<string, Handler>);
    await exec.executeAction(web(1), { actorRef: 'card:v1' });
    expect(core.names()).toEqual(want);
    const rows = core.of('db_log_action').map((c) => c.args.entry.classification);
    expect(rows).toEqual(['act_web-send', ...after]);
    expect(core.of('db_log_action')[0].args.entry.action_text).toBe('web-send transmit approved draft into wa (2 chars, post-hold)');
  });

  it('writes the act_ row before a rate block, and the block after it', async () => {
    const { exec, core } = makeExec();
    for (let i = 1; i <= 6; i++) await exec.executeAction(web(i), { actorRef: 'x' });
    core.calls.length = 0;
    expect(await exec.executeAction(web(7), { actorRef: 'x' })).toEqual({ status: 'blocked', reason: 'rate' });
    expect(core.calls.map((c) => c.args.entry.classification)).toEqual(['act_web-send', 'act_web-send_blocked']);
  });

  it.each([
    {
      name: 'a send that did not transmit',
      answers: { web_compose_send: () => ({ sent: false, verified: false, detail: 'composer did not empty' }) },
      action: web(1),
      error: 'send did not transmit · composer did not empty',
    },
    {
      name: 'a mail that did not go out',
      answers: { mail_send: () => ({ sent: false, verified: false, detail: 'not sent: the mail server refused the message' }) },
      action: { kind: 'mail-send', cardId: 'm', to: 'a@b.test', subject: 'Re', text: 'Hi', sendId: 's' } as Action,
      error: 'mail did not go out · not sent: the mail server refused the message',
    },
    {
      name: 'a draft that is not verifiably typed',
      answers: { web_compose_type: () => false },
      action: { kind: 'web-compose', cardId: 'c', app: 'wa', contact: 'Mei', text: 'hi', chatId: '65@c.us' } as Action,
      error: expect.stringMatching(/^compose post-verify failed/),
    },
    {
      name: 'a refused token',
      answers: {
        act_approve: () => {
          throw "act: stale-card approve REFUSED: card 'c1' is 'rejected', not approved";
        },
      },
      action: web(1),
      error: "act: stale-card approve REFUSED: card 'c1' is 'rejected', not approved",
    },
  ])('fails $name and its row says it was not done', async ({ answers, action, error }) => {
    const { exec, core } = makeExec(answers as unknown as Record<string, Handler>);
    const r = await exec.executeAction(action, { actorRef: 'card:v1' });
    expect(r).toEqual({ status: 'failed', error });
    // The action's own row stands first; the failure adds its row after it.
    const [first, entry] = core.of('db_log_action').map((c) => c.args.entry);
    expect(first.classification).toBe(`act_${action.kind}`);
    expect(entry.classification).toBe(`act_${action.kind}_failed`);
    expect(entry.action_text).toContain('NOT done');
  });

  // The send's Enter reached the app, but what came of it is unknown: the
  // row and the result say the message may have left, never "not done".
  it.each([
    { name: 'an Enter the browser never acknowledged', error: 'web: send may have left: the Enter key reached the browser but was never acknowledged' },
    { name: 'half the key pair', error: 'web: send dispatch failed mid-sequence: the submit key pair dispatched partially' },
    { name: 'a composer unreadable after the key', error: 'web: send dispatched but the post-verify could not read the composer' },
  ])('a web send after $name may have left', async ({ error }) => {
    const { exec, core } = makeExec({
      web_compose_send: () => {
        throw error;
      },
    });
    const r = await exec.executeAction(web(1), { actorRef: 'card:v1' });
    expect(r).toEqual({ status: 'failed', error, mayHaveLeft: true });
    const entry = core.of('db_log_action')[1].args.entry;
    expect(entry.classification).toBe('act_web-send_indeterminate');
    expect(entry.action_text).toContain('may have left, look at the chat before sending again');
    expect(entry.action_text).not.toContain('NOT done');
  });

  it('passes each kind its own arguments and answers its lane', async () => {
    const { exec, core } = makeExec({ mail_send: () => ({ sent: true, verified: true, detail: 'sent' }) });
    const r = await exec.executeAction(
      { kind: 'mail-send', cardId: 'm', to: 'a@b.test', subject: 'Re: hi', text: 'Body', inReplyTo: '<x@y>', sendId: 'hold-m' },
      { actorRef: 'card:mail' },
    );
    expect(r.status === 'fired' && r.lane).toBe('mail-send');
    expect(core.of('act_approve')[0].args.intent).toBe('send');
    expect(core.of('mail_send')[0].args).toEqual({ to: 'a@b.test', subject: 'Re: hi', body: 'Body', inReplyTo: '<x@y>', references: '', sendId: 'hold-m', cardId: 'm', token: 'token-1', windowId: 0 });
    expect(core.of('db_log_action')[0].args.entry.action_text).toBe('mail-send submit approved reply over mail (subject 6 chars, body 4 chars, post-hold)');
    // Web chat actions carry the app's own id of their chat.
    await exec.executeAction(web(2), { actorRef: 'card:v1' });
    expect(core.of('web_compose_send')[0].args).toEqual({ app: 'wa', contact: 'Mei', text: 'hi', sendId: 'hold-c2', chatId: '65@c.us', cardId: 'c2', token: 'token-2', windowId: 0 });
  });

  it('blocks a request to a server the interface does not have', async () => {
    const { exec } = makeExec();
    const r = await exec.executeAction({ kind: 'mcp', serverId: 'nope', tool: 't', args: {} }, { actorRef: 'mcp:x' });
    expect(r).toEqual({ status: 'blocked', reason: 'unknown-server' });
    expect(operatorText(r)).toBe(OPERATOR_TEXTS.unknownServer);
  });
});

describe('send policy copy', () => {
  it.each([
    { policy: null, contact: 'Ann', want: null },
    { policy: null, contact: ' ✓ ', want: 'policy' },
    { policy: 'not json', contact: 'Ann', want: 'policy' },
    { policy: '{"blocklist":["ann"]}', contact: 'JOANNA ✅', want: 'blocklist' },
    { policy: '{"mode":"allowlist","allowlist":["Bob Smith"]}', contact: '  bob   SMITH ✓ ', want: null },
    { policy: '{"mode":"allowlist","allowlist":["Bob Smith"]}', contact: 'Bob Smith Jr', want: 'policy' },
    { policy: '{"mode":"Allowlist","allowlist":[]}', contact: 'Carol', want: null },
    { policy: '{"mode":"allowlist","allowlist":["carol"],"blocklist":["carol"]}', contact: 'Carol', want: 'blocklist' },
  ])('$policy with $contact → $want', ({ policy, contact, want }) => {
    expect(checkSendPolicy(parseSendPolicy(policy), contact)).toBe(want);
  });
});

describe('approving a held card end to end in the interface', () => {
  it('arms a practice hold, fires the no-op through a fresh token after the window, and deletes the row', async () => {
    const core = fakeCore();
    const report = vi.fn();
    const q = createCardQueue({ invoke: core.invoke, report, warn: vi.fn(), console: { warn: vi.fn() } });
    const holds = createHoldQueue({ invoke: core.invoke, report, isPaused: () => false, notify: vi.fn(), laneHoldMs: () => 10_000 });
    const executor = createExecutor({ invoke: core.invoke, isPaused: () => false });
    registerCardActions({ queue: q, holds, executor, holdMs: () => 10_000, policy: () => null });
    const r = q.claimAdd()({ kind: 'practice', title: 'Practice send', hash: 'demo-invoice-1', source: { kind: 'system', ref: 'demo-invoice-1' }, handler: 'act-noop' });
    const id = (r as { id: string }).id;
    await q.setStatus(id, 'approved');
    await vi.advanceTimersByTimeAsync(0);
    expect(holds.getPending().map((h) => h.id)).toEqual([`hold-${id}`]);
    expect(core.of('act_approve')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(core.names().filter((n) => /^(card_approve|db_save_pending_send|act_approve|act_fire|db_log_action|db_delete_pending_send)$/.test(n))).toEqual([
      'card_approve', 'db_save_pending_send', 'db_save_pending_send', 'db_log_action', 'act_approve', 'act_fire', 'db_delete_pending_send',
    ]);
    expect(core.of('db_log_action')[0].args.entry).toMatchObject({ watcher_id: 'card:demo-invoice-1', classification: 'act_noop' });
    expect(report).not.toHaveBeenCalled();
  });

  it('refuses a held web send that the send policy blocks, sending nothing', async () => {
    const core = fakeCore({ web_compose_send: () => ({ sent: true, verified: true, detail: 'ok' }) });
    const notify = vi.fn();
    const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify, laneHoldMs: () => 10_000 });
    const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
    registerCardActions({
      queue: q,
      holds,
      executor: createExecutor({ invoke: core.invoke, isPaused: () => false }),
      holdMs: () => 10_000,
      policy: () => parseSendPolicy('{"blocklist":["mei"]}'),
    });
    const id = (q.claimAdd()({ kind: 'reply', title: 'Reply', hash: 'h', source: { kind: 'watcher', ref: 'webchat:wa' }, handler: 'web-send', handlerPayload: { app: 'wa', contact: 'Mei', text: 'Hi' } }) as { id: string }).id;
    await q.setStatus(id, 'approved');
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(core.of('act_approve')).toHaveLength(0);
    expect(core.of('web_compose_send')).toHaveLength(0);
    expect(notify).toHaveBeenCalledWith(expect.objectContaining({ title: 'Held action failed to fire', detail: 'Held send refused by your do-not-send list' }));
    expect(core.of('db_delete_pending_send')).toHaveLength(1);
  });

  it('a held web send that may have left is fired once, says so, and its row goes', async () => {
    const core = fakeCore({
      web_compose_send: () => {
        throw 'web: send may have left: the Enter key reached the browser but was never acknowledged';
      },
    });
    const notify = vi.fn();
    const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify, laneHoldMs: () => 10_000 });
    const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
    const sent = vi.fn();
    registerCardActions({
      queue: q,
      holds,
      executor: createExecutor({ invoke: core.invoke, isPaused: () => false }),
      holdMs: () => 10_000,
      policy: () => null,
      effects: { sent },
    });
    const handlerPayload = { app: 'whatsapp', contact: 'Ann', text: 'Hi', chatId: '65@c.us' };
    const id = (q.claimAdd()({ kind: 'reply', title: 'Send', hash: 'maybe', source: { kind: 'conv', ref: 'conv-1' }, handler: 'web-send', handlerPayload }) as { id: string }).id;
    await q.setStatus(id, 'approved');
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    await vi.advanceTimersByTimeAsync(60_000);
    await holds.idle();
    expect(core.of('web_compose_send')).toHaveLength(1);
    expect(core.of('web_compose_send')[0].args.chatId).toBe('65@c.us');
    expect(notify).toHaveBeenCalledWith(expect.objectContaining({ title: 'The send may have gone out', detail: expect.stringMatching(/^The reply may have left/) }));
    expect(sent).not.toHaveBeenCalled();
    expect(core.of('db_delete_pending_send')).toHaveLength(1);
  });

  // The mail server's answer says whether it took the message: only then is
  // the recipient one the business has written to.
  it.each([
    ['accepted and filed', { sent: true, verified: true, detail: 'sent: the mail server accepted the message' }, true],
    ['accepted, no copy in Sent', { sent: true, verified: false, detail: 'sent: the mail server accepted the message, but a copy could not be filed in your Sent folder' }, true],
    ['the transfer broke off', { sent: true, verified: false, detail: 'the connection failed part-way through sending. The message may or may not have left' }, false],
  ])('a held mail send %s counts its recipient as written to only when the server took it', async (name, answer, known) => {
    const core = fakeCore({ mail_send: () => answer });
    const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify: vi.fn(), laneHoldMs: () => 10_000 });
    const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
    const sent = vi.fn();
    registerCardActions({ queue: q, holds, executor: createExecutor({ invoke: core.invoke, isPaused: () => false }), holdMs: () => 10_000, policy: () => null, effects: { sent } });
    const handlerPayload = { account: 'op@shop.test', to: 'ann@example.test', subject: 'Re: Friday', text: 'See you at ten.' };
    const id = (q.claimAdd()({ kind: 'reply', title: 'Send', hash: `mail-${name}`, source: { kind: 'conv', ref: 'conv-1' }, handler: 'mail-send', handlerPayload }) as { id: string }).id;
    await q.setStatus(id, 'approved');
    await vi.advanceTimersByTimeAsync(10_000);
    await holds.idle();
    expect(core.of('mail_send')).toHaveLength(1);
    expect(sent).toHaveBeenCalledWith(expect.objectContaining({ lane: 'mail-send', contact: 'ann@example.test', verified: known }));
  });

  it('Undo of a held web send clears the draft its compose card typed, and sends nothing', async () => {
    const cases = [
      { name: 'typed by a compose card', composeCardId: 'compose-1', clears: [{ cardId: 'compose-1', windowId: 0, intent: 'clear' }] },
      { name: 'no compose card', composeCardId: undefined, clears: [] },
    ];
    for (const c of cases) {
      const core = fakeCore({ web_compose_clear: () => true });
      const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify: vi.fn(), laneHoldMs: () => 10_000 });
      const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
      registerCardActions({ queue: q, holds, executor: createExecutor({ invoke: core.invoke, isPaused: () => false }), holdMs: () => 10_000, policy: () => null });
      const handlerPayload = { app: 'whatsapp', contact: 'Ann', text: 'Hi', chatId: '65@c.us', composeCardId: c.composeCardId };
      const id = (q.claimAdd()({ kind: 'reply', title: 'Send', hash: `s-${c.name}`, source: { kind: 'conv', ref: 'conv-1' }, handler: 'web-send', handlerPayload }) as { id: string }).id;
      await q.setStatus(id, 'approved');
      await vi.advanceTimersByTimeAsync(0);
      expect(await holds.cancel(`hold-${id}`), c.name).toBe(true);
      await holds.idle();
      expect(core.of('act_approve').map((x) => x.args), c.name).toEqual(c.clears);
      expect(core.of('web_compose_clear').map((x) => [x.args.contact, x.args.chatId]), c.name).toEqual(c.clears.map(() => ['Ann', '65@c.us']));
      expect(core.of('web_compose_send'), c.name).toHaveLength(0);
    }
  });

  it('types an approved compose card at once and hands the typed draft on for its own send card', async () => {
    const cases = [
      { name: 'typed', answer: true, typed: 1, notTyped: 0 },
      { name: 'not verifiably typed', answer: false, typed: 0, notTyped: 1 },
    ];
    for (const c of cases) {
      const core = fakeCore({ web_compose_type: () => c.answer });
      const holds = createHoldQueue({ invoke: core.invoke, report: vi.fn(), isPaused: () => false, notify: vi.fn(), laneHoldMs: () => 10_000 });
      const q = createCardQueue({ invoke: core.invoke, report: vi.fn(), warn: vi.fn(), console: { warn: vi.fn() } });
      const typed = vi.fn();
      const notTyped = vi.fn();
      registerCardActions({
        queue: q,
        holds,
        executor: createExecutor({ invoke: core.invoke, isPaused: () => false }),
        holdMs: () => 10_000,
        policy: () => null,
        effects: { typed, notTyped },
      });
      const payload = { app: 'whatsapp', contact: 'Ann', text: 'See you at 5', conversationId: 'conv-1', chatId: '65@c.us' };
      const id = (q.claimAdd()({ kind: 'reply', title: 'Type', hash: `t-${c.name}`, source: { kind: 'conv', ref: 'conv-1' }, handler: 'compose-draft', handlerPayload: payload }) as { id: string }).id;
      await q.setStatus(id, 'approved');
      await vi.advanceTimersByTimeAsync(0);
      expect(core.of('act_approve').map((x) => x.args), c.name).toEqual([{ cardId: id, windowId: 0, intent: 'type' }]);
      expect(core.of('web_compose_type')[0].args, c.name).toMatchObject({ app: 'whatsapp', contact: 'Ann', text: 'See you at 5', chatId: '65@c.us', cardId: id, token: 'token-1' });
      expect(holds.getPending(), c.name).toEqual([]); // typing is not held
      expect(typed, c.name).toHaveBeenCalledTimes(c.typed);
      if (c.typed) expect(typed.mock.calls[0][0]).toMatchObject({ app: 'whatsapp', contact: 'Ann', text: 'See you at 5', conversationId: 'conv-1', chatId: '65@c.us' });
      expect(notTyped, c.name).toHaveBeenCalledTimes(c.notTyped);
    }
  });
});

describe('whom the action log names for a card', () => {
  const card = (source: { kind: string; ref: string }, handlerPayload: unknown = {}) =>
    ({ id: 'c1', kind: 'reply', title: 'T', source, status: 'approved', ts: 1, hash: 'h', handlerPayload }) as Card;
  it.each([
    ['a mod proposed it: the mod, whatever conversation it reaches', card({ kind: 'mod', ref: 'mod:thank' }, { conversationId: 'conv-1' }), 'mod:thank'],
    ['a chat reply: its conversation', card({ kind: 'conv', ref: 'conv-9' }, { conversationId: 'conv-1' }), 'card:conv-1'],
    ['no conversation: the source', card({ kind: 'form', ref: 'ft-1' }), 'card:ft-1'],
  ])('%s', (_, c, want) => {
    expect(laneInput('web-send', c).actor).toBe(want);
    expect(laneInput('uia-fill', c).actor).toBe(want);
  });
});
