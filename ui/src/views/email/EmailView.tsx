import { Mail } from 'lucide-react';
import { useState } from 'react';
import { useServices } from '../../app/context';
import { createDraftStore } from '../../app/drafts';
import { local, LOCAL } from '../../app/storage';
import { t } from '../../i18n';
import { MAILBOX_WATCHER } from '../../loops/chatsBadge';
import { STATUS_LINES, type MailboxStatus } from '../../loops/mailbox';
import type { ConversationRow } from '../../loops/chatsBadge';
import { CommandError, Empty, Loading, Pill, RefusalNotice } from '../../ui/components';
import { ConversationPanes, DraftField } from '../../ui/conversations';
import { useCommand, useStore } from '../../ui/hooks';

interface MailStatus {
  configured: boolean;
  address: string;
  username: string;
  imap_host: string;
  imap_port: number;
  imap_security: string;
  smtp_host: string;
  smtp_port: number;
  smtp_security: string;
  sent_mailbox: string;
  has_password: boolean;
  password_unknown: boolean;
  detail: string;
}

const bodies = createDraftStore(local, LOCAL.mailDrafts);
const subjects = createDraftStore(local, LOCAL.mailSubjects);

type Form = Record<'address' | 'username' | 'imap_host' | 'imap_port' | 'imap_security' | 'smtp_host' | 'smtp_port' | 'smtp_security' | 'sent_mailbox' | 'password', string>;

function formOf(s: MailStatus | null): Form {
  return {
    address: s?.address ?? '',
    username: s?.username ?? '',
    imap_host: s?.imap_host ?? '',
    imap_port: s?.imap_port ? String(s.imap_port) : '993',
    imap_security: s?.imap_security || 'tls',
    smtp_host: s?.smtp_host ?? '',
    smtp_port: s?.smtp_port ? String(s.smtp_port) : '465',
    smtp_security: s?.smtp_security || 'tls',
    sent_mailbox: s?.sent_mailbox || 'Sent',
    password: '',
  };
}

function AccountForm({ status, onSaved, onCancel }: { status: MailStatus | null; onSaved: () => void; onCancel?: () => void }) {
  const s = useServices();
  const [f, setF] = useState<Form>(() => formOf(status));
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const field = (key: keyof Form, label: string, type = 'text') => (
    <label className="stack" style={{ gap: 2 }}>
      <span className="faint">{label}</span>
      <input className="input" type={type} aria-label={label} value={f[key]} onChange={(e) => setF({ ...f, [key]: e.target.value })} />
    </label>
  );
  const security = (key: 'imap_security' | 'smtp_security', label: string) => (
    <label className="stack" style={{ gap: 2 }}>
      <span className="faint">{label}</span>
      <select className="input" aria-label={label} value={f[key]} onChange={(e) => setF({ ...f, [key]: e.target.value })}>
        <option value="tls">TLS</option>
        <option value="starttls">STARTTLS</option>
      </select>
    </label>
  );
  const save = async () => {
    setBusy(true);
    setError(null);
    const port = (v: string) => (/^\d+$/.test(v.trim()) ? Number(v.trim()) : -1);
    const { password, ...rest } = f;
    try {
      await s.invoke('mail_set_credentials', {
        account: { ...rest, imap_port: port(f.imap_port), smtp_port: port(f.smtp_port) },
        password,
      });
      s.mailbox.accountChanged('setup');
      onSaved();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="stack" style={{ gap: 8, padding: 12, borderBottom: '1px solid var(--border)' }}>
      {status ? null : <span className="muted">{t('No mailbox is set up.')}</span>}
      {field('address', t('Mail address'))}
      {field('username', t('Sign-in name (empty: the mail address)'))}
      {field('password', t('Password or app password'), 'password')}
      <div className="row" style={{ gap: 8 }}>
        {field('imap_host', t('Incoming (IMAP) server'))}
        {field('imap_port', t('Port'))}
        {security('imap_security', t('Incoming security'))}
      </div>
      <div className="row" style={{ gap: 8 }}>
        {field('smtp_host', t('Outgoing (SMTP) server'))}
        {field('smtp_port', t('Port'))}
        {security('smtp_security', t('Outgoing security'))}
      </div>
      {field('sent_mailbox', t('Sent folder'))}
      {error !== null ? <RefusalNotice inline error={error} /> : null}
      <div className="row" style={{ gap: 8 }}>
        <button className="btn primary small" data-mail="save" disabled={busy} onClick={() => void save()}>
          {t('Save mailbox')}
        </button>
        {onCancel ? (
          <button className="btn small" onClick={onCancel}>
            {t('Cancel')}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function statusPill(st: MailboxStatus) {
  if (st.state === 'ok') return <Pill tone="ok">{t('Connected')}</Pill>;
  if (st.state === 'stopped') return <Pill tone="danger">{t('Signed out')}</Pill>;
  if (st.state === 'degraded') return <Pill tone="warn">{t('Trying again')}</Pill>;
  return null;
}

function MailboxPanel() {
  const s = useServices();
  const status = useCommand<MailStatus>('mail_credentials_status');
  const watch = useStore(s.mailboxStatus.subscribe, s.mailboxStatus.get);
  const [editing, setEditing] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const act = async (fn: () => Promise<string>) => {
    setBusy(true);
    setProblem(null);
    try {
      setNote(await fn());
    } catch (err) {
      setNote(null);
      setProblem(err);
    } finally {
      setBusy(false);
    }
  };
  const probe = () =>
    act(async () => {
      const r = await s.invoke<{ ok: boolean; detail: string }>('mail_probe');
      s.mailbox.accountChanged('probe');
      return r.ok ? t('Reading and sending both work.') : t('Reading works; sending could not be confirmed.');
    });
  const checkNow = () => act(async () => ((await s.mailbox.checkNow()) === 'busy' ? t('A check is already running.') : t('Checked just now.')));
  const clear = () =>
    act(async () => {
      await s.invoke('mail_clear_credentials');
      s.mailbox.accountChanged('setup');
      status.reload();
      return t('The mailbox was removed from Korvane.');
    });

  if (status.error !== null) return <CommandError cmd="mail_credentials_status" error={status.error} onRetry={status.reload} />;
  if (!status.value) return <Loading rows={1} />;
  const st = status.value;
  if (!st.configured || editing) {
    return (
      <AccountForm
        status={st.configured ? st : null}
        onSaved={() => {
          setEditing(false);
          status.reload();
        }}
        onCancel={st.configured ? () => setEditing(false) : undefined}
      />
    );
  }
  return (
    <div className="stack" style={{ gap: 6, padding: 12, borderBottom: '1px solid var(--border)' }}>
      <div className="row">
        <Mail size={15} className="faint" />
        <span className="list-title" style={{ flex: 1 }}>
          {st.address}
        </span>
        {st.has_password ? statusPill(watch) : <Pill tone="warn">{t('Password missing')}</Pill>}
      </div>
      {watch.state === 'degraded' || watch.state === 'stopped' ? <div className="muted">{t(STATUS_LINES[watch.key])}</div> : null}
      <div className="row" style={{ gap: 6, flexWrap: 'wrap' }}>
        <button className="btn small" data-mail="probe" disabled={busy} onClick={() => void probe()}>
          {t('Test')}
        </button>
        <button className="btn small" data-mail="check" disabled={busy} onClick={() => void checkNow()}>
          {t('Check now')}
        </button>
        <button className="btn small" onClick={() => setEditing(true)}>
          {t('Edit')}
        </button>
        <button className="btn small" disabled={busy} onClick={() => void clear()}>
          {t('Remove')}
        </button>
      </div>
      {note ? <div className="muted" data-mail="note">{note}</div> : null}
      {problem !== null ? <RefusalNotice inline error={problem} /> : null}
    </div>
  );
}

function ReplyFoot({ c }: { c: ConversationRow }) {
  const s = useServices();
  const status = useCommand<MailStatus>('mail_credentials_status');
  const [note, setNote] = useState<string | null>(null);
  const propose = () => {
    const subject = subjects.get(c.id).trim() || `Re: ${c.preview ?? ''}`.trim();
    const text = bodies.get(c.id);
    const account = status.value?.address ?? '';
    if (!text.trim() || !account) {
      setNote(t('Write the reply first.'));
      return;
    }
    const r = s.approvals.admit({
      kind: 'reply',
      title: t('Email reply to {name}', { name: c.contact_label }),
      body: [text],
      draft: text,
      source: { kind: 'conv', ref: c.id },
      hash: `mail-reply:${c.id}:${text.length}:${subject}`,
      handler: 'mail-send',
      handlerPayload: { account, to: c.contact_label, subject, text, inReplyTo: '', references: '', conversationId: c.id },
      contact: c.contact_label,
    });
    setNote(r.admitted ? t('The reply waits in Approvals. Nothing is sent until you approve it.') : t('This reply is already waiting in Approvals.'));
  };
  return (
    <div className="pane-foot stack" style={{ gap: 8 }}>
      <DraftField store={subjects} id={c.id} placeholder={t('Subject')} />
      <DraftField store={bodies} id={c.id} rows={4} placeholder={t('Write a reply draft. It is kept on this computer; sending goes through Approvals.')} />
      <div className="row" style={{ gap: 8 }}>
        <button className="btn primary small" data-mail="propose" onClick={propose}>
          {t('Send for approval')}
        </button>
        {note ? <span className="muted">{note}</span> : null}
      </div>
    </div>
  );
}

export function EmailView() {
  return (
    <ConversationPanes
      keep={(c) => c.watcher_id === MAILBOX_WATCHER}
      everyMs={10000}
      searchPlaceholder={t('Search mail')}
      listTop={<MailboxPanel />}
      sub={(c) => c.preview}
      foot={(c) => <ReplyFoot c={c} />}
      none={
        <Empty title={t('Choose a correspondent')} icon={<Mail size={28} />}>
          {t('Mail that Korvane reads from your mailbox appears on the left, one conversation per correspondent.')}
        </Empty>
      }
    />
  );
}
