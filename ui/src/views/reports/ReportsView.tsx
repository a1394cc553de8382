import { useMemo, useState } from 'react';
import { formatDateTime, formatNumber, t } from '../../i18n';
import { Empty, Pill, RefusalDetails, Result, Segmented, Stat, TablePanel, ViewHeader } from '../../ui/components';
import { readRefusal } from '../../loops/refusal';
import { capabilityWords, kindWords, laneWords, purposeWords, reportedError, sourceWords } from './reportWords';
import { useCommand } from '../../ui/hooks';
import type { UsageEntry } from '../../loops/usage';
import { compareUsage, periodBounds, type Period, type UsageSummaryRow } from './usage';

interface ErrorReportRow {
  source: string;
  kind: string;
  message: string;
  dropped_since_last: number;
  ts: number;
}

/** One usage row as the store lists it. */
type UsageLogRow = UsageEntry & { id: number };

interface AcceptedRateRow {
  capability: string;
  decided: number;
  approved: number;
  approved_unedited: number;
  practice: boolean;
}

function periodLabel(p: Period): string {
  switch (p) {
    case 'today':
      return t('Today');
    case '7d':
      return t('7 days');
    case '30d':
      return t('30 days');
    case 'all':
      return t('Everything');
  }
}

const percent = (part: number, whole: number) => (whole > 0 ? `${Math.round((part / whole) * 100)}%` : '—');

const DAY = 86_400_000;

export function ReportsView() {
  const since = useMemo(() => Date.now() - DAY, []);
  const [period, setPeriod] = useState<Period>('30d');
  const bounds = useMemo(() => periodBounds(period, Date.now()), [period]);
  const count = useCommand<number>('db_count_error_reports', { sinceMs: since }, { everyMs: 10_000 });
  const recent = useCommand<ErrorReportRow[]>('db_recent_error_reports', { limit: 8 }, { everyMs: 5_000 });
  const usage = useCommand<UsageSummaryRow[]>('db_usage_summary', { sinceMs: bounds.sinceMs, untilMs: null });
  const before = useCommand<UsageSummaryRow[]>(bounds.beforeSinceMs === null ? null : 'db_usage_summary', {
    sinceMs: bounds.beforeSinceMs,
    untilMs: bounds.sinceMs,
  });
  const requests = useCommand<UsageLogRow[]>('db_list_usage', { sinceMs: bounds.sinceMs, limit: 500 });
  const decisions = useCommand<AcceptedRateRow[]>('db_accepted_rate', { sinceMs: bounds.sinceMs });
  const compared = usage.value ? compareUsage(usage.value, bounds.beforeSinceMs === null ? null : (before.value ?? [])) : undefined;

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
          label={t('Model requests')}
          value={usage.value?.reduce((a, r) => a + r.requests, 0)}
          note={usage.error ? t('Not available') : periodLabel(period)}
          faintNote
        />
        <Stat label={t('Characters sent to models')} value={usage.value?.reduce((a, r) => a + r.prompt_chars, 0)} note={periodLabel(period)} faintNote />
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
        <div className="row">
          <span className="spacer" />
          <Segmented<Period> value={period} onChange={setPeriod} options={(['today', '7d', '30d', 'all'] as const).map((p) => ({ value: p, label: periodLabel(p) }))} />
        </div>
        <TablePanel
          title={t('Model usage')}
          sub={periodLabel(period)}
          cmd="db_usage_summary"
          state={{ ...usage, value: compared }}
          empty={<Empty title={t('No model requests yet')} />}
          rowKey={(r) => `${r.lane}/${r.purpose}`}
          columns={[
            { head: t('Model'), cell: (r) => <Pill>{laneWords(r.lane)}</Pill> },
            { head: t('Purpose'), cell: (r) => purposeWords(r.purpose, r.lane) },
            { head: t('Requests'), num: true, cell: (r) => formatNumber(r.requests) },
            { head: t('Before'), num: true, className: 'faint', cell: (r) => (r.before === null ? '—' : formatNumber(r.before)) },
            { head: t('Characters sent'), num: true, cell: (r) => formatNumber(r.prompt_chars) },
            { head: t('Characters received'), num: true, cell: (r) => formatNumber(r.completion_chars) },
          ]}
        />
        <TablePanel
          title={t('Requests')}
          sub={t('The newest 500 of the period')}
          cmd="db_list_usage"
          state={requests}
          empty={<Empty title={t('No model requests yet')} />}
          rowKey={(r) => String(r.id)}
          columns={[
            { className: 'faint', num: true, style: { whiteSpace: 'nowrap' }, cell: (r) => formatDateTime(r.ts) },
            // The same name as in the totals above; a cloud request also names its model.
            { head: t('Model'), cell: (r) => <Pill>{r.lane === 'cloud' && r.model_id ? `${laneWords(r.lane)} · ${r.model_id}` : laneWords(r.lane)}</Pill> },
            { head: t('Purpose'), cell: (r) => purposeWords(r.purpose, r.lane) },
            { head: t('Characters sent'), num: true, cell: (r) => formatNumber(r.prompt_chars) },
            { head: t('Characters received'), num: true, cell: (r) => formatNumber(r.completion_chars) },
            { head: t('Took'), num: true, className: 'faint', cell: (r) => (r.took_ms === null ? '' : t('{n} ms', { n: formatNumber(r.took_ms) })) },
          ]}
        />
        <TablePanel
          title={t('Your decisions')}
          sub={t('How often you approved what Korvane proposed, and how often without changing it')}
          cmd="db_accepted_rate"
          state={decisions}
          empty={<Empty title={t('No decisions in this period')} />}
          rowKey={(r) => `${r.capability}/${r.practice}`}
          columns={[
            { head: t('Kind of card'), cell: (r) => <>{capabilityWords(r.capability)} {r.practice ? <Pill>{t('Practice')}</Pill> : null}</> },
            { head: t('Decided'), num: true, cell: (r) => formatNumber(r.decided) },
            { head: t('Approved'), num: true, cell: (r) => percent(r.approved, r.decided) },
            { head: t('Approved as proposed'), num: true, cell: (r) => percent(r.approved_unedited, r.decided) },
          ]}
        />
      </div>
    </div>
  );
}
