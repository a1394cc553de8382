import { useState } from 'react';
import { Send } from 'lucide-react';
import { useServices } from '../../ui/context';
import { createDraftStore } from '../../loops/drafts';
import { local, LOCAL, session, SESSION } from '../../loops/storage';
import { formatDate, formatNumber, t } from '../../i18n';
import { MAILBOX_WATCHER, type ConversationRow } from '../../loops/chatsBadge';
import { amountCanon, proposeQuotePaid, quotesOfSheet } from '../../loops/quotes';
import type { QuoteRow } from '../../queue/carriedQuote';
import { Pill } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';

const mailDrafts = createDraftStore(local, LOCAL.mailDrafts);

/** Conversations a reply can go out in: a linked web chat app's chats and the mailbox. */
const canReply = (c: ConversationRow) => c.watcher_id === MAILBOX_WATCHER || !!c.watcher_id?.startsWith('web-');

export function quoteRowLabel(state: string): string {
  switch (state) {
    case 'sent':
      return t('Quote sent');
    case 'accepted':
      return t('Quote accepted');
    case 'paid':
      return t('Quote paid');
    default:
      return state;
  }
}

/** The quotes that went out from one sheet, and sending it as a quote in a conversation's reply. */
/** `name` reads the sheet's name as it stands when a card or a draft is made. */
export function SheetQuotes({ sheetId, name, result }: { sheetId: string; name: () => string; result: number | null }) {
  const s = useServices();
  const changed = useStore(s.quotesChanged.subscribe, s.quotesChanged.get);
  const quotes = useCommand<QuoteRow[]>('db_list_quotes', { changed });
  const conversations = useCommand<ConversationRow[]>('db_list_conversations');
  const act = useRun();
  const [to, setTo] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const rows = quotesOfSheet(quotes.value ?? [], sheetId);
  const targets = (conversations.value ?? []).filter(canReply).sort((a, b) => b.last_msg_ms - a.last_msg_ms);
  const amount = result === null ? '' : formatNumber(Math.round(result * 1e6) / 1e6);

  const mark = async (q: QuoteRow, state: 'accepted' | 'sent') => {
    // Every list of quotes reads again, so the sheet list and this panel say the same.
    if ((await act.run('db_set_quote_state', { cardId: q.card_id, newState: state })).ok) s.quotesChanged.set(Date.now());
  };
  const askPaid = (q: QuoteRow) => {
    const amountText = q.amount_canon ?? '—';
    const r = proposeQuotePaid(s.approvals.admit, q, {
      title: t('Mark the quote to {contact} as paid?', { contact: q.contact }),
      subtitle: t('{name}: {amount}', { name: name() || t('Untitled sheet'), amount: amountText }),
      body: [t('Approve once the payment for this quote has arrived.')],
      stakes: [t('Nothing is sent. The quote is closed as paid in your records.')],
    });
    setNote(r.admitted || r.reason === 'duplicate' ? t('A card waits in Approvals. The quote is marked paid once you approve it.') : null);
  };
  const send = () => {
    const c = targets.find((x) => x.id === to);
    if (!c || result === null) return;
    const text = t('{name}: {amount}', { name: name() || t('Quote'), amount });
    const store = c.watcher_id === MAILBOX_WATCHER ? mailDrafts : s.chatDrafts;
    const old = store.get(c.id);
    store.set(c.id, old.trim() ? `${old}\n\n${text}` : text);
    s.quoteAttachments.attach(c.id, { sheetId, amountCanon: amountCanon(result) }, text);
    // The page of that conversation opens on it, its draft holding the amount.
    session.setItem(SESSION.chatJump, c.id);
    s.nav.go(c.watcher_id === MAILBOX_WATCHER ? 'email' : 'chats');
  };

  return (
    <div className="stack" style={{ gap: 8, marginTop: 12 }} data-sheet-quotes>
      {rows.length > 0 ? (
        <table className="table">
          <tbody>
            {rows.map((q) => (
              <tr key={q.card_id} data-quote={q.card_id}>
                <td>{q.contact}</td>
                <td className="num mono">{q.amount_canon ?? '—'}</td>
                <td className="faint">{formatDate(q.created_ms, { day: 'numeric', month: 'short' })}</td>
                <td>
                  <Pill tone={q.state === 'paid' ? 'ok' : q.state === 'accepted' ? 'accent' : undefined}>{quoteRowLabel(q.state)}</Pill>
                </td>
                <td style={{ textAlign: 'right', whiteSpace: 'nowrap' }}>
                  {q.state === 'sent' ? (
                    <button type="button" className="btn small" data-quote-accepted onClick={() => void mark(q, 'accepted')} disabled={act.busy}>
                      {t('Accepted')}
                    </button>
                  ) : null}
                  {q.state === 'accepted' ? (
                    <button type="button" className="btn small ghost" onClick={() => void mark(q, 'sent')} disabled={act.busy}>
                      {t('Not accepted')}
                    </button>
                  ) : null}
                  {q.state !== 'paid' ? (
                    <button type="button" className="btn small" data-quote-paid onClick={() => askPaid(q)}>
                      {t('Paid…')}
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <div className="row" style={{ gap: 8 }}>
        <select className="input select" style={{ flex: 1 }} value={to} onChange={(e) => setTo(e.target.value)} aria-label={t('Send the quote to')} data-quote-to>
          <option value="">{targets.length ? t('Send the quote to…') : t('No chat or mailbox conversation yet')}</option>
          {targets.map((c) => (
            <option key={c.id} value={c.id}>
              {c.contact_label} · {c.source_label}
            </option>
          ))}
        </select>
        <button type="button" className="btn small" disabled={!to || result === null} onClick={send} data-quote-send>
          <Send size={13} /> {t('Put it in the reply')}
        </button>
      </div>
      <div className="hint">
        {result === null
          ? t('The sheet has no result yet, so there is no amount to quote.')
          : t('The amount goes into the reply draft of that conversation. The quote is recorded when you approve the reply that sends it.')}
      </div>
      {note ? <div className="status-line">{note}</div> : null}
      {act.shown}
    </div>
  );
}
