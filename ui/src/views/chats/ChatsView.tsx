import { useState } from 'react';
import { MessagesSquare, Sparkles } from 'lucide-react';
import { useServices } from '../../app/context';
import { SESSION, takeHandOver } from '../../app/storage';
import { errorText } from '../../bridge/errors';
import { t } from '../../i18n';
import { MAILBOX_WATCHER } from '../../loops/chatsBadge';
import type { ConversationRow } from '../../loops/chatsBadge';
import { watcherId } from '../../loops/screenLoops';
import { Empty } from '../../ui/components';
import { ConversationPanes, DraftField } from '../../ui/conversations';
import { useStore } from '../../ui/hooks';

/** The draft of one chat, and for a watched screen that drafts, the model's draft on request. */
function ChatFoot({ c }: { c: ConversationRow }) {
  const s = useServices();
  const loops = useStore(s.screenLoops.subscribe, s.screenLoops.views);
  const drafting = loops.some((v) => watcherId(v.def.id) === c.watcher_id && v.def.draftMode !== 'mirror');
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

  return (
    <div className="pane-foot">
      <DraftField
        key={`${c.id}:${version}`}
        store={s.chatDrafts}
        id={c.id}
        rows={3}
        placeholder={t('Write a draft. It is kept on this computer; sending goes through Approvals.')}
      />
      {drafting ? (
        <div className="row" style={{ gap: 8, marginTop: 6 }}>
          <button className="btn small" data-chat="draft" onClick={() => void draft()} disabled={busy}>
            <Sparkles size={14} /> {busy ? t('Drafting…') : t('Draft a reply')}
          </button>
          {note ? <span className="faint">{note}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

export function ChatsView() {
  return (
    <ConversationPanes
      keep={(c) => c.watcher_id !== MAILBOX_WATCHER}
      everyMs={5000}
      initial={() => takeHandOver(SESSION.chatJump)}
      searchPlaceholder={t('Search chats')}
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
