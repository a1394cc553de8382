// Start of the interface: language, zoom, then (inside the shell) the event
// subscriptions and the start-up work the core expects of the interface.

import { invoke, isShell, listen, windowSetZoom } from '../bridge';
import { setReviewBadge } from '../bridge/badge';
import { isLang, plural, setClock, setLanguage, t } from '../i18n';
import { adoptDropped, type DroppedWindow } from '../loops/dropAdopt';
import { startBackupSweep } from '../loops/backupSweep';
import { restoreNoticeText, showRestoreNoticeOnce } from '../loops/backups';
import { readUnreadChats, CHATS_POLL_MS } from '../loops/chatsBadge';
import { startGrammarCanary } from '../loops/grammarCanary';
import type { KillSwitchEvent } from '../loops/killSwitch';
import { startPoll } from '../loops/poll';
import { lineWords } from '../loops/status';
import { readWebChatApps, WEB_CHAT_APPS_KEY } from '../loops/webChat';
import { createZoom } from '../loops/zoom';
import { createReviewNotice } from '../queue/reviewNotice';
import { waitingCount } from '../queue/waiting';
import type { Proposal } from '../queue/record';
import type { Services } from './services';
import { local, LOCAL } from '../loops/storage';

export const ERROR_REPORT_MAX_AGE_MS = 2_592_000_000; // 720 hours

export async function loadLanguage(): Promise<void> {
  const clock = local.getItem(LOCAL.clock);
  setClock(clock === '12' || clock === '24' ? clock : null);
  const lang = local.getItem(LOCAL.lang);
  if (isLang(lang) && lang !== 'en') {
    try {
      await setLanguage(lang);
    } catch (err) {
      console.warn(`[boot] language ${lang} could not load`, err);
    }
  }
}

export function startZoom(): ReturnType<typeof createZoom> {
  const zoom = createZoom({ storage: local, apply: (f) => windowSetZoom(f).catch(() => {}) });
  zoom.init();
  window.addEventListener('keydown', (e) => {
    if (zoom.handleKey(e)) e.preventDefault();
  });
  return zoom;
}

/** The start-up contract with the core; runs only inside the shell. */
export function startCore(s: Services): void {
  if (!isShell()) return;

  const notice = createReviewNotice({
    invoke,
    setBadge: (n) => setReviewBadge(n),
    isHidden: () => document.visibilityState === 'hidden',
    texts: (pending) => ({
      title: plural('1 card to approve', '{pending} cards to approve', pending, { pending }),
      body: t('Waiting in Approvals. Nothing runs without you.'),
    }),
  });
  s.cards.subscribe((state) => {
    const n = waitingCount(state);
    if (n !== null) notice.update(n);
  });

  listen<KillSwitchEvent>('kill-switch-changed', (ev) => s.pause.onEvent(ev));
  listen<{ card_id?: string | null }>('ledger-appended', (ev) => {
    s.feed.wake();
    // A card the core knows and the queue does not (saved outside this page): read the store again.
    if (ev && ev.card_id && !s.cards.has(ev.card_id)) void s.cards.hydrate();
  });
  listen<{ title?: string }>('window-drag-start', (ev) => s.dropTitle.set(ev?.title ?? ''));
  listen('window-drag-end', () => s.dropTitle.set(null));
  listen<DroppedWindow>('window-dropped', (ev) => {
    s.dropTitle.set(null);
    if (!ev) return;
    void adoptDropped(invoke, s.screens.create, ev).then((r) => {
      if ('adopted' in r) {
        s.status.push('ok', t('Now watching “{title}”', { title: r.adopted.source.title }), { ttlMs: 10_000 });
        return;
      }
      const detail = r.refused === 'not-listed' ? t('“{title}” is not among the open windows Korvane can watch.', { title: ev.title }) : r.error;
      s.status.push('error', t('adoption refused. Nothing persisted'), { detail });
    });
  });

  void (async () => {
    await s.pause.init();
    void s.approvals.start();
    s.mods.load().catch((err) => s.report('mod', err));
    // Offered once the queue knows its cards, so a card already decided is not offered again.
    void s.cards
      .ensureLoaded()
      .then(() => s.v1Import.offer())
      .catch((err) => s.report('memory', err));
    s.mcp.reload().catch((err) => s.report('mcp', err));
    void s.providerAsks.sweepStale();
    s.screens
      .load()
      .then(() => s.screenLoops.recallLast())
      .catch((err) => s.report('screen', err));
    void s.jobs.replay();
    invoke('db_prune_error_reports', { beforeTs: Date.now() - ERROR_REPORT_MAX_AGE_MS }).catch(() => {});
    startBackupSweep({ invoke, report: s.report, onDone: () => s.backupsChanged.set(Date.now()) });
    showRestoreNoticeOnce(invoke, (tone, text, again) => s.status.push(tone, text, { words: () => ({ text: again() }) }), restoreNoticeText).catch((err) => s.report('db', err));
    s.mailbox.start();
    s.memory.start();
    s.localModel.ensureReady().catch((err) => console.warn(`[boot] local model not ready: ${err}`));
    s.setCanary(startGrammarCanary(invoke));
    try {
      const { apps, dropped } = readWebChatApps(await invoke<string | null>('db_get_setting', { key: WEB_CHAT_APPS_KEY }));
      for (const d of dropped) s.report('webchat', d);
      s.webChat.start(apps);
    } catch (err) {
      s.report('webchat', err);
    }
  })();

  const chats = startPoll(async () => {
    try {
      s.unreadChats.set(await readUnreadChats(invoke));
    } catch {
      s.unreadChats.set(null);
    }
  }, CHATS_POLL_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') chats.wake();
  });
  installTestHooks(s);
}

/**
 * Hooks for the in-process window test: shorter hold windows (never under two
 * seconds; Send now is quicker still), a wait for the queue's writes, a
 * screen pass now instead of at the loop's cadence, a web chat tick on
 * demand, a shorter retry of the memory sweep, and the call bridge as the
 * views use it.
 */
function installTestHooks(s: Services): void {
  (globalThis as { __korvaneTest?: unknown }).__korvaneTest = {
    setHoldMs: (ms: number | null) => s.approvals.setTestHoldMs(ms),
    idle: () => Promise.all([s.cards.idle(), s.holds.idle()]).then(() => true),
    screenPass: (id: string) => s.screenLoops.passNow(id),
    /** Resolves once every change of the watched screens asked for so far has run. */
    screensSettled: () => s.screens.load().then(() => true),
    /** One tick of a web chat app's loop now, instead of at its next 45 s mark. */
    webChatTick: (app: string) => s.webChat.tick(app).then(() => true),
    /** A shorter wait between the memory sweep's tries while the embedding server is down. */
    memoryRetryMs: (ms: number | null) => s.memory.setRetryMs(ms),
    /** Resolves once no memory sweep runs. */
    memorySettled: () => s.memory.settled().then(() => true),
    /** A contact met as a chat, a mail or a quote meets it: its customer's id, or null. */
    meetContact: (label: string, source: string) => s.customers()?.meet({ label, source }).then((c) => c?.id ?? null) ?? null,
    invoke,
    /** A card proposed through the one door, as a watcher proposes it. */
    propose: (p: Proposal) => s.approvals.admit(p),
    /** Reads the MCP connections again, as a restart would. */
    mcpReload: () => s.mcp.reload().then(() => true),
    /** Resolves once every step the mods started has settled. */
    modsSettled: () => s.mods.idle().then(() => true),
    /** Every status line the top bar holds, newest first, as said now. */
    statusLines: () => s.status.list().map((l) => lineWords(l).text),
  };
}
