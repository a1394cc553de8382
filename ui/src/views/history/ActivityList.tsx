import { t } from '../../i18n';
import type { FeedRow, FeedState } from '../../loops/feed';
import { CommandError, Empty, Loading, Pill, Table } from '../../ui/components';
import { whenLabel } from '../format';

export function watcherLabel(id: string | null): string {
  if (!id) return t('Korvane');
  return id;
}

export function classificationTone(c: string | null): 'ok' | 'warn' | 'danger' | 'accent' | undefined {
  if (!c) return undefined;
  if (c.startsWith('act_sent') || c.startsWith('act_fired') || c === 'card_approved') return 'ok';
  if (['error', 'offline', 'throttled', 'window-gone'].includes(c) || c.endsWith('_failed')) return 'danger';
  if (c.startsWith('skipped') || c.includes('deferred')) return 'warn';
  if (c.startsWith('card_')) return 'accent';
  return undefined;
}

/** The newest rows of the activity feed, newest first. */
export function ActivityList({ state, limit, filter = '' }: { state: FeedState; limit?: number; filter?: string }) {
  if (!state.loaded) return <Loading />;
  const f = filter.trim().toLowerCase();
  const rows: FeedRow[] = [...state.rows]
    .filter((r) => !f || `${r.watcher_id ?? ''} ${r.classification ?? ''} ${r.card_id ?? ''}`.toLowerCase().includes(f))
    .sort((a, b) => b.id - a.id)
    .slice(0, limit ?? Infinity);
  return (
    <>
      {state.degraded && state.error ? <CommandError cmd="db_list_action_log_attributed" error={state.error} /> : null}
      {rows.length === 0 ? (
        state.degraded ? null : <Empty title={t('No activity yet today')} />
      ) : (
        <Table
          rows={rows}
          rowKey={(r) => r.id}
          columns={[
            { className: 'faint', num: true, style: { width: 80, whiteSpace: 'nowrap' }, cell: (r) => whenLabel(r.ts) },
            {
              className: 'mono',
              style: { maxWidth: 220, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' },
              cell: (r) => watcherLabel(r.watcher_id),
            },
            {
              cell: (r) => (
                <>
                  {r.classification ? <Pill tone={classificationTone(r.classification)}>{r.classification}</Pill> : null}
                  {r.repeat_count > 1 ? <span className="faint"> ×{r.repeat_count}</span> : null}
                  {r.card_practice ? <span className="faint"> · {t('practice')}</span> : null}
                </>
              ),
            },
            {
              className: 'faint',
              num: true,
              style: { textAlign: 'right', whiteSpace: 'nowrap' },
              cell: (r) => (r.took_ms !== null ? `${r.took_ms} ms` : ''),
            },
          ]}
        />
      )}
    </>
  );
}
