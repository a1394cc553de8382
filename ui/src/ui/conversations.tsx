// The conversation panes shared by Chats and Email: a searchable list of
// conversations, the chosen one's thread and a draft kept per conversation.

import { Fragment, useEffect, useRef, useState, type ReactNode } from 'react';
import type { DraftStore } from '../loops/drafts';
import type { ConversationRow } from '../loops/chatsBadge';
import { formatDateTime, formatTime, t } from '../i18n';
import { isoDate, whenLabel } from './format';
import { CommandError, Empty, initials, Loading } from './components';
import { DeleteButton, useRun } from './forms';
import { useCommand } from './hooks';

export interface MessageRow {
  id: string;
  conversation_id: string;
  direction: string;
  text: string;
  sender_label: string | null;
  ts: number;
}

/** Who a conversation is with as the panes show it: a name, and a line under it (an address) when it says more. */
export interface Party {
  name: string;
  detail?: string;
}

const byLabel = (c: ConversationRow): Party => ({ name: c.contact_label });
const DETAIL_STYLE = { fontSize: 'var(--fs-xs)', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' } as const;

/** A stored picture: a data URL, or the Base64 JPEG a chat app's reader keeps. */
const avatarSrc = (thumb: string) => (thumb.startsWith('data:image/') ? thumb : `data:image/jpeg;base64,${thumb}`);

function ConversationList({
  rows,
  selected,
  onSelect,
  filter,
  drafted,
  party,
}: {
  rows: ConversationRow[];
  selected: string | null;
  onSelect: (id: string) => void;
  filter: string;
  drafted: (c: ConversationRow) => boolean;
  party: (c: ConversationRow) => Party;
}) {
  const f = filter.trim().toLowerCase();
  const shown = rows
    .filter((r) => !f || `${r.contact_label} ${party(r).name} ${r.preview ?? ''} ${r.source_label}`.toLowerCase().includes(f))
    .sort((a, b) => b.last_msg_ms - a.last_msg_ms);
  if (shown.length === 0) return <Empty title={f ? t('No match') : t('No conversations yet')} />;
  return (
    <ul className="list">
      {shown.map((c) => {
        const who = party(c);
        return (
          <li key={c.id} className={`list-item clickable ${c.id === selected ? 'active' : ''}`} onClick={() => onSelect(c.id)}>
            <div className="avatar">
              {c.avatar_thumb ? (
                <img src={avatarSrc(c.avatar_thumb)} alt="" width={30} height={30} style={{ borderRadius: 'inherit', display: 'block' }} />
              ) : (
                c.avatar_text || initials(c.contact_label)
              )}
            </div>
            <div style={{ minWidth: 0, flex: 1 }}>
              <div className="row">
                <span className="list-title" style={{ flex: 1 }}>
                  {who.name}
                </span>
                <span className="faint" style={{ fontSize: 'var(--fs-xs)' }}>
                  {whenLabel(c.last_msg_ms)}
                </span>
              </div>
              {who.detail ? (
                <div className="faint" data-party-detail style={DETAIL_STYLE}>
                  {who.detail}
                </div>
              ) : null}
              <div className="row">
                <span className="list-sub" style={{ flex: 1 }}>
                  {c.preview || c.source_label}
                </span>
                {drafted(c) ? <span className="pill" data-drafted>{t('Draft')}</span> : null}
                {c.unread_count > 0 ? <span className="rail-badge">{c.unread_count > 99 ? '99+' : c.unread_count}</span> : null}
              </div>
            </div>
          </li>
        );
      })}
    </ul>
  );
}

/**
 * The stored messages of one conversation. `version` reloads them when it
 * changes; `empty` stands in for the no-messages line; `extra` adds to a
 * message under its bubble.
 */
export function MessageThread({
  conversationId,
  version,
  empty,
  extra,
}: {
  conversationId: string;
  version?: number;
  empty?: ReactNode;
  extra?: (m: MessageRow) => ReactNode;
}) {
  const msgs = useCommand<MessageRow[]>('db_list_messages', { conversationId }, { everyMs: 5000 });
  const end = useRef<HTMLDivElement>(null);
  const { reload } = msgs;
  useEffect(() => {
    if (version) reload();
  }, [version, reload]);
  useEffect(() => void end.current?.scrollIntoView({ block: 'end' }), [msgs.value?.length]);
  if (msgs.error !== null) return <CommandError cmd="db_list_messages" error={msgs.error} onRetry={msgs.reload} />;
  if (!msgs.value) return <Loading rows={4} />;
  if (msgs.value.length === 0) return <>{empty ?? <Empty title={t('No messages stored for this conversation')} />}</>;
  const sorted = [...msgs.value].sort((a, b) => a.ts - b.ts);
  return (
    <div>
      {sorted.map((m) => {
        const out = m.direction === 'out' || m.direction === 'outgoing' || m.direction === 'sent';
        return (
          <div key={m.id} className={`bubble-row ${out ? 'out' : ''}`}>
            <div>
              <div className="bubble">{m.text}</div>
              {extra?.(m)}
              <div className="bubble-meta" style={{ textAlign: out ? 'right' : 'left' }}>
                {m.sender_label ? `${m.sender_label} · ` : ''}
                {isoDate(m.ts) === isoDate(Date.now()) ? formatTime(m.ts) : formatDateTime(m.ts)}
              </div>
            </div>
          </div>
        );
      })}
      <div ref={end} />
    </div>
  );
}

/** List and thread of the conversations `keep` lets through; `foot` renders under the chosen thread. */
export function ConversationPanes({
  keep,
  everyMs,
  initial,
  searchPlaceholder,
  listTop,
  sub,
  foot,
  none,
  thread,
  hasDraft,
  party = byLabel,
  onRows,
}: {
  keep: (c: ConversationRow) => boolean;
  everyMs: number;
  initial?: () => string | null;
  searchPlaceholder: string;
  listTop?: ReactNode;
  sub: (c: ConversationRow) => ReactNode;
  foot: (c: ConversationRow) => ReactNode;
  none: ReactNode;
  /** The chosen conversation's thread, when a view shows more than the stored messages. */
  thread?: (c: ConversationRow) => ReactNode;
  /** A reply draft the view keeps on this computer for the conversation. */
  hasDraft?: (c: ConversationRow) => boolean;
  /** Who each conversation is with; its contact label when not given. */
  party?: (c: ConversationRow) => Party;
  /** The listed conversations `keep` let through, each time the list is read. */
  onRows?: (rows: ConversationRow[]) => void;
}) {
  const convs = useCommand<ConversationRow[]>('db_list_conversations', {}, { everyMs });
  // Reply drafts the store holds (kept as messages of their own) count as well.
  const storedDrafts = useCommand<string[]>('db_list_drafted_conversation_ids', {}, { everyMs });
  const draftIds = new Set(storedDrafts.value ?? []);
  const drafted = (c: ConversationRow) => draftIds.has(c.id) || !!hasDraft?.(c);
  const remove = useRun();
  const [selected, setSelected] = useState<string | null>(initial ?? null);
  const [filter, setFilter] = useState('');
  const rows = (convs.value ?? []).filter(keep);
  const current = rows.find((c) => c.id === selected) ?? null;
  useEffect(() => {
    if (convs.value) onRows?.(convs.value.filter(keep));
  }, [convs.value]); // eslint-disable-line react-hooks/exhaustive-deps
  const head = current ? party(current) : null;

  return (
    <div className="view fill">
      <div className="panes">
        <div className="pane-list">
          {listTop}
          <div className="search">
            <input className="input" placeholder={searchPlaceholder} value={filter} onChange={(e) => setFilter(e.target.value)} />
          </div>
          {convs.error !== null ? (
            <div style={{ padding: 12 }}>
              <CommandError cmd="db_list_conversations" error={convs.error} onRetry={convs.reload} />
            </div>
          ) : !convs.value ? (
            <Loading rows={5} />
          ) : (
            <ConversationList rows={rows} selected={selected} onSelect={setSelected} filter={filter} drafted={drafted} party={party} />
          )}
        </div>
        <div className="pane-main">
          {current && head ? (
            <>
              <div className="pane-head">
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className="list-title">{head.name}</div>
                  {head.detail ? (
                    <div className="faint" data-party-detail style={DETAIL_STYLE}>
                      {head.detail}
                    </div>
                  ) : null}
                  <div className="list-sub">{sub(current)}</div>
                </div>
                {/* Forgets Korvane's copy; the chat or mailbox itself is not touched, and reading it again brings it back. */}
                <DeleteButton
                  label={t('Forget')}
                  disabled={remove.busy}
                  onConfirm={() =>
                    void remove.runThen('db_delete_conversation', { id: current.id }, () => {
                      setSelected(null);
                      convs.reload();
                      storedDrafts.reload();
                    })()
                  }
                />
              </div>
              {remove.shown}
              <div className="pane-scroll">
                {thread ? <Fragment key={current.id}>{thread(current)}</Fragment> : <MessageThread conversationId={current.id} />}
              </div>
              {/* Keyed by conversation so its drafts are read afresh on every switch. */}
              <Fragment key={current.id}>{foot(current)}</Fragment>
            </>
          ) : (
            <div style={{ margin: 'auto' }}>{none}</div>
          )}
        </div>
      </div>
    </div>
  );
}

/** A text field whose content is kept in `store` under the conversation's id. */
export function DraftField({
  store,
  id,
  placeholder,
  rows,
}: {
  store: DraftStore;
  id: string;
  placeholder: string;
  /** Lines of a multi-line box; a single-line input without. */
  rows?: number;
}) {
  const [text, setText] = useState(() => store.get(id));
  const change = (v: string) => {
    setText(v);
    store.set(id, v);
  };
  return rows === undefined ? (
    <input className="input" placeholder={placeholder} value={text} onChange={(e) => change(e.target.value)} />
  ) : (
    <textarea className="textarea" rows={rows} placeholder={placeholder} value={text} onChange={(e) => change(e.target.value)} />
  );
}
