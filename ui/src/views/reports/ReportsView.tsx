import { useMemo } from 'react';
import { formatDateTime, formatNumber, t } from '../../i18n';
import { Empty, Pill, RefusalDetails, Result, Stat, TablePanel, ViewHeader } from '../../ui/components';
import { readRefusal } from '../../ui/refusal';
import { kindWords, laneWords, reportedError, sourceWords } from './reportWords';
import { useCommand } from '../../ui/hooks';

interface ErrorReportRow {
  source: string;
  kind: string;
  message: string;
  dropped_since_last: number;
  ts: number;
}

interface UsageSummaryRow {
  lane: string;
  purpose: string;
  requests: number;
  prompt_chars: number;
  completion_chars: number;
}

const DAY = 86_400_000;

export function ReportsView() {
  const since = useMemo(() => Date.now() - DAY, []);
  const monthAgo = useMemo(() => Date.now() - 30 * DAY, []);
  const count = useCommand<number>('db_count_error_reports', { sinceMs: since }, { everyMs: 10_000 });
  const recent = useCommand<ErrorReportRow[]>('db_recent_error_reports', { limit: 8 }, { everyMs: 5_000 });
  const usage = useCommand<UsageSummaryRow[]>('db_usage_summary', { sinceMs: monthAgo, untilMs: null });

  return (
    <div className="view">
      <ViewHeader title={t('Reports')} sub={t('Problems Korvane met, and how much the models were used.')} />
      <div className="grid cols-3" style={{ marginBottom: 16 }}>
        <Stat
          label={t('Problems in the last 24 hours')}
          value={typeof count.value === 'number' ? count.value : null}
          note={count.error ? t('Not available') : ''}
          faintNote
        />
        <Stat
          label={t('Model requests in 30 days')}
          value={usage.value?.reduce((a, r) => a + r.requests, 0)}
          note={usage.error ? t('Not available') : ''}
          faintNote
        />
        <Stat label={t('Characters sent to models')} value={usage.value?.reduce((a, r) => a + r.prompt_chars, 0)} note={t('in 30 days')} faintNote />
      </div>
      <div className="stack">
        {count.error ? (
          <Result cmd="db_count_error_reports" state={count}>
            {() => null}
          </Result>
        ) : null}
        <TablePanel
          title={t('Latest problems')}
          cmd="db_recent_error_reports"
          state={recent}
          empty={<Empty title={t('No problems reported')} />}
          rowKey={(r, i) => `${r.ts}-${i}`}
          columns={[
            { className: 'faint', num: true, style: { whiteSpace: 'nowrap' }, cell: (r) => formatDateTime(r.ts) },
            { cell: (r) => <Pill>{sourceWords(r.source)}</Pill> },
            { cell: (r) => <Pill tone="danger">{kindWords(r.kind)}</Pill> },
            {
              style: { overflowWrap: 'anywhere' },
              cell: (r) => {
                const refusal = readRefusal(reportedError(r.kind, r.message));
                return (
                  <>
                    {refusal.sentence}
                    {r.dropped_since_last > 0 ? (
                      <span className="faint"> · {t('{n} similar not recorded', { n: formatNumber(r.dropped_since_last) })}</span>
                    ) : null}
                    <RefusalDetails detail={`${r.source} · ${r.kind} · ${r.message}`} />
                  </>
                );
              },
            },
          ]}
        />
        <TablePanel
          title={t('Model usage')}
          sub={t('Last 30 days')}
          cmd="db_usage_summary"
          state={usage}
          empty={<Empty title={t('No model requests yet')} />}
          rowKey={(r) => `${r.lane}/${r.purpose}`}
          columns={[
            { head: t('Model'), cell: (r) => <Pill>{laneWords(r.lane)}</Pill> },
            { head: t('Purpose'), cell: (r) => r.purpose },
            { head: t('Requests'), num: true, cell: (r) => formatNumber(r.requests) },
            { head: t('Characters sent'), num: true, cell: (r) => formatNumber(r.prompt_chars) },
            { head: t('Characters received'), num: true, cell: (r) => formatNumber(r.completion_chars) },
          ]}
        />
      </div>
    </div>
  );
}
