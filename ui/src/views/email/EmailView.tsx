import { useEffect, useState } from 'react';
import { Mail } from 'lucide-react';
import { useServices } from '../../app/context';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL } from '../../app/storage';
import { t } from '../../i18n';
import { MAILBOX_WATCHER, type ConversationRow } from '../../loops/chatsBadge';
import { CommandError, Empty, Loading, Pill } from '../../ui/components';
import { ConversationList, MessageThread } from '../../ui/conversations';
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

export function EmailView() {
  const s = useServices();
  const status = useCommand<MailStatus>('mail_credentials_status');
  const convs = useCommand<ConversationRow[]>('db_list_conversations', {}, { everyMs: 10000 });
  const [selected, setSelected] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const rows = (convs.value ?? []).filter((c) => c.watcher_id === MAILBOX_WATCHER);
  const current = rows.find((c) => c.id === selected) ?? null;

  useEffect(() => {
    setSubject(selected ? subjects.get(selected) : '');
    setBody(selected ? bodies.get(selected) : '');
  }, [selected]);

  return (
    <div className="view fill">
      <div className="panes">
        <div className="pane-list">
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
          <div className="search">
            <input className="input" placeholder={t('Search mail')} value={filter} onChange={(e) => setFilter(e.target.value)} />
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
                  <div className="list-sub">{current.preview}</div>
                </div>
              </div>
              <div className="pane-scroll">
                <MessageThread conversationId={current.id} />
              </div>
              <div className="pane-foot stack" style={{ gap: 8 }}>
                <input
                  className="input"
                  placeholder={t('Subject')}
                  value={subject}
                  onChange={(e) => {
                    setSubject(e.target.value);
                    subjects.set(current.id, e.target.value);
                  }}
                />
                <textarea
                  className="textarea"
                  rows={4}
                  placeholder={t('Write a reply draft. It is kept on this computer; sending goes through Approvals.')}
                  value={body}
                  onChange={(e) => {
                    setBody(e.target.value);
                    bodies.set(current.id, e.target.value);
                  }}
                />
              </div>
            </>
          ) : (
            <div style={{ margin: 'auto' }}>
              <Empty title={t('Choose a correspondent')} icon={<Mail size={28} />}>
                {t('Mail that Korvane reads from your mailbox appears on the left, one conversation per correspondent.')}
              </Empty>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
