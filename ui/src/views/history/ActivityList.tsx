import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import type { FeedRow, FeedState } from '../../loops/feed';
import { CommandError, Empty, Loading, Pill, Table } from '../../ui/components';
import { useStore } from '../../ui/hooks';
import { whenLabel } from '../../ui/format';
import { foldActions, RUN_STARTED_MS, type FoldedRow } from '../../sends/actionOutcome';
import { describeRow, tookLabel } from './describe';

/** The raw rows for whoever needs to trace them: watcher, classification(s), card id. */
function detailLine({ row: r, action }: FoldedRow<FeedRow>): string {
  const classes = action ? action.rows.map((x) => x.classification).join(' → ') : r.classification;
  return [r.watcher_id, classes, r.card_id].filter(Boolean).join(' · ');
}

/** The newest rows of the activity feed, newest first, each said in words. */
export function ActivityList({ state, limit, filter = '' }: { state: FeedState; limit?: number; filter?: string }) {
  const s = useServices();
  const cards = useStore(s.cards.subscribe, s.cards.state);
  if (!state.loaded) return <Loading />;
  const byId = new Map(cards.cards.map((c) => [c.id, c]));
  // One entry per action, saying what became of it by all of its rows.
  const said = ({ row: r, action }: FoldedRow<FeedRow>) => describeRow(r, r.card_id ? byId.get(r.card_id) : undefined, action);
  const f = filter.trim().toLowerCase();
  const rows = foldActions(state.rows, RUN_STARTED_MS)
    .filter((e) => {
      if (!f) return true;
      const d = said(e);
      return `${d.what} ${d.who} ${detailLine(e)}`.toLowerCase().includes(f);
    })
    .sort((a, b) => b.row.id - a.row.id)
    .slice(0, limit ?? Infinity);
  return (
    <>
      {state.degraded && state.error ? <CommandError cmd="db_list_action_log_attributed" error={state.error} onRetry={() => s.feed.wake()} /> : null}
      {rows.length === 0 ? (
        state.degraded ? null : <Empty title={t('No activity yet today')} />
      ) : (
        <Table
          rows={rows}
          rowKey={(e) => e.row.id}
          rowProps={(e) => ({ 'data-entry': e.row.classification ?? '', ...(e.action ? { 'data-outcome': e.action.state } : {}) })}
          columns={[
            { className: 'faint', num: true, style: { width: 80, whiteSpace: 'nowrap' }, cell: (e) => whenLabel(e.row.ts) },
            {
              cell: (e) => {
                const r = e.row;
                const d = said(e);
                // The raw row stays in the tooltip, for support.
                return (
                  <div className="entry-what" title={detailLine(e)}>
                    {d.what}
                    {r.repeat_count > 1 ? <span className="faint"> ×{r.repeat_count}</span> : null}
                    {r.card_practice ? <span className="faint"> · {t('practice')}</span> : null}
                  </div>
                );
              },
            },
            { style: { whiteSpace: 'nowrap' }, cell: (e) => <Pill tone={said(e).tone}>{said(e).who}</Pill> },
            {
              className: 'faint',
              num: true,
              style: { textAlign: 'right', whiteSpace: 'nowrap' },
              cell: (e) => tookLabel(e.row.took_ms),
            },
          ]}
        />
      )}
    </>
  );
}
