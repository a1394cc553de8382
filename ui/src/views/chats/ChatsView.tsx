import { MessagesSquare, Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useServices } from '../../app/context';
import { SESSION, takeHandOver } from '../../app/storage';
import { errorText } from '../../bridge/errors';
import { plural, t } from '../../i18n';
import { MAILBOX_WATCHER, type ConversationRow } from '../../loops/chatsBadge';
import { watcherId } from '../../loops/screenLoops';
import { appLabel, type WebLinkState } from '../../loops/webChat';
import { cardHash } from '../../queue/record';
import { Empty, Pill } from '../../ui/components';
import { ConversationPanes, DraftField } from '../../ui/conversations';
import { useStore } from '../../ui/hooks';

/** The apps the browser can read, offered for linking. */
const LINKABLE = ['whatsapp', 'telegram'];
/** While a login code shows, it is read again this often (the app renews it). */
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
  const linked = useStore(s.webChat.subscribeApps, s.webChat.apps);
  const enabled = new Set(linked.filter((a) => a.enabled).map((a) => a.app));
  const apps = [...LINKABLE, ...[...enabled].filter((a) => !LINKABLE.includes(a))];

  const check = async (app: string) => {
    const st = await s.webChat.linkState(app);
    setStates((prev) => ({ ...prev, [app]: st }));
  };
  const act = async (app: string, fn: () => Promise<string | null>) => {
    setBusy(app);
    setNote(null);
    try {
      setNote(await fn());
    } catch (err) {
      setNote(errorText(err));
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
  const open = (app: string) =>
    act(app, async () => {
      setNote(t('{app} is open in its own browser window. Sign in there; Korvane waits up to three minutes.', { app: appLabel(app) }));
      const signedIn = await s.webChat.open(app);
      await check(app);
      return signedIn ? t('{app} is signed in.', { app: appLabel(app) }) : t('{app} did not sign in. Open it again to retry.', { app: appLabel(app) });
    });

  // The linked apps' sign-in state when the view opens and when the list is loaded.
  useEffect(() => {
    for (const app of enabled) if (!states[app]) check(app).catch(() => {});
  }, [linked]); // eslint-disable-line react-hooks/exhaustive-deps

  // A shown login code is renewed by the app: read it again while it shows.
  const showing = Object.values(states).some((st) => st.code !== '');
  useEffect(() => {
    if (!showing || busy) return;
    const h = setInterval(() => {
      for (const [app, st] of Object.entries(states)) if (st.code) check(app).catch(() => {});
    }, CODE_REFRESH_MS);
    return () => clearInterval(h);
  }, [showing, busy, states]); // eslint-disable-line react-hooks/exhaustive-deps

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
            ) : null}
          </div>
        );
      })}
      {note ? (
        <div className="muted" data-webchat="note">
          {note}
        </div>
      ) : null}
    </div>
  );
}

/** The web chat app a mirrored conversation came from, or null for other chats. */
function webApp(c: ConversationRow): string | null {
  return c.watcher_id?.startsWith('web-') ? c.watcher_id.slice(4) : null;
}

/**
 * The draft of one chat; for a web chat, its reply through Approvals and a
 * read of the chat on demand; for a watched screen that drafts, the model's
 * draft on request.
 */
function ChatFoot({ c }: { c: ConversationRow }) {
  const s = useServices();
  const loops = useStore(s.screenLoops.subscribe, s.screenLoops.views);
  const drafting = loops.some((v) => watcherId(v.def.id) === c.watcher_id && v.def.draftMode !== 'mirror');
  const app = webApp(c);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  // A new draft from the model replaces what the field shows.
  const [version, setVersion] = useState(0);

  async function draft() {
    setBusy(true);
    setNote(null);
    try {
      const r = await s.draftReply(c.id, c.contact_label, { keepOwn: false });
      if (r.kind === 'drafted') setVersion((n) => n + 1);
      else setNote(t('Nothing to answer: the newest message is yours.'));
    } catch (err) {
      setNote(t('No draft: {error}', { error: errorText(err) }));
    } finally {
      setBusy(false);
    }
  }

  const propose = () => {
    const text = s.chatDrafts.get(c.id);
    if (!app || !text.trim()) {
      setNote(t('Write the reply first.'));
      return;
    }
    const r = s.approvals.admit({
      kind: 'reply',
      title: t('Type a reply to {name} into {app}', { name: c.contact_label, app: appLabel(app) }),
      subtitle: t('Approving types the draft into the chat without sending it. Sending is a card of its own.'),
      body: [text],
      draft: text,
      source: { kind: 'conv', ref: c.id },
      hash: `chat-reply:${c.id}:${cardHash(text)}`,
      handler: 'compose-draft',
      handlerPayload: { app, contact: c.contact_label, text, conversationId: c.id, ...s.quoteAttachments.forReply(c.id, text) },
      contact: c.contact_label,
    });
    if (r.admitted) s.quoteAttachments.proposed(c.id);
    setNote(r.admitted ? t('The reply waits in Approvals. Nothing is sent until you approve it.') : t('This reply is already waiting in Approvals.'));
  };

  async function dive() {
    if (!app) return;
    setBusy(true);
    try {
      const n = await s.webChat.dive(app, c.contact_label);
      setNote(n > 0 ? plural('1 message read.', '{n} messages read.', n) : t('Nothing could be read from this chat.'));
    } catch (err) {
      setNote(errorText(err));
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
      {app || drafting ? (
        <div className="row" style={{ gap: 8, marginTop: 6 }}>
          {app ? (
            <>
              <button className="btn primary small" data-chat="propose" onClick={propose}>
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
          {note ? <span className="faint">{note}</span> : null}
        </div>
      ) : null}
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
