import { Mail } from 'lucide-react';
import { useServices } from '../../app/context';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL } from '../../app/storage';
import { t } from '../../i18n';
import { MAILBOX_WATCHER } from '../../loops/chatsBadge';
import { CommandError, Empty, Loading, Pill } from '../../ui/components';
import { ConversationPanes, DraftField } from '../../ui/conversations';
import { useCommand } from '../../ui/hooks';

interface MailStatus {
  configured: boolean;
  address: string | null;
  imap_host: string | null;
  has_password: boolean;
  detail: string | null;
}

const bodies = createDraftStore(local, LOCAL.mailDrafts);
const subjects = createDraftStore(local, LOCAL.mailSubjects);

function MailboxLine() {
  const s = useServices();
  const status = useCommand<MailStatus>('mail_credentials_status');
  return (
    <div style={{ padding: 12, borderBottom: '1px solid var(--border)' }}>
      {status.error !== null ? (
        <CommandError cmd="mail_credentials_status" error={status.error} onRetry={status.reload} />
      ) : !status.value ? (
        <Loading rows={1} />
      ) : status.value.configured ? (
        <div className="row">
          <Mail size={15} className="faint" />
          <span className="list-title" style={{ flex: 1 }}>
            {status.value.address}
          </span>
          {status.value.has_password ? <Pill tone="ok">{t('Connected')}</Pill> : <Pill tone="warn">{t('Password missing')}</Pill>}
        </div>
      ) : (
        <div className="row">
          <span className="muted" style={{ flex: 1 }}>
            {t('No mailbox is set up.')}
          </span>
          <button className="btn small" onClick={() => s.nav.go('settings')}>
            {t('Settings')}
          </button>
        </div>
      )}
    </div>
  );
}

export function EmailView() {
  return (
    <ConversationPanes
      keep={(c) => c.watcher_id === MAILBOX_WATCHER}
      everyMs={10000}
      searchPlaceholder={t('Search mail')}
      listTop={<MailboxLine />}
      sub={(c) => c.preview}
      foot={(c) => (
        <div className="pane-foot stack" style={{ gap: 8 }}>
          <DraftField store={subjects} id={c.id} placeholder={t('Subject')} />
          <DraftField store={bodies} id={c.id} rows={4} placeholder={t('Write a reply draft. It is kept on this computer; sending goes through Approvals.')} />
        </div>
      )}
      none={
        <Empty title={t('Choose a correspondent')} icon={<Mail size={28} />}>
          {t('Mail that Korvane reads from your mailbox appears on the left, one conversation per correspondent.')}
        </Empty>
      }
    />
  );
}
