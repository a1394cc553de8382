import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import type { FeedRow, FeedState } from '../../loops/feed';
import { CommandError, Empty, Loading, Pill, Table } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { whenLabel } from '../../ui/format';
import { describeRow, tookLabel, withoutEchoes } from './describe';

/** The raw row for whoever needs to trace it: watcher, classification, card id. */
function detailLine(r: FeedRow): string {
  return [r.watcher_id, r.classification, r.card_id].filter(Boolean).join(' · ');
}

/** The newest rows of the activity feed, newest first, each said in words. */
export function ActivityList({ state, limit, filter = '' }: { state: FeedState; limit?: number; filter?: string }) {
  const s = useServices();
  const cards = useStore(s.cards.subscribe, s.cards.state);
  if (!state.loaded) return <Loading />;
  const byId = new Map(cards.cards.map((c) => [c.id, c]));
  const said = (r: FeedRow) => describeRow(r, r.card_id ? byId.get(r.card_id) : undefined);
  const f = filter.trim().toLowerCase();
  const rows: FeedRow[] = withoutEchoes(state.rows)
    .filter((r) => {
      if (!f) return true;
      const d = said(r);
      return `${d.what} ${d.who} ${detailLine(r)}`.toLowerCase().includes(f);
    })
    .sort((a, b) => b.id - a.id)
    .slice(0, limit ?? Infinity);
  return (
    <>
      {state.degraded && state.error ? <CommandError cmd="db_list_action_log_attributed" error={state.error} onRetry={() => s.feed.wake()} /> : null}
      {rows.length === 0 ? (
        state.degraded ? null : <Empty title={t('No activity yet today')} />
      ) : (
        <Table
          rows={rows}
          rowKey={(r) => r.id}
          rowProps={(r) => ({ 'data-entry': r.classification ?? '' })}
          columns={[
            { className: 'faint', num: true, style: { width: 80, whiteSpace: 'nowrap' }, cell: (r) => whenLabel(r.ts) },
            {
              cell: (r) => {
                const d = said(r);
                // The raw row stays in the tooltip, for support.
                return (
                  <div className="entry-what" title={detailLine(r)}>
                    {d.what}
                    {r.repeat_count > 1 ? <span className="faint"> ×{r.repeat_count}</span> : null}
                    {r.card_practice ? <span className="faint"> · {t('practice')}</span> : null}
                  </div>
                );
              },
            },
            { style: { whiteSpace: 'nowrap' }, cell: (r) => <Pill tone={said(r).tone}>{said(r).who}</Pill> },
            {
              className: 'faint',
              num: true,
              style: { textAlign: 'right', whiteSpace: 'nowrap' },
              cell: (r) => tookLabel(r.took_ms),
            },
          ]}
        />
      )}
    </>
  );
}
