import { MessagesSquare } from 'lucide-react';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL, SESSION, takeHandOver } from '../../app/storage';
import { t } from '../../i18n';
import { MAILBOX_WATCHER } from '../../loops/chatsBadge';
import { Empty } from '../../ui/components';
import { ConversationPanes, DraftField } from '../../ui/conversations';

const drafts = createDraftStore(local, LOCAL.chatDrafts, { refuseCommands: true });

export function ChatsView() {
  return (
    <ConversationPanes
      keep={(c) => c.watcher_id !== MAILBOX_WATCHER}
      everyMs={5000}
      initial={() => takeHandOver(SESSION.chatJump)}
      searchPlaceholder={t('Search chats')}
      sub={(c) => c.source_label}
      foot={(c) => (
        <div className="pane-foot">
          <DraftField store={drafts} id={c.id} rows={3} placeholder={t('Write a draft. It is kept on this computer; sending goes through Approvals.')} />
        </div>
      )}
      none={
        <Empty title={t('Choose a conversation')} icon={<MessagesSquare size={28} />}>
          {t('Chats that Korvane reads from your web chat apps appear on the left.')}
        </Empty>
      }
    />
  );
}
