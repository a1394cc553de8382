import { useEffect, useState } from 'react';
import { MessagesSquare } from 'lucide-react';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL, SESSION, takeHandOver } from '../../app/storage';
import { t } from '../../i18n';
import { MAILBOX_WATCHER, type ConversationRow } from '../../loops/chatsBadge';
import { CommandError, Empty, Loading } from '../../ui/components';
import { ConversationList, MessageThread } from '../../ui/conversations';
import { useCommand } from '../../ui/hooks';

const drafts = createDraftStore(local, LOCAL.chatDrafts, { refuseCommands: true });

export function ChatsView() {
  const convs = useCommand<ConversationRow[]>('db_list_conversations', {}, { everyMs: 5000 });
  const [selected, setSelected] = useState<string | null>(() => takeHandOver(SESSION.chatJump));
  const [filter, setFilter] = useState('');
  const [draft, setDraft] = useState('');
  const rows = (convs.value ?? []).filter((c) => c.watcher_id !== MAILBOX_WATCHER);
  const current = rows.find((c) => c.id === selected) ?? null;

  useEffect(() => void setDraft(selected ? drafts.get(selected) : ''), [selected]);

  return (
    <div className="view fill">
      <div className="panes">
        <div className="pane-list">
          <div className="search">
            <input className="input" placeholder={t('Search chats')} value={filter} onChange={(e) => setFilter(e.target.value)} />
          </div>
          {convs.error !== null ? (
            <div style={{ padding: 12 }}>
              <CommandError cmd="db_list_conversations" error={convs.error} onRetry={convs.reload} />
            </div>
          ) : !convs.value ? (
            <Loading rows={5} />
          ) : (
            <ConversationList rows={rows} selected={selected} onSelect={setSelected} filter={filter} />
          )}
        </div>
        <div className="pane-main">
          {current ? (
            <>
              <div className="pane-head">
                <div>
                  <div className="list-title">{current.contact_label}</div>
                  <div className="list-sub">{current.source_label}</div>
                </div>
              </div>
              <div className="pane-scroll">
                <MessageThread conversationId={current.id} />
              </div>
              <div className="pane-foot">
                <textarea
                  className="textarea"
                  rows={3}
                  placeholder={t('Write a draft. It is kept on this computer; sending goes through Approvals.')}
                  value={draft}
                  onChange={(e) => {
                    setDraft(e.target.value);
                    drafts.set(current.id, e.target.value);
                  }}
                />
              </div>
            </>
          ) : (
            <div style={{ margin: 'auto' }}>
              <Empty title={t('Choose a conversation')} icon={<MessagesSquare size={28} />}>
                {t('Chats that Korvane reads from your web chat apps appear on the left.')}
              </Empty>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
