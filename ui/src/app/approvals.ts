// The card queue, the hold queue and the executor, made once and joined: a
// held card's approval arms a hold, a hold that runs out fires through the
// executor, and STOP cancels every hold.

import { refusalSentence } from '../loops/refusal';
import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { clipText } from '../cut';
import { plural, t } from '../i18n';
import type { ReportError } from '../loops/errorReports';
import type { PauseState } from '../loops/killSwitch';
import type { StatusLines } from '../loops/status';
import { createBurstBrake } from '../queue/burstBrake';
import { createCardQueue, type Admit, type QueueTexts } from '../queue/queue';
import type { Card } from '../queue/record';
import { registerCardActions, type CardActionTexts } from '../sends/cardActions';
import { createExecutor, operatorText, type OperatorTexts } from '../sends/executor';
import { createMcpLane, type McpLaneTexts } from '../sends/mcpLane';
import type { McpClient } from '../loops/mcp';
import { createHoldQueue, type HoldEnd, type HoldNotice, type HoldTexts } from '../sends/holdQueue';
import { createFillResults, fillGrade, parseFillReport, type FillEntry } from '../sends/fillResults';
import { HOLD_SETTING_KEY, holdMsOf, parseHoldSetting, type Lane } from '../sends/holdWindows';
import { parseSendPolicy, type SendPolicy } from '../sends/sendPolicy';
import { cardHash } from '../queue/record';
import { appLabel } from '../loops/webChat';
import type { MemoryUpkeep } from '../loops/memoryUpkeep';
import type { Jobs } from '../loops/jobs';
import { recordSendCorrection, saveEpisode } from '../loops/memoryWrites';
import { welcomeTexts } from '../views/console/cardCopy';
import { createDraftStore } from '../loops/drafts';
import { local, LOCAL } from '../loops/storage';

const KNOWN_CONTACTS_KEY = 'sent_contacts';

function carriedQuote(card: { handlerPayload?: unknown }): { quote?: unknown } {
  const p = card.handlerPayload;
  return p && typeof p === 'object' && 'quote' in p ? { quote: (p as { quote: unknown }).quote } : {};
}
const normContact = (c: string) => c.trim().toLowerCase();

/** The card a held row acts for, from its frozen input (rows armed again at start carry no scope). */
function cardIdOfPayload(payloadJson: string): string | null {
  try {
    const p: unknown = JSON.parse(payloadJson);
    const id = p && typeof p === 'object' ? (p as { cardId?: unknown }).cardId : undefined;
    return typeof id === 'string' && id !== '' ? id : null;
  } catch {
    return null;
  }
}

function queueTexts(): QueueTexts {
  return {
    welcome: welcomeTexts(),
    cardEditNotSaved: {
      title: t('Card edit did NOT save'),
      detail: t('The edited rows are showing but could not be persisted. Firing would refuse against the stale saved copy. Edit the card again to retry.'),
    },
    draftEditNotSaved: {
      title: t('Draft edit did NOT save'),
      detail: t('The edited draft is showing but could not be persisted. Approving would send the stale saved copy. Edit the draft again to retry.'),
    },
    decisionRefused: (status, reason) => ({
      title: status === 'approved' ? t('Your approval was refused') : t('Your decision was not saved'),
      detail: t('{reason} The card shows what is stored.', { reason }),
    }),
    admissionRefused: (title, reason) => ({ title: t('A card was not added: {title}', { title }), detail: reason }),
  };
}

function holdTexts(): HoldTexts {
  return {
    notCrashSafe: (label) => ({
      tone: 'warn',
      title: t('This send will not survive a crash'),
      detail: t('“{label}” still fires after its window, but will not survive a restart.', { label }),
    }),
    sendNowFailed: () => ({
      tone: 'error',
      title: t('Send now failed'),
      detail: t('The flush marker could not be written. The hold stays armed and fires at its normal window.'),
    }),
    stopCancelled: (n) => ({ tone: 'warn', title: plural('STOP cancelled {n} pending hold · nothing fired', 'STOP cancelled {n} pending holds · nothing fired', n) }),
    paused: () => ({ tone: 'warn', title: t('Paused'), detail: t('Actions are paused (STOP). Nothing was sent.') }),
    laneMissing: () => ({ tone: 'error', title: t('Held action could not fire'), detail: t('Its lane is not registered in this build. Nothing was sent.') }),
    markerFailed: (label) => ({
      tone: 'error',
      title: t('Held action did not fire'),
      detail: t('Writing the start marker of “{label}” failed, so nothing was sent. It will be restored at the next start.', { label }),
    }),
    fireFailed: (error) => ({ tone: 'error', title: t('Held action failed to fire'), detail: refusalSentence(error) }),
    mayHaveLeft: (detail) => ({ tone: 'warn', title: t('The send may have gone out'), detail }),
    unreadableRow: (label) => ({
      tone: 'warn',
      title: t('A held send could not be restored'),
      detail: t('“{label}”: Nothing fired, the row was removed.', { label }),
    }),
    midFire: (label) => ({
      tone: 'warn',
      title: t('A held send was NOT restored'),
      detail: t('“{label}” was mid-fire when the app closed and may have already been sent. It was not re-sent. Re-initiate it if it never arrived.', { label }),
    }),
    neverSent: (n) => ({
      tone: 'warn',
      title: plural('An approved send never went out', '{n} approved sends never went out', n),
      detail: plural(
        'It waited more than 6 hours and was dropped instead of going out late.',
        'They waited more than 6 hours and were dropped instead of going out late.',
        n,
      ),
      ttlMs: 20_000,
    }),
    restored: (n, practice) => ({
      tone: 'info',
      title: practice ? plural('Restored {n} practice hold', 'Restored {n} practice holds', n) : plural('Restored {n} pending send', 'Restored {n} pending sends', n),
      ttlMs: 8_000,
    }),
  };
}

function operatorTexts(): OperatorTexts {
  return {
    paused: t('Everything is stopped right now, so nothing was sent. Press RESUME at the top, then start it again.'),
    rate: t('Too many messages went out in the last minute, so this one was held back and nothing was sent. Wait a minute, then start it again.'),
    invalidAction: t('That no longer matched what you approved, so it was refused and nothing was sent. Start it again from the chat.'),
    unknownServer: t('That was addressed to a helper this computer does not have, so nothing was sent. You can link it on the MCP Connections page, or start again from the chat.'),
    other: t('That was refused before anything left this computer, so nothing was sent. Start it again in a moment.'),
  };
}

function cardActionTexts(): CardActionTexts {
  return {
    label: (lane, card) => {
      const title = clipText(card.title, 80);
      switch (lane) {
        case 'web-send':
          return t('Reply: {title}', { title });
        case 'mail-send':
          return t('Email reply: {title}', { title });
        case 'uia-fill':
          return t('Form fill: {title}', { title });
        case 'practice':
          return title;
      }
    },
    refusedByPolicy: t('Held send refused by send policy'),
    refusedByBlocklist: t('Held send refused by your do-not-send list'),
    notDone: (r) => operatorText(r, operatorTexts()) ?? (r.status === 'failed' ? refusalSentence(r.error) : t('Not done')),
    mayHaveLeft: (r) =>
      t('The reply may have left: its Enter key reached the chat app, but Korvane could not see what happened. Look at the chat before sending it again; Korvane does not send it again on its own. ({error})', {
        error: r.status === 'failed' ? r.error : '',
      }),
  };
}

function mcpLaneTexts(): McpLaneTexts {
  return {
    badge: t('Connected service'),
    title: (tool, server) => t('Run {tool} on {server}?', { tool, server }),
    subtitle: t('A tool of a service on the MCP Connections page. It runs only if you approve.'),
    args: (json) => t('With: {json}', { json }),
    stakes: t('The service acts on what it is given; Korvane cannot take it back.'),
    answered: (tool, server) => t('{tool} on {server} answered', { tool, server }),
    reportedError: (tool, server) => t('{tool} on {server} reported an error', { tool, server }),
    failed: (tool, server) => t('{tool} on {server} did not run', { tool, server }),
  };
}

/** The job kind of an approved card's record write-back. */
export const RECORD_WRITE_BACK_JOB = 'record-write-back';

/** Shortest hold the window test may ask for; the store refuses rows armed under 1.5 s. */
const TEST_HOLD_FLOOR_MS = 2_000;

export function createApprovals({
  invoke,
  report,
  status,
  pause,
  memory,
  mcpClient,
  jobs,
  metContact,
}: {
  invoke: Invoke;
  report: ReportError;
  status: StatusLines;
  pause: PauseState;
  memory: Pick<MemoryUpkeep, 'embed'>;
  mcpClient?: McpClient;
  /** Record write-backs run as durable jobs when given. */
  jobs?: Pick<Jobs, 'register' | 'run'>;
  /** The contact of an approved card that carried a quote was met. */
  metContact?: (contact: { label: string; source: string; conversationId?: string }) => void;
}) {
  const show = (n: HoldNotice) => status.push(n.tone, n.title, { detail: n.detail, ttlMs: n.ttlMs });
  let holdSeconds = parseHoldSetting(null);
  let holdOverrideMs: number | null = null;
  let policy: SendPolicy | null | 'unreadable' = null;
  let known = new Set<string>();
  const chatDrafts = createDraftStore(local, LOCAL.chatDrafts, { refuseCommands: true });
  const mailDrafts = createDraftStore(local, LOCAL.mailDrafts);
  const laneHoldMs = (lane: string) =>
    holdOverrideMs ?? holdMsOf(holdSeconds[lane as Lane] ?? 15);

  const queue = createCardQueue({
    invoke,
    report,
    warn: (w) => status.push('warn', w.title, { detail: w.detail }),
    texts: queueTexts,
    refusalText: refusalSentence,
    onApproved: (card) => {
      void saveEpisode({ invoke, embed: memory.embed }, card, Date.now()).catch((err) => report('memory', err));
      const conversationId = (card.handlerPayload as { conversationId?: unknown } | undefined)?.conversationId;
      if (card.contact && carriedQuote(card).quote !== undefined) {
        metContact?.({ label: card.contact, source: 'quote', conversationId: typeof conversationId === 'string' ? conversationId : undefined });
      }
    },
    writeRecord: jobs ? (record) => jobs.run(`record-write-back:${record.recordId}`, RECORD_WRITE_BACK_JOB, record) : undefined,
  });
  jobs?.register(RECORD_WRITE_BACK_JOB, (record) => invoke('db_append_record', record as Record<string, unknown>));
  // Every card admitted through the door is also handed to those who watch the
  // door (the mods), after it is in the queue.
  const door = queue.claimAdd();
  const admitted = new Set<(card: Card) => void>();
  const admit: Admit = (proposal, observation) => {
    const r = door(proposal, observation);
    const card = r.admitted ? queue.get(r.id) : undefined;
    if (card) {
      for (const fn of [...admitted]) {
        try {
          fn(card);
        } catch (err) {
          report('card', err);
        }
      }
    }
    return r;
  };
  // How each card's hold ended in this run, for the card to say what became of it.
  const holdEnds = (() => {
    const ends = new Map<string, HoldEnd>();
    const subs = new Set<() => void>();
    let version = 0;
    return {
      get: (cardId: string) => ends.get(cardId) ?? null,
      set(cardId: string, end: HoldEnd) {
        ends.set(cardId, end);
        version++;
        subs.forEach((fn) => fn());
      },
      version: () => version,
      subscribe(fn: () => void) {
        subs.add(fn);
        return () => subs.delete(fn);
      },
    };
  })();
  const holds = createHoldQueue({
    invoke,
    report,
    isPaused: () => pause.paused(),
    notify: show,
    laneHoldMs,
    texts: holdTexts,
    onNotFired: ({ scopeRef, payloadJson }, text) => {
      const cardId = scopeRef ?? cardIdOfPayload(payloadJson);
      if (cardId) queue.noteRefusal(cardId, text);
    },
    ended: (cardId, end) => holdEnds.set(cardId, end),
  });
  const brake = createBurstBrake({
    isPaused: () => pause.paused(),
    onTrip: (count) =>
      status.push('warn', t('Automatic actions paused'), {
        detail: t('{count} automatic requests in the last minute. New ones wait for your approval as cards.', { count }),
      }),
  });
  // The MCP lane proposes its cards through the queue and runs an approved
  // card's call through the executor again, so the two are joined lazily.
  let mcpLane: ReturnType<typeof createMcpLane> | null = null;
  const executor = createExecutor({
    invoke,
    isPaused: () => pause.paused(),
    onLogError: (err) => report('send', err),
    mcp: () => mcpLane?.path ?? null,
  });
  if (mcpClient) {
    mcpLane = createMcpLane({
      invoke,
      client: mcpClient,
      admit,
      queue,
      brake,
      executor: () => executor,
      notify: (tone, title, detail) => status.push(tone, title, { detail }),
      notDone: (r) => operatorText(r, operatorTexts()) ?? (r.status === 'failed' ? r.error : t('Not done')),
      texts: mcpLaneTexts,
    });
  }
  const fills = createFillResults();
  registerCardActions({
    queue,
    holds,
    executor,
    holdMs: laneHoldMs,
    policy: () => policy,
    texts: cardActionTexts,
    effects: {
      sent({ lane, cardId, conversationId, contact, text, verified }) {
        // A drafted reply the operator changed before it went out teaches later drafts.
        if (lane === 'web-send' && verified && conversationId) {
          recordSendCorrection(invoke, { cardId, conversationId, text, ts: Date.now() }).catch((err) => report('memory', err));
        }
        if (conversationId) {
          (lane === 'mail-send' ? mailDrafts : chatDrafts).set(conversationId, '');
          const ts = Date.now();
          invoke('db_save_messages', {
            messages: [
              {
                id: `msg-${conversationId}-s${cardHash(`${ts}:${text}`)}`,
                conversation_id: conversationId,
                direction: 'out',
                text,
                sender_label: null,
                source_capture_id: null,
                ts,
                media_thumb: null,
              },
            ],
          }).catch((err) => report('send', err));
        }
        const key = normContact(contact);
        if (verified && key && !known.has(key)) {
          known = new Set(known).add(key);
          invoke('db_set_setting', { key: KNOWN_CONTACTS_KEY, valueJson: JSON.stringify([...known]) }).catch((err) => report('send', err));
        }
      },
      typed({ composeCard, app, contact, text, chatId, conversationId }) {
        const name = appLabel(app);
        const r = admit({
          kind: 'reply',
          title: t('Send the reply to {name} on {app}', { name: contact, app: name }),
          subtitle: t('The draft is in the {app} chat now. Approving sends it after the hold.', { app: name }),
          body: [text],
          draft: text,
          source: composeCard.source,
          hash: `web-send:${composeCard.id}`,
          handler: 'web-send',
          // The quote the typed reply carried goes out with its send.
          handlerPayload: { app, contact, text, chatId, conversationId, composeCardId: composeCard.id, ...carriedQuote(composeCard) },
          contact,
        });
        if (!r.admitted && r.reason !== 'duplicate') report('send', `the send card for ${composeCard.id} was not admitted: ${r.reason}`);
      },
      notTyped(text, cardId) {
        queue.noteRefusal(cardId, text);
        status.push('warn', t('The draft was not typed into the chat'), { detail: text });
      },
      filled({ cardId, cardTitle, appName, title, fields, actor, outcome }) {
        const keep = (kept: FillEntry['outcome']) =>
          fills.add({ cardId, cardTitle, appName, title, labels: fields.map((f) => f.label), actor, ts: Date.now(), outcome: kept });
        if ('error' in outcome) {
          keep(outcome);
          return; // the hold queue says it did not fire
        }
        const parsed = parseFillReport(outcome.answer);
        if (!parsed) {
          keep({ error: t('The fill gave no report.') });
          status.push('error', t('The form fill gave no report'), { detail: t('Check the window “{window}” by hand.', { window: title }) });
          return;
        }
        keep({ report: parsed });
        const counts = { verified: parsed.verified, total: parsed.total, window: title };
        const detail = t('Forms shows what happened to each field.');
        switch (fillGrade(parsed)) {
          case 'all':
            status.push('ok', t('All {total} fields filled and checked in “{window}”', counts), { ttlMs: 15_000 });
            break;
          case 'some':
            status.push('warn', t('Only {verified} of {total} fields were filled and checked in “{window}”', counts), { detail });
            break;
          case 'none':
            status.push('error', t('No field was filled and checked in “{window}” (0 of {total})', counts), { detail });
            break;
        }
      },
    },
  });
  // STOP takes back every armed hold: the cards they were for say that nothing went out.
  pause.addPauseHook(() => {
    for (const h of holds.getPending()) if (h.scopeRef) queue.noteRefusal(h.scopeRef, t('STOP took it back before it went out. Nothing was sent.'));
    return holds.cancelAll();
  });

  /** Empties every field of a fill that ran, under the same card's approval. */
  async function undoFill(cardId: string): Promise<void> {
    const entry = fills.get(cardId);
    if (!entry || entry.undo.state === 'running') return;
    fills.setUndo(cardId, { state: 'running' });
    const r = await executor.executeAction(
      { kind: 'uia-fill-clear', cardId, appName: entry.appName, title: entry.title, labels: entry.labels },
      { actorRef: entry.actor },
    );
    if (r.status === 'fired') fills.setUndo(cardId, { state: 'done', report: parseFillReport(r.answer) });
    else fills.setUndo(cardId, { state: 'failed', error: cardActionTexts().notDone(r) });
  }

  return {
    queue,
    admit,
    /** Calls fn with every card the door admits; answers the unsubscribe. */
    onAdmitted(fn: (card: Card) => void): () => void {
      admitted.add(fn);
      return () => void admitted.delete(fn);
    },
    holds,
    holdEnds,
    executor,
    brake,
    fills,
    undoFill,
    /** Contacts a send has verifiably reached, lower-cased. */
    knownContacts: (): ReadonlySet<string> => known,
    /** Seconds per lane, as the operator chose them. */
    holdSeconds: () => holdSeconds,
    laneHoldMs,
    setHoldSeconds(next: Record<Lane, number>) {
      holdSeconds = next;
    },
    /** The operator saved a new send policy (its JSON text, null for none): later fires check it. */
    setSendPolicy(text: string | null) {
      policy = parseSendPolicy(text);
    },
    /** At start: hold windows and the send policy, then the held rows and the cards. */
    async start(): Promise<void> {
      void queue.hydrate();
      try {
        holdSeconds = parseHoldSetting(await invoke<string | null>('db_get_setting', { key: HOLD_SETTING_KEY }));
      } catch (err) {
        console.warn(`[holds] ${HOLD_SETTING_KEY} unreadable, using the defaults: ${errorText(err)}`);
      }
      try {
        policy = parseSendPolicy(await invoke<string | null>('db_get_setting', { key: 'send_policy' }));
      } catch {
        policy = 'unreadable';
      }
      try {
        const list: unknown = JSON.parse((await invoke<string | null>('db_get_setting', { key: KNOWN_CONTACTS_KEY })) ?? '[]');
        if (Array.isArray(list)) known = new Set(list.filter((x): x is string => typeof x === 'string').map(normContact));
      } catch {
        /* no known contacts: money cards all get extra care */
      }
      await holds.hydrateOnBoot();
    },
    /** For the in-process window test: every lane holds this long (never under 2 s). */
    setTestHoldMs(ms: number | null) {
      holdOverrideMs = ms === null ? null : Math.max(TEST_HOLD_FLOOR_MS, ms);
    },
  };
}

export type Approvals = ReturnType<typeof createApprovals>;
