// The interface's long-lived parts, made once and shared by every view.

import { invoke, isShell, newChannel } from '../bridge';
import { newId } from '../ui/format';
import { errorText } from '../bridge/errors';
import { t } from '../i18n';
import { createErrorReporter } from '../loops/errorReports';
import { createFeed } from '../loops/feed';
import { createJobs } from '../loops/jobs';
import { createPauseState } from '../loops/killSwitch';
import { createLocalModel } from '../loops/localModel';
import { createModelDownloads } from '../loops/modelDownloads';
import { createWebChatWatch } from '../loops/webChat';
import { createMemoryUpkeep } from '../loops/memoryUpkeep';
import { recallPrompt } from '../loops/recall';
import { createReplyDrafter } from '../loops/replyDraft';
import { createScreenChatMirror } from '../loops/screenChat';
import { createDefStore } from '../loops/screenDefs';
import { createScreenLoops } from '../loops/screenLoops';
import { createMailboxLoop, type MailboxStatus } from '../loops/mailbox';
import { createAgentTask, createProviderAsks } from '../loops/providerAsks';
import { createCloudLane, createRedactor } from '../loops/cloudModel';
import { createMcpClient } from '../loops/mcp';
import { createToolOffer } from '../loops/toolOffer';
import { createStatusLines } from '../loops/status';
import { registerSetAsideRemoval } from '../loops/backups';
import { createQuoteAttachments, registerQuotePaid } from '../loops/quotes';
import { registerModCreate } from '../loops/modCreate';
import { createMods, type ModCardTexts } from '../mods/engine';
import { untilAcknowledged } from '../mods/notice';
import { archetypeOf } from '../queue/archetype';
import { createCustomerRecords, type CustomerRecords } from '../loops/customers';
import { createChatBookings } from '../loops/bookings';
import { createV1Import } from '../loops/v1Import';
import { createForeignImport } from '../loops/foreignImport';
import { registerDecisionOnly } from '../loops/decisionOnly';
import { appLabel, chatIdentity } from '../loops/webChat';
import { canonicalAlias } from '../loops/customerAlias';
import { refusalSentence } from '../loops/refusal';
import { bookingCardTexts, customerCardTexts, v1CardTexts } from './recordTexts';
import { createAsks } from '../views/assistant/asks';
import { modSavedText } from '../views/mods/modWords';
import { operatorText } from '../sends/executor';
import { createApprovals } from './approvals';
import { createDraftStore } from '../loops/drafts';
import { createNav } from './nav';
import { local, LOCAL } from '../loops/storage';
import type { GrammarCanary } from '../loops/grammarCanary';
import type { Zoom } from '../loops/zoom';

function counter() {
  let n: number | null = null;
  const subs = new Set<() => void>();
  return {
    get: () => n,
    set(v: number | null) {
      if (v === n) return;
      n = v;
      subs.forEach((fn) => fn());
    },
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

function flag(initial: boolean) {
  let v = initial;
  const subs = new Set<() => void>();
  return {
    get: () => v,
    set(next: boolean) {
      if (next === v) return;
      v = next;
      subs.forEach((fn) => fn());
    },
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

function modCardTexts(): ModCardTexts {
  return {
    badge: t('Automation'),
    proposedBy: (name) => t('Proposed by the automation “{name}”', { name }),
    mcpTitle: (tool, server) => t('Run {tool} on {server}?', { tool, server }),
    mcpArgs: (json) => t('With: {json}', { json }),
    mcpStakes: t('The service acts on what it is given; Korvane cannot take it back.'),
    sendTitle: (contact, app) => t('Type a message to {contact} into {app}', { contact, app }),
    sendStakes: t('Approving types it into the chat; sending it is a card of its own, held with Undo.'),
    fillTitle: (title, app) => t('Fill “{title}” in {app}', { title, app }),
    askTitle: (name) => t('{name}: the local AI suggests', { name }),
    // The instruction to the model stays in English: the model follows it best.
    askSystem:
      'You help the operator of a small business. Follow the instruction about the card below and answer in a few sentences. You cannot act yourself: the operator reads your answer and decides.',
    askCard: 'The card:',
  };
}

export function createServices(zoom: Zoom) {
  const status = createStatusLines();
  const report = createErrorReporter(invoke);
  const pause = createPauseState({
    invoke,
    status: (tone, text) => status.push(tone, text),
    withdraw: (id) => status.dismiss(id),
    onFailure: (err) => report('pause', err),
    record: (paused, origin) =>
      void invoke('db_log_action', {
        entry: {
          watcher_id: 'system:stop',
          classification: paused ? 'panic_stop' : 'panic_resume',
          action_text: `${paused ? 'paused' : 'resumed'} (origin ${origin})`,
          took_ms: null,
          card_id: null,
          ts: Date.now(),
        },
      }).catch((err) => report('pause', err)),
    texts: () => ({
      haltedByHotkey: t('STOP hotkey pressed: everything is halted. Nothing goes out until you resume.'),
      resumedByHotkey: t('Resumed from the STOP hotkey.'),
      stopFailed: () => t('Stop did not reach the core. Close Korvane to be certain that nothing else runs.'),
      resumeFailed: () => t('Resume did not reach the core. Everything stays halted.'),
    }),
  });
  const feed = createFeed({
    invoke,
    onError: (err) => report('feed', err),
    onDegraded: (err) => status.push('warn', t('The activity list could not be read just now; it tries again by itself.'), { support: errorText(err) }),
  });
  const jobs = createJobs({
    invoke,
    report,
    warnUnprotected: () =>
      status.push('warn', t('Background work is not protected against a crash right now. If Korvane stops before this job finishes, the job is lost.')),
  });
  const localModel = createLocalModel({ invoke, isPaused: () => pause.paused(), inShell: isShell, report });
  const modelFiles = createModelDownloads({
    invoke,
    channel: () => newChannel(),
    onResumed: (fn) => pause.addResumeHook(fn),
    report: (err) => report('models', err),
  });
  const memory = createMemoryUpkeep({ invoke, report, jobs });
  const mcp = createMcpClient({ invoke });
  // The register is made after the queue it proposes through; contacts met before then wait for nothing.
  let customers: CustomerRecords | null = null;
  const meet = (contact: Parameters<CustomerRecords['meet']>[0]) =>
    void customers?.meet(contact).catch((err) => report('records', err));
  const approvals = createApprovals({ invoke, report, status, pause, memory, mcpClient: mcp, jobs, metContact: meet });
  const refusedOnCard = (cardId: string, err: unknown) => approvals.queue.noteRefusal(cardId, refusalSentence(err));
  const recordsChanged = counter();
  registerDecisionOnly(approvals.queue);
  customers = createCustomerRecords({
    invoke,
    admit: approvals.admit,
    queue: approvals.queue,
    report,
    newId,
    texts: customerCardTexts,
    onChanged: () => recordsChanged.set(Date.now()),
    refused: refusedOnCard,
  });
  const v1Import = createV1Import({
    invoke,
    admit: approvals.admit,
    queue: approvals.queue,
    jobs,
    report,
    sweep: () => memory.sweep(),
    texts: v1CardTexts,
    refused: refusedOnCard,
  });
  const foreignImport = createForeignImport({ invoke, jobs, sweep: () => memory.sweep() });
  const toolOffer = createToolOffer({ invoke, mcp, embed: memory.embed, onFlushFailure: (err) => report('memory', err) });
  let canary: GrammarCanary | null = null;
  const cloud = createCloudLane({
    invoke,
    isPaused: () => pause.paused(),
    report,
    redact: createRedactor({
      invoke,
      report,
      ensureModel: () => localModel.ensureReady(),
      locked: () => canary?.redactionLocked() ?? false,
      lockedText: t('Redaction is locked for this session: the local model ignored its output rules during the start-up check.'),
    }),
  });
  pause.addPauseHook(() => cloud.cancelAll());
  const backupsChanged = counter();
  registerSetAsideRemoval({
    queue: approvals.queue,
    invoke,
    report,
    onRemoved: () => backupsChanged.set(Date.now()),
    failed: (_file, error) => status.push('error', t('The kept copy could not be removed'), { detail: error }),
  });
  const modsChanged = counter();
  registerModCreate({
    queue: approvals.queue,
    invoke,
    report,
    onWritten: (file, contents) => {
      modsChanged.set(Date.now());
      // The new file is listed at once, unacknowledged: it acts only once the operator vouches for it.
      void mods.load();
      const line = status.push('ok', modSavedText(file));
      // The line says it waits for the operator's word: it goes once that is given.
      untilAcknowledged(mods, file.replace(/\.json$/i, ''), contents, () => status.dismiss(line));
    },
    failed: (error) => status.push('error', t('The automation could not be saved'), { detail: error }),
  });
  const quotesChanged = counter();
  const quoteAttachments = createQuoteAttachments();
  registerQuotePaid({
    queue: approvals.queue,
    invoke,
    report,
    onChanged: () => quotesChanged.set(Date.now()),
    failed: (error) => status.push('error', t('The quote could not be marked paid'), { detail: error }),
  });
  const providerAsks = createProviderAsks({
    queue: approvals.queue,
    admit: approvals.admit,
    invoke,
    report,
    warn: (text) => status.push('warn', text),
  });
  const agentTask = createAgentTask({ invoke, asks: providerAsks, channel: () => newChannel(), newTaskId: () => newId('task') });
  const chatDrafts = createDraftStore(local, LOCAL.chatDrafts, { refuseCommands: true });
  const draftReply = createReplyDrafter({
    invoke,
    ensureModel: () => localModel.ensureReady(),
    drafts: chatDrafts,
    report,
    recall: (text) => recallPrompt({ invoke, embedQuery: memory.embedQuery }, text, { lane: 'send' }, (err) => report('memory', err)),
  });
  const replyTexts = () => ({
    title: t('Type a reply to {name} into {app}'),
    subtitle: t('Approving types the draft into the chat without sending it. Sending is a card of its own.'),
  });
  const screens = createDefStore({
    invoke,
    onChange: (defs) => screenLoops.reload(defs),
    onDropped: (n) => report('screen', `screen_loops: ${n} unreadable definition(s) dropped`),
  });
  const screenLoops = createScreenLoops({
    invoke,
    admit: approvals.admit,
    isPaused: () => pause.paused(),
    modelCoolingDown: () => localModel.coolingDown(),
    ensureModel: () => localModel.ensureReady(),
    autoPause: (id) => screens.patch(id, { enabled: false }),
    report,
    mirror: createScreenChatMirror({
      invoke,
      ensureModel: () => localModel.ensureReady(),
      draft: draftReply,
      report: (err) => report('screen', err),
      reportUsage: report,
    }),
    notify: (text) => status.push('warn', text),
    texts: () => ({
      windowGone: t('The window is gone. Open it again, then press Watch.'),
      autoPaused: (n) => t('Could not read the window {n} times in a row. Press Watch to try again.', { n }),
    }),
  });
  const mailboxStatus = (() => {
    let v: MailboxStatus = { state: 'idle' };
    const subs = new Set<() => void>();
    return {
      get: () => v,
      set(next: MailboxStatus) {
        v = next;
        subs.forEach((fn) => fn());
      },
      subscribe(fn: () => void) {
        subs.add(fn);
        return () => subs.delete(fn);
      },
    };
  })();
  const mailbox = createMailboxLoop({
    invoke,
    admit: approvals.admit,
    isPaused: () => pause.paused(),
    report,
    onStatus: (st) => mailboxStatus.set(st),
    // Known by the address; the name their mail gives only names someone new.
    onSender: ({ address, name, conversationId }) =>
      meet({ label: name.trim() || address, source: 'Email', conversationId, identity: { kind: 'handle', value: canonicalAlias('handle', address) } }),
  });
  const chatBookings = createChatBookings({
    invoke,
    admit: approvals.admit,
    queue: approvals.queue,
    report,
    ensureModel: () => localModel.ensureReady(),
    texts: bookingCardTexts,
    onChanged: () => recordsChanged.set(Date.now()),
    refused: refusedOnCard,
  });
  const webChat = createWebChatWatch({
    invoke,
    onChatSeen: ({ app, contact, conversationId, chatId }) => meet({ label: contact, source: appLabel(app), conversationId, identity: chatIdentity(app, chatId) }),
    onChatRead: ({ app, contact, conversationId, chatId, messages }) =>
      void (async () => {
        const customer = await customers!.meet({ label: contact, source: appLabel(app), conversationId, identity: chatIdentity(app, chatId) });
        // While everything is stopped the local model is not asked; the next read proposes the booking.
        if (!pause.paused()) await chatBookings.proposeFromChat({ conversationId, contact, customer, messages, source: appLabel(app) });
      })().catch((err) => report('records', err)),
    isPaused: () => pause.paused(),
    report,
    admit: approvals.admit,
    texts: () => ({
      badge: t('Reception'),
      time: t('just now'),
      title: t('{app} reception is offline'),
      subtitle: t('Session dropped. Reconnect to resume the passive mirror'),
      body: t('The owned browser lost its {app} session ({n} consecutive checks failed). Reconnect (re-scan the QR if asked) to resume monitoring.'),
      approve: t('Reconnect'),
      reject: t('Dismiss'),
      snooze: t('Later'),
    }),
    draftReply,
    replyTexts,
  });
  const mods = createMods({
    invoke,
    admit: approvals.admit,
    isPaused: () => pause.paused(),
    archetypeOf,
    chatTarget: (app, contact) => webChat.targetByName(app, contact),
    mcp: {
      hasServer: (id) => mcp.hasServer(id),
      serverName: (id) => mcp.servers().find((x) => x.id === id)?.name ?? id,
      callTool: (id, tool, args) => mcp.callTool(id, tool, args),
    },
    brake: approvals.brake,
    ask: async (messages) => {
      await localModel.ensureReady();
      return (await localModel.complete(messages, { purpose: 'mod ask' })).text;
    },
    report,
    texts: modCardTexts,
  });
  approvals.onAdmitted((card) => mods.onAdmitted(card));
  // STOP takes back every step granted to run without a card.
  pause.addPauseHook(() => void mods.revokeAllGrants());
  const asks = createAsks({
    invoke,
    paused: () => pause.paused(),
    embed: memory.embed,
    embedQuery: memory.embedQuery,
    completeStream: (messages, ch, opts) => localModel.completeStream(messages, ch, opts),
    channel: () => newChannel(),
    cloud,
    offerTools: (query, stopped) => toolOffer.forQuery(query, stopped),
    executor: approvals.executor,
    serverName: (id) => mcp.servers().find((x) => x.id === id)?.name ?? id,
    report: (err) => report('assistant', err),
    newId,
    now: Date.now,
    texts: () => ({
      cancelled: t('Cancelled before an answer came.'),
      cancelledCloud: t('Cancelled. If the cloud model still answers, its answer is not shown.'),
      notRedacted: (error) =>
        t('Nothing was sent to the cloud model: the message could not be redacted on this computer first ({error}).', { error: refusalSentence(error) }),
      halted: t('Everything is halted, so this question was not asked. Press Resume at the top, then send it again.'),
      notDone: (r) => operatorText(r) ?? (r.status === 'failed' ? r.error : t('Not done')),
      tools: {
        notOffered: (name) => t('The cloud model asked for a tool it was not offered ({name}), so nothing ran.', { name }),
        badArguments: (tool, server) => t('The cloud model gave {tool} on {server} arguments that are not a JSON object, so nothing ran.', { tool, server }),
        tooDeep: (tool, server) => t('The cloud model gave {tool} on {server} arguments nested too deep to pass on, so nothing ran.', { tool, server }),
        waiting: (tool, server) => t('{tool} on {server} waits for your approval in Approvals. It runs only if you approve it there.', { tool, server }),
        answered: (tool, server, result) => `${t('{tool} on {server} answered', { tool, server })}: ${result}`,
        reportedError: (tool, server, result) => `${t('{tool} on {server} reported an error', { tool, server })}: ${result}`,
        notDone: (tool, server, reason) => `${t('{tool} on {server} did not run', { tool, server })}: ${reason}`,
      },
    }),
  });
  // However the core was resumed, a refusal for being halted is no longer true.
  pause.subscribe(() => {
    if (!pause.paused()) asks.resumed();
  });
  const consoleMode = flag(local.getItem(LOCAL.console) === '1');
  const nav = createNav(consoleMode.get);
  const unreadChats = counter();

  return {
    invoke,
    status,
    report,
    pause,
    feed,
    jobs,
    localModel,
    modelFiles,
    memory,
    approvals,
    mcp,
    toolOffer,
    cloud,
    providerAsks,
    agentTask,
    asks,
    mailbox,
    mailboxStatus,
    cards: approvals.queue,
    screens,
    screenLoops,
    webChat,
    chatDrafts,
    draftReply,
    replyTexts,
    holds: approvals.holds,
    nav,
    zoom,
    consoleMode,
    unreadChats,
    dropTitle: (() => {
      let title: string | null = null;
      const subs = new Set<() => void>();
      return {
        get: () => title,
        set(v: string | null) {
          title = v;
          subs.forEach((fn) => fn());
        },
        subscribe(fn: () => void) {
          subs.add(fn);
          return () => subs.delete(fn);
        },
      };
    })(),
    backupsChanged,
    recordsChanged,
    customers: () => customers,
    chatBookings,
    v1Import,
    foreignImport,
    quotesChanged,
    quoteAttachments,
    modsChanged,
    mods,
    canary: () => canary,
    setCanary(c: GrammarCanary) {
      canary = c;
    },
    /** A failure a page shows to the operator, filed under the page it was met on. */
    reportShown(err: unknown) {
      if (/^shell not available/.test(errorText(err))) return;
      report(nav.view(), err);
    },
    setConsoleMode(on: boolean) {
      consoleMode.set(on);
      try {
        if (on) local.setItem(LOCAL.console, '1');
        else local.removeItem(LOCAL.console);
      } catch {
        /* storage refused */
      }
      if (!on && nav.view() === 'lab') nav.go('today');
    },
  };
}

export type Services = ReturnType<typeof createServices>;

// Components know the services by the context's name only; this fills it in.
type MadeServices = Services;
declare module '../ui/context' {
  interface Services extends MadeServices {}
}
