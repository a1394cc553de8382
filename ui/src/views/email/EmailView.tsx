import { Mail, Paperclip } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useServices } from '../../ui/context';
import { createDraftStore } from '../../loops/drafts';
import { local, LOCAL, SESSION, takeHandOver } from '../../loops/storage';
import { plural, t } from '../../i18n';
import { MAILBOX_WATCHER } from '../../loops/chatsBadge';
import {
  addressForm,
  mailErrorSentence,
  messageToAnswer,
  oneLine,
  replyTarget,
  STATUS_LINES,
  type MailboxStatus,
  type ReadMessage,
} from '../../loops/mailbox';
import type { ConversationRow } from '../../loops/chatsBadge';
import { CommandError, Empty, Loading, Pill, RefusalNotice } from '../../ui/components';
import { ConversationPanes, DraftField, MessageThread, type MessageRow, type Party } from '../../ui/conversations';
import { useCommand, useReportShown, useStore } from '../../ui/hooks';
import { bytesLabel } from '../../ui/format';
import { mailStatusLine } from './mailStatus';
import { mailParties, mailParty, mailReplyProposal, namesKey, type MailParty } from './correspondent';
import { accountProblems, keepsSavedPassword, PROVIDER_PAGES, type AccountForm as Form, type FieldName } from './accountForm';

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

/** The provider pages that explain app passwords, opened in the browser. */
function ProviderHelp() {
  const s = useServices();
  const [note, setNote] = useState<string | null>(null);
  return (
    <div className="stack" style={{ gap: 4 }}>
      <span className="faint">{t('Gmail, Yahoo, Zoho and iCloud need an app password. Get one here:')}</span>
      <div className="row" style={{ gap: 6, flexWrap: 'wrap' }}>
        {PROVIDER_PAGES.map((p) => (
          <button
            key={p.provider}
            className="btn small"
            data-mail-help={p.provider}
            title={p.page}
            onClick={() =>
              s.invoke('mail_open_provider_help', { provider: p.provider }).then(
                () => setNote(null),
                (err) => setNote(`${mailErrorSentence(err).sentence} ${p.page}`),
              )
            }
          >
            {p.label}
          </button>
        ))}
      </div>
      {note ? <span className="muted">{note}</span> : null}
    </div>
  );
}

function AccountForm({ status, notice, onSaved, onCancel }: { status: MailStatus | null; notice?: string; onSaved: () => void; onCancel?: () => void }) {
  const s = useServices();
  const [f, setF] = useState<Form>(() => formOf(status));
  const [problems, setProblems] = useState<Partial<Record<FieldName, string>>>({});
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  // The saved password stays when the field is left empty, as long as the address and the servers stay too.
  const keepsPassword = keepsSavedPassword(status, f);
  const problem = (key: FieldName) =>
    problems[key] ? (
      <span style={{ color: 'var(--danger)', fontSize: 'var(--fs-xs)' }} data-mail-problem={key}>
        {problems[key]}
      </span>
    ) : null;
  // A narrow field (a port) has its problem said under its whole row.
  const field = (key: FieldName, label: string, opts: { type?: string; placeholder?: string; width?: string } = {}) => (
    <label className="stack" style={{ gap: 2, minWidth: 0, flex: opts.width ? `0 0 ${opts.width}` : 1 }}>
      <span className="faint">{label}</span>
      <input
        className="input"
        style={{ width: '100%', minWidth: 0 }}
        type={opts.type ?? 'text'}
        aria-label={label}
        aria-invalid={problems[key] ? true : undefined}
        placeholder={opts.placeholder}
        value={f[key]}
        onChange={(e) => setF({ ...f, [key]: e.target.value })}
      />
      {opts.width ? null : problem(key)}
    </label>
  );
  const security = (key: 'imap_security' | 'smtp_security', label: string) => (
    <label className="stack" style={{ gap: 2, minWidth: 0, flex: 1 }}>
      <span className="faint">{label}</span>
      <select className="input" style={{ width: '100%', minWidth: 0 }} aria-label={label} value={f[key]} onChange={(e) => setF({ ...f, [key]: e.target.value })}>
        <option value="tls">TLS</option>
        <option value="starttls">STARTTLS</option>
      </select>
    </label>
  );
  const save = async () => {
    const found = accountProblems(f, keepsPassword);
    setProblems(found);
    setError(null);
    if (Object.keys(found).length > 0) return;
    setBusy(true);
    const { password, ...rest } = f;
    try {
      await s.invoke('mail_set_credentials', {
        account: { ...rest, imap_port: Number(f.imap_port.trim()), smtp_port: Number(f.smtp_port.trim()) },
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
    <div className="stack" style={{ gap: 8, padding: 12, borderBottom: '1px solid var(--border)', minWidth: 0 }}>
      {status ? null : notice ? (
        <span className="refusal-inline" data-mail="status">
          {notice}
        </span>
      ) : (
        <span className="muted">{t('No mailbox is set up.')}</span>
      )}
      {field('address', t('Mail address'))}
      {field('username', t('Sign-in name (empty: the mail address)'))}
      {field('password', t('Password or app password'), {
        type: 'password',
        placeholder: keepsPassword ? t('Leave empty to keep the saved password') : undefined,
      })}
      <ProviderHelp />
      {field('imap_host', t('Incoming (IMAP) server'))}
      <div className="row" style={{ gap: 8, alignItems: 'flex-start', minWidth: 0 }}>
        {field('imap_port', t('Port'), { width: '5.5em' })}
        {security('imap_security', t('Incoming security'))}
      </div>
      {problem('imap_port')}
      {field('smtp_host', t('Outgoing (SMTP) server'))}
      <div className="row" style={{ gap: 8, alignItems: 'flex-start', minWidth: 0 }}>
        {field('smtp_port', t('Port'), { width: '5.5em' })}
        {security('smtp_security', t('Outgoing security'))}
      </div>
      {problem('smtp_port')}
      {field('sent_mailbox', t('Sent folder'))}
      {error !== null ? (
        <div data-mail="save-error">
          <RefusalNotice inline error={error} sentence={mailErrorSentence(error).sentence} />
        </div>
      ) : null}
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

/** What the watch says about the last failure: a certificate problem is named as one, not as silence. */
function watchLine(st: MailboxStatus) {
  if (st.state !== 'degraded' && st.state !== 'stopped') return null;
  if (st.cause?.cls === 'tls') return <div className="muted" data-mail="watch-line">{st.cause.sentence}</div>;
  return (
    <div className="muted" data-mail="watch-line">
      {t(STATUS_LINES[st.key])}
      {st.cause ? <div className="faint">{st.cause.sentence}</div> : null}
    </div>
  );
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
  const checkNow = () =>
    act(async () => {
      const r = await s.mailbox.checkNow();
      if (r === 'busy') return t('A check is already running.');
      // Shown as the failed test is: a check that could not read the mail is no check done.
      if (r !== 'ran') throw r.failed;
      return t('Checked just now.');
    });
  const older = () =>
    act(async () => {
      const n = await s.mailbox.listOlder();
      return plural('1 older message listed.', '{n} older messages listed.', n);
    });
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
  // The core's status sentence; a stored account that cannot be used says so above the form.
  const line = mailStatusLine(st);
  if (!st.configured || editing) {
    return (
      <AccountForm
        status={st.configured ? st : null}
        notice={/re-enter it/i.test(st.detail) ? line.text : undefined}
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
        {st.has_password ? statusPill(watch) : line.passwordMissing ? <Pill tone="warn">{t('Password missing')}</Pill> : null}
      </div>
      {line.text ? (
        <div className={line.tone === 'warn' ? 'refusal-inline' : 'hint'} data-mail="status">
          {line.text}
        </div>
      ) : null}
      {watchLine(watch)}
      {s.mailbox.olderMail() ? (
        <div className="row" style={{ gap: 6, flexWrap: 'wrap' }}>
          <span className="muted" style={{ flex: 1 }}>
            {t('Only the newest 200 messages are checked on their own.')}
          </span>
          <button className="btn small" data-mail="older" disabled={busy} onClick={() => void older()}>
            {t('Show older mail')}
          </button>
        </div>
      ) : null}
      <div className="row" style={{ gap: 6, flexWrap: 'wrap' }}>
        <button className="btn small" data-mail="probe" disabled={busy} onClick={() => void probe()}>
          {t('Test')}
        </button>
        <button className="btn small" data-mail="check" disabled={busy} onClick={() => void checkNow()}>
          {t('Check now')}
        </button>
        <button className="btn small" data-mail="edit" onClick={() => setEditing(true)}>
          {t('Edit')}
        </button>
        <button className="btn small" disabled={busy} onClick={() => void clear()}>
          {t('Remove')}
        </button>
      </div>
      {note ? <div className="muted" data-mail="note">{note}</div> : null}
      {problem !== null ? <RefusalNotice inline error={problem} sentence={mailErrorSentence(problem).sentence} /> : null}
    </div>
  );
}

/** What opening a conversation read from the mailbox. */
type OpenRead = { state: 'reading' } | { state: 'read'; messages: ReadMessage[] } | { state: 'failed'; error: string };

/** The stored messages, read afresh from the mailbox when the conversation opens, with their attachments. */
function EmailThread({ c, read, onRead }: { c: ConversationRow; read: OpenRead | undefined; onRead: (r: OpenRead) => void }) {
  const s = useServices();
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let alive = true;
    onRead({ state: 'reading' });
    s.mailbox.readCorrespondent(c.contact_label).then(
      (messages) => {
        if (!alive) return;
        onRead({ state: 'read', messages });
        setVersion((v) => v + 1);
      },
      (err) => alive && onRead({ state: 'failed', error: mailErrorSentence(err).sentence }),
    );
    return () => {
      alive = false;
    };
  }, [c.contact_label]); // eslint-disable-line react-hooks/exhaustive-deps
  const attachments = new Map((read?.state === 'read' ? read.messages : []).map((r) => [r.id, r.message.attachments]));
  const extra = (m: MessageRow) => {
    const list = attachments.get(m.id);
    if (!list?.length) return null;
    return (
      <ul className="bubble-meta" data-mail="attachments" style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {list.map((a, i) => (
          <li key={i} className="row" style={{ gap: 4 }}>
            <Paperclip size={12} />
            <span>{a.name || t('Unnamed attachment')}</span>
            <span className="faint">{bytesLabel(a.bytes)}</span>
          </li>
        ))}
      </ul>
    );
  };
  return (
    <>
      {read?.state === 'failed' ? <div className="muted" data-mail="read-failed">{read.error}</div> : null}
      <MessageThread
        conversationId={c.id}
        version={version}
        extra={extra}
        empty={read?.state === 'reading' ? <Loading rows={3} /> : undefined}
      />
    </>
  );
}

function ReplyFoot({ c, party, read }: { c: ConversationRow; party: MailParty; read: OpenRead | undefined }) {
  const s = useServices();
  const status = useCommand<MailStatus>('mail_credentials_status');
  const [note, setNote] = useState<string | null>(null);
  const account = status.value?.address ?? '';
  const answered = read?.state === 'read' ? messageToAnswer(read.messages.map((r) => r.message), addressForm(account)) : null;
  const target = answered ? replyTarget(answered.meta) : null;
  const propose = () => {
    // A header line cannot break: whatever was pasted into the field goes out on one line.
    const subject = oneLine(subjects.get(c.id)) || (target?.subject ?? '');
    const text = bodies.get(c.id);
    if (!text.trim() || !account) {
      setNote(t('Write the reply first.'));
      return;
    }
    if (!subject) {
      setNote(t('Give the reply a subject.'));
      return;
    }
    const proposal = mailReplyProposal(c, party, {
      account,
      subject,
      text,
      target,
      carries: s.quoteAttachments.forReply(c.id, text),
      title: (who) => t('Email reply to {name}', { name: who }),
    });
    if (!proposal) {
      setNote(t('This conversation has no address a reply could go to.'));
      return;
    }
    const r = s.approvals.admit(proposal);
    if (r.admitted) s.quoteAttachments.proposed(c.id);
    setNote(r.admitted ? t('The reply waits in Approvals. Nothing is sent until you approve it.') : t('This reply is already waiting in Approvals.'));
  };
  return (
    <div className="pane-foot stack" style={{ gap: 8 }}>
      <DraftField store={subjects} id={c.id} placeholder={target?.subject || t('Subject')} />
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

/**
 * The customer's name of each listed conversation, read from the register when
 * the view opens and whenever the list's conversations or their links change.
 */
function useMailParties(rows: readonly ConversationRow[]): (c: ConversationRow) => MailParty {
  const s = useServices();
  const reportShown = useReportShown();
  const key = namesKey(rows);
  const [parties, setParties] = useState<ReadonlyMap<string, MailParty>>(new Map());
  useEffect(() => {
    let alive = true;
    void mailParties(s.invoke, rows, reportShown).then((m) => alive && setParties(m));
    return () => {
      alive = false;
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return useMemo(() => (c: ConversationRow) => parties.get(c.id) ?? mailParty(c, null), [parties]);
}

const shown = (p: MailParty): Party => ({ name: p.name, detail: p.address || undefined });

export function EmailView() {
  const [reads, setReads] = useState<Record<string, OpenRead>>({});
  const readOf = (id: string) => (r: OpenRead) => setReads((prev) => ({ ...prev, [id]: r }));
  const [rows, setRows] = useState<readonly ConversationRow[]>([]);
  const partyOf = useMailParties(rows);
  return (
    <ConversationPanes
      onRows={setRows}
      party={(c) => shown(partyOf(c))}
      keep={(c) => c.watcher_id === MAILBOX_WATCHER}
      // Another page handing over a conversation (a quote put in its reply) opens it.
      initial={() => takeHandOver(SESSION.chatJump)}
      hasDraft={(c) => bodies.get(c.id).trim() !== ''}
      everyMs={10000}
      searchPlaceholder={t('Search mail')}
      listTop={<MailboxPanel />}
      sub={(c) => c.preview}
      thread={(c) => <EmailThread c={c} read={reads[c.id]} onRead={readOf(c.id)} />}
      foot={(c) => <ReplyFoot c={c} party={partyOf(c)} read={reads[c.id]} />}
      none={
        <Empty title={t('Choose a correspondent')} icon={<Mail size={28} />}>
          {t('Mail that Korvane reads from your mailbox appears on the left, one conversation per correspondent.')}
        </Empty>
      }
    />
  );
}
