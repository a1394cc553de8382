import { useEffect, useMemo, useRef, useState } from 'react';
import { ListChecks } from 'lucide-react';
import { useServices } from '../../app/context';
import { SESSION, takeHandOver } from '../../app/storage';
import { clipText } from '../../cut';
import { t } from '../../i18n';
import type { CardRow } from '../../queue/cards';
import { CommandError, Empty, Loading, Panel, Pill, RefreshButton, Tabs, ViewHeader } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { whenLabel } from '../format';

type Filter = 'pending' | 'snoozed' | 'decided' | 'all';

const STATUS_TONE: Record<string, 'ok' | 'warn' | 'danger' | 'accent' | undefined> = {
  pending: 'accent',
  approved: 'ok',
  rejected: 'danger',
  snoozed: 'warn',
};

function statusLabel(status: string): string {
  switch (status) {
    case 'pending':
      return t('Waiting');
    case 'approved':
      return t('Approved');
    case 'rejected':
      return t('Rejected');
    case 'snoozed':
      return t('Snoozed');
    default:
      return status;
  }
}

const matches = (f: Filter, c: CardRow) =>
  f === 'all' || (f === 'decided' ? c.status === 'approved' || c.status === 'rejected' : c.status === f);

export function ApprovalsView() {
  const s = useServices();
  const cards = useStore(s.cards.subscribe, s.cards.state);
  const [filter, setFilter] = useState<Filter>('pending');
  const [jump] = useState(() => takeHandOver(SESSION.cardJump));
  const jumpRef = useRef<HTMLLIElement>(null);

  useEffect(() => void s.cards.refresh(), [s]);
  useEffect(() => void jumpRef.current?.scrollIntoView({ block: 'center' }), [cards.rows]);

  const counts = useMemo(() => {
    const c: Record<Filter, number> = { pending: 0, snoozed: 0, decided: 0, all: cards.rows.length };
    for (const r of cards.rows) for (const f of ['pending', 'snoozed', 'decided'] as const) if (matches(f, r)) c[f]++;
    return c;
  }, [cards.rows]);
  const rows = cards.rows.filter((c) => matches(filter, c) || c.id === jump);

  return (
    <div className="view">
      <ViewHeader
        title={t('Approvals')}
        sub={t('Every outward action waits here for your decision. Nothing runs without you.')}
        actions={<RefreshButton onClick={() => void s.cards.refresh()} />}
      />
      <Tabs
        value={filter}
        onChange={setFilter}
        tabs={[
          { value: 'pending', label: t('Waiting'), count: counts.pending },
          { value: 'snoozed', label: t('Snoozed'), count: counts.snoozed },
          { value: 'decided', label: t('Decided'), count: counts.decided },
          { value: 'all', label: t('All'), count: counts.all },
        ]}
      />
      <Panel flush>
        {!cards.loaded ? (
          <Loading rows={4} />
        ) : cards.error !== null ? (
          <CommandError cmd="db_list_cards" error={cards.error} onRetry={() => void s.cards.refresh()} />
        ) : rows.length === 0 ? (
          <Empty title={filter === 'pending' ? t('Nothing is waiting for you') : t('No cards here')} icon={<ListChecks size={28} />}>
            {filter === 'pending' ? t('New proposals appear here as Korvane prepares them.') : null}
          </Empty>
        ) : (
          <ul className="list">
            {rows.map((c) => (
              <li key={c.id} ref={c.id === jump ? jumpRef : undefined} className={`list-item ${c.id === jump ? 'active' : ''}`} data-card={c.id}>
                <div style={{ minWidth: 0, flex: 1 }}>
                  <div className="row" style={{ marginBottom: 2 }}>
                    {c.badge ? <Pill>{c.badge}</Pill> : null}
                    <span className="list-title">{c.title}</span>
                  </div>
                  {c.subtitle ? <div className="list-sub">{c.subtitle}</div> : null}
                  {c.draft ? (
                    <div className="card-draft" data-selectable>
                      {clipText(c.draft, 240)}
                    </div>
                  ) : null}
                  <div className="faint" style={{ fontSize: 'var(--fs-xs)', marginTop: 4 }}>
                    <span className="mono">{c.kind}</span> · {c.source_kind}
                    {c.source_ref ? ` · ${c.source_ref}` : ''}
                  </div>
                </div>
                <div className="list-meta">
                  <Pill tone={STATUS_TONE[c.status]}>{statusLabel(c.status)}</Pill>
                  <div style={{ marginTop: 6 }}>{c.time_label ?? whenLabel(c.ts)}</div>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Panel>
    </div>
  );
}
