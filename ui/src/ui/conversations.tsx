// Conversation list and message thread, shared by Chats and Email.

import { useEffect, useRef } from 'react';
import type { ConversationRow } from '../loops/chatsBadge';
import { formatDateTime, formatTime, t } from '../i18n';
import { isoDate, whenLabel } from '../views/format';
import { CommandError, Empty, initials, Loading } from './components';
import { useCommand } from './hooks';

export interface MessageRow {
  id: string;
  conversation_id: string;
  direction: string;
  text: string;
  sender_label: string | null;
  ts: number;
}

export function ConversationList({
  rows,
  selected,
  onSelect,
  filter,
}: {
  rows: ConversationRow[];
  selected: string | null;
  onSelect: (id: string) => void;
  filter: string;
}) {
  const f = filter.trim().toLowerCase();
  const shown = rows
    .filter((r) => !f || `${r.contact_label} ${r.preview ?? ''} ${r.source_label}`.toLowerCase().includes(f))
    .sort((a, b) => b.last_msg_ms - a.last_msg_ms);
  if (shown.length === 0) return <Empty title={f ? t('No match') : t('No conversations yet')} />;
  return (
    <ul className="list">
      {shown.map((c) => (
        <li key={c.id} className={`list-item clickable ${c.id === selected ? 'active' : ''}`} onClick={() => onSelect(c.id)}>
          <div className="avatar">{c.avatar_text || initials(c.contact_label)}</div>
          <div style={{ minWidth: 0, flex: 1 }}>
            <div className="row">
              <span className="list-title" style={{ flex: 1 }}>
                {c.contact_label}
              </span>
              <span className="faint" style={{ fontSize: 'var(--fs-xs)' }}>
                {whenLabel(c.last_msg_ms)}
              </span>
            </div>
            <div className="row">
              <span className="list-sub" style={{ flex: 1 }}>
                {c.preview || c.source_label}
              </span>
              {c.unread_count > 0 ? <span className="rail-badge">{c.unread_count > 99 ? '99+' : c.unread_count}</span> : null}
            </div>
          </div>
        </li>
      ))}
    </ul>
  );
}

export function MessageThread({ conversationId }: { conversationId: string }) {
  const msgs = useCommand<MessageRow[]>('db_list_messages', { conversationId }, { everyMs: 5000 });
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => void end.current?.scrollIntoView({ block: 'end' }), [msgs.value?.length]);
  if (msgs.error !== null) return <CommandError cmd="db_list_messages" error={msgs.error} onRetry={msgs.reload} />;
  if (!msgs.value) return <Loading rows={4} />;
  if (msgs.value.length === 0) return <Empty title={t('No messages stored for this conversation')} />;
  const sorted = [...msgs.value].sort((a, b) => a.ts - b.ts);
  return (
    <div>
      {sorted.map((m) => {
        const out = m.direction === 'out' || m.direction === 'outgoing' || m.direction === 'sent';
        return (
          <div key={m.id} className={`bubble-row ${out ? 'out' : ''}`}>
            <div>
              <div className="bubble">{m.text}</div>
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
