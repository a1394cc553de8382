import { useEffect, useState } from 'react';
import { Check, Clock3, RotateCcw, Send, ShieldAlert, Undo2, X } from 'lucide-react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { DeleteButton } from '../../ui/forms';
import { Pill } from '../../ui/components';
import { codePointLength } from '../../cut';
import { formatDateTime, t } from '../../i18n';
import { archetypeOf, ARCHETYPE_INFO, needsExtraCare } from '../../queue/archetype';
import type { Card, FieldRow } from '../../queue/record';
import type { Lane } from '../../sends/holdWindows';
import { useCommand, useStore } from '../../ui/hooks';
import { cardOutcome, type OutcomeRow } from './cardOutcome';
import { APPROVED_ANSWERS_READ, approvedAnswerIn } from '../../loops/approvedAnswers';
import type { PlaybookEntry } from '../../loops/recall';
import { StepInput } from '../agents/StepInput';
import { whenLabel } from '../../ui/format';
import { archetypeLabel, careNote, consequence, holdSecondsOf, statusLabel } from './cardCopy';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

function useNow(active: boolean, everyMs = 250): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const h = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(h);
  }, [active, everyMs]);
  return now;
}

/** The newest rows of the action log a decided card looks through for its own. */
const OUTCOME_ROWS = 500;

/**
 * Why the card is here: its body without the draft (shown on its own below),
 * or, when the body held only the draft, what the card asks.
 */
function whyLines(card: Card): string[] {
  const draft = (card.draft ?? '').trim();
  const body = (card.body ?? []).filter((p) => p.trim() !== '' && (draft === '' || p.trim() !== draft));
  if (body.length > 0 || !card.body?.length) return body;
  switch (card.handler) {
    case 'web-send':
      return [t('A reply to this chat is ready. It goes out only when you approve it.')];
    case 'mail-send':
      return [t('A reply to this email is ready. It goes out only when you approve it.')];
    case 'compose-draft':
      return [t('A reply was drafted for this chat. Approving types it into the chat; sending is a card of its own.')];
    default:
      return [t('This is ready to go. Nothing happens until you approve it.')];
  }
}

export function CardDetail({ card, onDecided }: { card: Card; onDecided: () => void }) {
  const s = useServices();
  const holds = useStore(s.holds.subscribe, s.holds.getPending);
  const paused = useStore(s.pause.subscribe, s.pause.paused);
  const hold = holds.find((h) => h.scopeRef === card.id) ?? null;
  const now = useNow(hold !== null);
  const archetype = archetypeOf(card);
  const info = ARCHETYPE_INFO[archetype];
  const pending = card.status === 'pending';
  // Why the store refused the decision, or the approved action did not run: it shows instead of a decision that reads as taken.
  const refusal = s.cards.refusalOf(card.id);
  const extraCare = needsExtraCare(card, archetype, s.approvals.knownContacts());
  const seconds = holdSecondsOf(card, (lane) => s.approvals.holdSeconds()[lane as Lane] ?? 15);

  const [draft, setDraft] = useState(card.draft ?? '');
  const [rows, setRows] = useState<FieldRow[]>(card.fields ?? []);
  const [careChecked, setCareChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  const showDraft = info.sections.includes('draft') && card.draft !== undefined;
  const showFields = card.fields !== undefined && card.fields.length > 0;
  const quote = typeof obj(card.labels).quote === 'string' ? (obj(card.labels).quote as string) : null;

  const commitDraft = async () => {
    if (pending && showDraft && draft !== (card.draft ?? '')) await s.cards.setCardDraft(card.id, draft);
  };
  const commitFields = async (next = rows) => {
    const old = card.fields ?? [];
    const changed = next.length !== old.length || next.some((r, i) => r.value !== old[i].value || r.label !== old[i].label);
    if (pending && changed) await s.cards.setCardFields(card.id, next);
  };

  const decide = async (status: 'approved' | 'rejected' | 'snoozed' | 'pending') => {
    if (busy) return;
    setBusy(true);
    try {
      if (status === 'approved') {
        await commitDraft();
        await commitFields();
      }
      await s.cards.setStatus(card.id, status);
    } finally {
      setBusy(false);
    }
    // A refused decision keeps the card in view with the refusal.
    if (status !== 'pending' && s.cards.get(card.id)?.status === status && s.cards.refusalOf(card.id) === null) onDecided();
  };

  const approveBlocked = busy || (info.careKey === true && !careChecked);
  // What became of an approved action: the log's rows for it, read again as rows arrive.
  const withOutcome = card.status === 'approved' && !!card.handler && hold === null;
  const log = useCommand<OutcomeRow[]>(withOutcome ? 'db_list_action_log' : null, { limit: OUTCOME_ROWS });
  useStore(s.approvals.holdEnds.subscribe, s.approvals.holdEnds.version);
  useEffect(() => {
    if (!withOutcome) return;
    return s.feed.watch(() => log.reload());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [withOutcome, s.feed]);
  const outcome = withOutcome ? cardOutcome(card, log.value ?? [], s.approvals.holdEnds.get(card.id)) : null;
  const why = whyLines(card);
  // A draft that carries one of the operator's approved answers says so.
  const playbook = useCommand<PlaybookEntry[]>(showDraft ? 'db_list_playbook' : null, { limit: APPROVED_ANSWERS_READ });
  const approvedAnswer = showDraft ? approvedAnswerIn(draft, playbook.value ?? []) : null;

  return (
    <article className={`card-detail tone-${info.tone}`} data-card-detail={card.id}>
      <header className="card-detail-head">
        <div className="card-detail-tags">
          <span className={`arch-pill tone-${info.tone}`}>{archetypeLabel(archetype)}</span>
          {card.badge && card.badge !== archetypeLabel(archetype) ? <span className="pill">{card.badge}</span> : null}
          {card.urgency === 'now' ? <span className="pill danger">{t('Urgent')}</span> : card.urgency === 'soon' ? <span className="pill warn">{t('Soon')}</span> : null}
          {card.operatorEdited ? <span className="pill accent">{t('Edited by you')}</span> : null}
          <span className="spacer" />
          {/* Where the card came from, as stored, stays in the tooltip for support. */}
          <span className="card-detail-when" title={`${formatDateTime(card.ts)}\n${card.source.kind}:${card.source.ref} · ${card.kind}${card.handler ? ` · ${card.handler}` : ''} · ${card.id}`}>
            {card.time && card.time !== 'now' ? card.time : whenLabel(card.ts)}
          </span>
        </div>
        <h2 className="card-detail-title" data-selectable>
          {card.title}
        </h2>
        {card.subtitle ? <p className="card-detail-sub">{card.subtitle}</p> : null}
      </header>

      <div className="card-detail-body">
        {extraCare && pending ? (
          <div className="care-note" role="note">
            <ShieldAlert size={15} />
            <span>{careNote(archetype)}</span>
          </div>
        ) : null}

        {info.sections.includes('why') && (why.length || card.escalationReason) ? (
          <section className="card-section" data-card-why>
            <h3>{t('Why this card')}</h3>
            {card.escalationReason ? <p className="card-why-reason">{card.escalationReason}</p> : null}
            {why.map((p, i) => (
              <p key={i} data-selectable>
                {p}
              </p>
            ))}
          </section>
        ) : null}

        {card.handler === 'provider-approve' ? <StepInput card={card} /> : null}

        {info.sections.includes('quote') && quote ? (
          <section className="card-section">
            <h3>{t('What they wrote')}</h3>
            <blockquote className="card-quote" data-selectable>
              {quote}
            </blockquote>
          </section>
        ) : null}

        {info.sections.includes('stakes') && card.stakes?.length ? (
          <section className={`card-section stakes ${card.stakesTone ?? 'calm'}`}>
            <h3>{t('What is at stake')}</h3>
            <ul>
              {card.stakes.map((x, i) => (
                <li key={i}>{x}</li>
              ))}
            </ul>
          </section>
        ) : null}

        {info.sections.includes('publicWarn') ? (
          <div className="care-note">
            <ShieldAlert size={15} />
            <span>{t('This reply is public: everyone who reads the review sees it, under your business name.')}</span>
          </div>
        ) : null}

        {showDraft ? (
          <section className="card-section">
            <h3>
              {t('Draft')}
              <span className="card-section-aside">
                {card.contact ? t('to {contact}', { contact: card.contact }) : null}
                {approvedAnswer ? (
                  <span data-approved-answer={approvedAnswer.id} title={approvedAnswer.theme}>
                    <Pill tone="ok">{t('Uses your approved answer')}</Pill>
                  </span>
                ) : null}
                <span className="num">{t('{n} characters', { n: codePointLength(draft) })}</span>
              </span>
            </h3>
            {pending ? (
              <textarea
                className="textarea card-draft-edit"
                value={draft}
                rows={Math.min(12, Math.max(4, draft.split('\n').length + 1))}
                onChange={(e) => setDraft(e.target.value)}
                onBlur={() => void commitDraft()}
                aria-label={t('Draft')}
                spellCheck
              />
            ) : (
              <div className="card-draft-read" data-selectable>
                {card.draft}
              </div>
            )}
          </section>
        ) : null}

        {showFields ? (
          <section className="card-section">
            <h3>
              {t('Fields')}
              {card.targetWindowTitle ? <span className="card-section-aside">{t('into “{window}”', { window: card.targetWindowTitle })}</span> : null}
            </h3>
            <table className="field-table">
              <tbody>
                {rows.map((r, i) => (
                  <tr key={i}>
                    <th scope="row">{r.label}</th>
                    <td>
                      {pending ? (
                        <input
                          className="input"
                          value={r.value}
                          aria-label={r.label}
                          onChange={(e) => setRows(rows.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))}
                          onBlur={() => void commitFields()}
                        />
                      ) : (
                        <span data-selectable>{r.value || <span className="faint">—</span>}</span>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            {pending ? <p className="card-hint">{t('A field left empty is not filled.')}</p> : null}
          </section>
        ) : null}
      </div>

      {refusal ? (
        <div className="care-note card-refusal" role="alert" data-refusal={card.id}>
          <ShieldAlert size={15} />
          <span>{refusal}</span>
        </div>
      ) : null}

      <footer className="card-decide">
        {hold ? (
          <div className={`card-hold ${paused ? 'halted' : ''}`} data-hold-of={card.id}>
            <Clock3 size={15} />
            <span className="card-hold-text">
              {paused
                ? t('Halted: this will not go out while everything is stopped.')
                : t('Goes in {n} s. You can still undo it.', { n: Math.max(0, Math.ceil((hold.fireAt - now) / 1000)) })}
            </span>
            <button className="btn small" data-hold-act="undo" onClick={() => void s.holds.cancel(hold.id)}>
              <Undo2 size={13} /> {t('Undo')}
            </button>
            <button className="btn small primary" data-hold-act="send-now" disabled={hold.flushing || paused} onClick={() => void s.holds.flush(hold.id)}>
              <Send size={13} /> {t('Send now')}
            </button>
          </div>
        ) : pending ? (
          <>
            <p className="card-consequence">
              {consequence(card, seconds)}
              {info.noUndo ? ` ${t('This cannot be undone.')}` : ''}
            </p>
            {info.careKey ? (
              <label className="care-key">
                <input type="checkbox" checked={careChecked} onChange={(e) => setCareChecked(e.target.checked)} />
                {t('I have checked the details above')}
              </label>
            ) : null}
            <div className="card-buttons">
              <button className="btn primary approve" data-act="approve" disabled={approveBlocked} onClick={() => void decide('approved')}>
                <Check size={15} /> {t('Approve')}
              </button>
              {info.noSnooze ? null : (
                <button className="btn" data-act="snooze" disabled={busy} onClick={() => void decide('snoozed')}>
                  <Clock3 size={14} /> {t('Snooze')}
                </button>
              )}
              <button className="btn danger" data-act="reject" disabled={busy} onClick={() => void decide('rejected')}>
                <X size={15} /> {t('Reject')}
              </button>
            </div>
          </>
        ) : (
          <div className="card-decided">
            <span
              className={`card-row-status st-${refusal && card.status === 'approved' ? 'rejected' : card.status}`}
              data-status={refusal && card.status === 'approved' ? 'refused' : card.status}
            >
              {refusal && card.status === 'approved' ? t('Not done') : statusLabel(card.status)}
            </span>
            <span className="faint" data-outcome={outcome?.state} title={outcome?.detail}>
              {card.status === 'approved'
                ? outcome
                  ? `${outcome.text}${outcome.reason ? ` ${outcome.reason}` : ''}`
                  : refusal
                  ? t('You approved it, but it did not go through. Nothing was done.')
                  : t('Your approval is stored.')
                : card.status === 'snoozed'
                  ? t('Put aside. It waits here until you bring it back.')
                  : t('Declined. Nothing was done.')}
            </span>
            <span className="spacer" />
            {card.status !== 'snoozed' ? (
              <DeleteButton
                disabled={busy}
                onConfirm={() =>
                  void s.cards.remove(card.id).then(
                    (done) => done && onDecided(),
                    (err) => s.status.push('error', t('The card could not be deleted'), { detail: errorText(err) }),
                  )
                }
              />
            ) : null}
            {card.status === 'snoozed' ? (
              <>
                <button className="btn small" data-act="requeue" disabled={busy} onClick={() => void decide('pending')}>
                  <RotateCcw size={13} /> {t('Back to waiting')}
                </button>
                <button className="btn small danger" data-act="reject" disabled={busy} onClick={() => void decide('rejected')}>
                  <X size={13} /> {t('Reject')}
                </button>
              </>
            ) : null}
          </div>
        )}
      </footer>
    </article>
  );
}
