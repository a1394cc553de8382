import { MessagesSquare, Sparkles } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useServices } from '../../ui/context';
import { SESSION, takeHandOver } from '../../loops/storage';
import { plural, t } from '../../i18n';
import { MAILBOX_WATCHER, type ConversationRow } from '../../loops/chatsBadge';
import { watcherId } from '../../loops/screenLoops';
import { appLabel, ChatTargetError, replyCard, type WebLinkState } from '../../loops/webChat';
import { Empty, Pill, RefusalNotice } from '../../ui/components';
import { refusalSentence } from '../../loops/refusal';
import { ConversationPanes, DraftField } from '../../ui/conversations';
import { useStore } from '../../ui/hooks';

/**
 * The apps offered for linking: those whose chats Korvane can both read and
 * answer. Telegram's list can be read, but not one chat nor a reply.
 */
const LINKABLE = ['whatsapp'];
/** While an app is being signed in, its state (and login code, which the app renews) is read again this often. */
const CODE_REFRESH_MS = 20_000;

function statePill(st: WebLinkState | undefined, enabled: boolean) {
  if (!enabled) return <Pill>{t('Not linked')}</Pill>;
  if (!st) return null;
  if (st.state === 'linked') return <Pill tone="ok">{t('Signed in')}</Pill>;
  if (st.state === 'not-linked') return <Pill tone="warn">{t('Not signed in')}</Pill>;
  return <Pill>{t('Sign-in unknown')}</Pill>;
}

function WebChatPanel() {
  const s = useServices();
  const [states, setStates] = useState<Record<string, WebLinkState>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  // Apps whose sign-in the operator is going through: their state is read
  // again until they are signed in or the operator cancels, even while the
  // app shows neither a code nor an account (just after the scan).
  const [signingIn, setSigningIn] = useState<ReadonlySet<string>>(new Set());
  const [opening, setOpening] = useState<string | null>(null);
  const signIn = (app: string, on: boolean) =>
    setSigningIn((prev) => {
      if (prev.has(app) === on) return prev;
      const next = new Set(prev);
      if (on) next.add(app);
      else next.delete(app);
      return next;
    });
  const linked = useStore(s.webChat.subscribeApps, s.webChat.apps);
  const enabled = new Set(linked.filter((a) => a.enabled).map((a) => a.app));
  const apps = [...LINKABLE, ...[...enabled].filter((a) => !LINKABLE.includes(a))];

  const check = async (app: string) => {
    const st = await s.webChat.linkState(app);
    setStates((prev) => ({ ...prev, [app]: st }));
    if (st.state === 'linked') signIn(app, false);
    else if (st.code) signIn(app, true);
  };
  const act = async (app: string, fn: () => Promise<string | null>) => {
    setBusy(app);
    setNote(null);
    setProblem(null);
    try {
      setNote(await fn());
    } catch (err) {
      // A note written while the step ran (such as "open in its own window") is no longer true.
      setNote(null);
      setProblem(err);
    } finally {
      setBusy(null);
    }
  };
  // Its sign-in state is read once the loops restart with it (below).
  const link = (app: string) =>
    act(app, async () => {
      await s.webChat.link(app);
      return null;
    });
  const cancelled = useRef(false);
  const open = (app: string) =>
    act(app, async () => {
      setNote(t('{app} is open in its own browser window. Sign in there; Korvane waits up to three minutes.', { app: appLabel(app) }));
      setOpening(app);
      cancelled.current = false;
      let signedIn: boolean;
      try {
        signedIn = await s.webChat.open(app);
      } finally {
        setOpening(null);
      }
      if (cancelled.current) return null;
      await check(app);
      return signedIn ? t('{app} is signed in.', { app: appLabel(app) }) : t('{app} did not sign in. Open it again to retry.', { app: appLabel(app) });
    });
  // Ends the wait of Open (and the reading of the sign-in state) at once.
  const cancel = (app: string) => {
    cancelled.current = true;
    signIn(app, false);
    s.webChat.cancelOpen(app).catch((err) => setProblem(err));
  };

  // The linked apps' sign-in state when the view opens and when the list is loaded.
  useEffect(() => {
    for (const app of enabled) if (!states[app]) check(app).catch(() => {});
  }, [linked]); // eslint-disable-line react-hooks/exhaustive-deps

  // A shown login code is renewed by the app, and a scanned one takes a while
  // to become a signed-in account: read the state again until it is one.
  useEffect(() => {
    if (signingIn.size === 0 || busy) return;
    const h = setInterval(() => {
      for (const app of signingIn) check(app).catch(() => {});
    }, CODE_REFRESH_MS);
    return () => clearInterval(h);
  }, [signingIn, busy]); // eslint-disable-line react-hooks/exhaustive-deps

  return (
    <div className="stack" style={{ gap: 8, padding: 12, borderBottom: '1px solid var(--border)' }} data-webchat="panel">
      {apps.map((app) => {
        const st = states[app];
        const on = enabled.has(app);
        const code = st && st.state !== 'linked' && st.code.startsWith('data:image/') ? st.code : '';
        return (
          <div key={app} className="stack" style={{ gap: 6 }} data-webchat-app={app}>
            <div className="row" style={{ gap: 6 }}>
              <span className="list-title" style={{ flex: 1 }}>
                {appLabel(app)}
              </span>
              {statePill(st, on)}
            </div>
            <div className="row" style={{ gap: 6, flexWrap: 'wrap' }}>
              {on ? null : (
                <button className="btn small" data-webchat-link={app} disabled={busy !== null} onClick={() => void link(app)}>
                  {t('Link')}
                </button>
              )}
              <button className="btn small" data-webchat-open={app} disabled={busy !== null} onClick={() => void open(app)}>
                {t('Open')}
              </button>
              {opening === app || (signingIn.has(app) && busy === null) ? (
                <button className="btn small" data-webchat-cancel={app} onClick={() => cancel(app)}>
                  {t('Cancel')}
                </button>
              ) : null}
              {on ? (
                <button className="btn small" data-webchat-check={app} disabled={busy !== null} onClick={() => void act(app, async () => (await check(app), null))}>
                  {t('Check sign-in')}
                </button>
              ) : null}
            </div>
            {code ? (
              <div className="stack" style={{ gap: 4 }}>
                <img src={code} width={200} height={200} alt={t('Login code for {app}', { app: appLabel(app) })} data-webchat-code={app} />
                <span className="muted">{t('Scan this code with {app} on your phone to sign in.', { app: appLabel(app) })}</span>
              </div>
            ) : signingIn.has(app) && st && st.state !== 'linked' ? (
              <span className="muted" data-webchat-waiting={app}>
                {t('Waiting for {app} to finish signing in…', { app: appLabel(app) })}
              </span>
            ) : null}
          </div>
        );
      })}
      {note ? (
        <div className="muted" data-webchat="note">
          {note}
        </div>
      ) : null}
      {problem !== null ? <RefusalNotice inline error={problem} /> : null}
    </div>
  );
}

/** The web chat app a mirrored conversation came from, or null for other chats. */
function webApp(c: ConversationRow): string | null {
  return c.watcher_id?.startsWith('web-') ? c.watcher_id.slice(4) : null;
}

/** The operator's line for a chat that cannot be addressed. */
function targetRefusal(err: ChatTargetError): string {
  return err.reason === 'ambiguous'
    ? t('Two {app} chats are named “{name}”, so Korvane cannot tell which one is meant. It reads and writes neither until one is renamed in {app}.', {
        app: appLabel(err.app),
        name: err.contact,
      })
    : t('Korvane has not seen “{name}” in the {app} chat list yet, so it cannot address this chat. Wait for the next check of the chat list, then try again.', {
        app: appLabel(err.app),
        name: err.contact,
      });
}


/**
 * The draft of one chat; for a web chat, its reply through Approvals and a
 * read of the chat on demand, which drafts the reply; for a watched screen
 * that drafts, the model's draft on request.
 */
function ChatFoot({ c }: { c: ConversationRow }) {
  const s = useServices();
  const loops = useStore(s.screenLoops.subscribe, s.screenLoops.views);
  const app = webApp(c);
  const drafting = app !== null || loops.some((v) => watcherId(v.def.id) === c.watcher_id && v.def.draftMode !== 'mirror');
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  // A new draft from the model replaces what the field shows.
  const [version, setVersion] = useState(0);
  // A chat Korvane cannot address has its own sentence; other failures read through the refusal notice.
  const fail = (err: unknown) => (err instanceof ChatTargetError ? setNote(targetRefusal(err)) : setProblem(err));

  async function draft() {
    setBusy(true);
    setNote(null);
    setProblem(null);
    try {
      const r = await s.draftReply(c.id, c.contact_label, { keepOwn: false });
      if (r.kind === 'drafted') setVersion((n) => n + 1);
      else setNote(t('Nothing to answer: the newest message is yours.'));
    } catch (err) {
      setProblem(err);
    } finally {
      setBusy(false);
    }
  }

  async function propose() {
    const text = s.chatDrafts.get(c.id);
    if (!app || !text.trim()) {
      setNote(t('Write the reply first.'));
      return;
    }
    try {
      // The chat this conversation is tied to, under the name it shows now.
      const to = await s.webChat.target(app, c.id);
      const card = replyCard({ app, ...to }, text, s.replyTexts());
      // A quote attached from the Calculator rides on the reply that carries it.
      const payload = { ...(card.handlerPayload as Record<string, unknown>), ...s.quoteAttachments.forReply(c.id, text) };
      const r = s.approvals.admit({ ...card, handlerPayload: payload });
      if (r.admitted) s.quoteAttachments.proposed(c.id);
      setNote(r.admitted ? t('The reply waits in Approvals. Nothing is sent until you approve it.') : t('This reply is already waiting in Approvals.'));
    } catch (err) {
      fail(err);
    }
  }

  async function dive() {
    if (!app) return;
    setBusy(true);
    setNote(null);
    setProblem(null);
    try {
      const r = await s.webChat.dive(app, c.id);
      const read = r.read > 0 ? plural('1 message read.', '{n} messages read.', r.read) : t('Nothing could be read from this chat.');
      if (r.drafted !== null) setVersion((n) => n + 1);
      const then =
        r.cardId !== null
          ? t('A drafted reply waits in Approvals.')
          : r.drafted !== null
            ? t('This reply is already waiting in Approvals.')
            : r.draftError !== null
              ? t('No draft: {error}', { error: refusalSentence(r.draftError) })
              : '';
      setNote(then ? `${read} ${then}` : read);
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="pane-foot">
      <DraftField
        key={`${c.id}:${version}`}
        store={s.chatDrafts}
        id={c.id}
        rows={3}
        placeholder={t('Write a draft. It is kept on this computer; sending goes through Approvals.')}
      />
      {app && c.unread_count > 0 ? (
        <div className="faint" style={{ marginTop: 6 }} data-chat="unread">
          {plural(
            '1 unread message in {app}. Reading this chat opens it in {app}, which marks it as read there.',
            '{n} unread messages in {app}. Reading this chat opens it in {app}, which marks it as read there.',
            c.unread_count,
            { app: appLabel(app) },
          )}
        </div>
      ) : null}
      {app || drafting ? (
        <div className="row" style={{ gap: 8, marginTop: 6 }}>
          {app ? (
            <>
              <button className="btn primary small" data-chat="propose" onClick={() => void propose()}>
                {t('Send for approval')}
              </button>
              <button className="btn small" data-chat="dive" disabled={busy} onClick={() => void dive()}>
                {t('Read this chat')}
              </button>
            </>
          ) : null}
          {drafting ? (
            <button className="btn small" data-chat="draft" onClick={() => void draft()} disabled={busy}>
              <Sparkles size={14} /> {busy ? t('Drafting…') : t('Draft a reply')}
            </button>
          ) : null}
          {note ? (
            <span className="faint" data-chat="note">
              {note}
            </span>
          ) : null}
        </div>
      ) : null}
      {problem !== null ? <RefusalNotice inline error={problem} /> : null}
    </div>
  );
}

export function ChatsView() {
  const s = useServices();
  return (
    <ConversationPanes
      keep={(c) => c.watcher_id !== MAILBOX_WATCHER}
      hasDraft={(c) => s.chatDrafts.get(c.id).trim() !== ''}
      everyMs={5000}
      initial={() => takeHandOver(SESSION.chatJump)}
      searchPlaceholder={t('Search chats')}
      listTop={<WebChatPanel />}
      sub={(c) => c.source_label}
      foot={(c) => <ChatFoot c={c} />}
      none={
        <Empty title={t('Choose a conversation')} icon={<MessagesSquare size={28} />}>
          {t('Chats that Korvane reads from your web chat apps appear on the left.')}
        </Empty>
      }
    />
  );
}
