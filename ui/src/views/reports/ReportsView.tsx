import { useMemo } from 'react';
import { formatDateTime, formatNumber, t } from '../../i18n';
import { Empty, Panel, Pill, Result, ViewHeader } from '../../ui/components';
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
        <div className="panel stat">
          <div className="stat-label">{t('Problems in the last 24 hours')}</div>
          <div className="stat-value">{typeof count.value === 'number' ? formatNumber(count.value) : '—'}</div>
          <div className="stat-note faint">{count.error ? t('Not available') : ''}</div>
        </div>
        <div className="panel stat">
          <div className="stat-label">{t('Model requests in 30 days')}</div>
          <div className="stat-value">{usage.value ? formatNumber(usage.value.reduce((a, r) => a + r.requests, 0)) : '—'}</div>
          <div className="stat-note faint">{usage.error ? t('Not available') : ''}</div>
        </div>
        <div className="panel stat">
          <div className="stat-label">{t('Characters sent to models')}</div>
          <div className="stat-value">{usage.value ? formatNumber(usage.value.reduce((a, r) => a + r.prompt_chars, 0)) : '—'}</div>
          <div className="stat-note faint">{t('in 30 days')}</div>
        </div>
      </div>
      <div className="stack">
        {count.error ? (
          <Result cmd="db_count_error_reports" state={count}>
            {() => null}
          </Result>
        ) : null}
        <Panel title={t('Latest problems')} flush>
          <Result cmd="db_recent_error_reports" state={recent} empty={<Empty title={t('No problems reported')} />}>
            {(rows) => (
              <table className="table">
                <tbody>
                  {rows.map((r, i) => (
                    <tr key={`${r.ts}-${i}`}>
                      <td className="faint num" style={{ whiteSpace: 'nowrap' }}>
                        {formatDateTime(r.ts)}
                      </td>
                      <td>
                        <Pill>{r.source}</Pill>
                      </td>
                      <td>
                        <Pill tone="danger">{r.kind}</Pill>
                      </td>
                      <td data-selectable style={{ overflowWrap: 'anywhere' }}>
                        {r.message}
                        {r.dropped_since_last > 0 ? (
                          <span className="faint"> · {t('{n} similar not recorded', { n: formatNumber(r.dropped_since_last) })}</span>
                        ) : null}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
        <Panel title={t('Model usage')} sub={t('Last 30 days')} flush>
          <Result cmd="db_usage_summary" state={usage} empty={<Empty title={t('No model requests yet')} />}>
            {(rows) => (
              <table className="table">
                <thead>
                  <tr>
                    <th>{t('Model')}</th>
                    <th>{t('Purpose')}</th>
                    <th className="num">{t('Requests')}</th>
                    <th className="num">{t('Characters sent')}</th>
                    <th className="num">{t('Characters received')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <tr key={`${r.lane}/${r.purpose}`}>
                      <td>
                        <Pill>{r.lane}</Pill>
                      </td>
                      <td>{r.purpose}</td>
                      <td className="num">{formatNumber(r.requests)}</td>
                      <td className="num">{formatNumber(r.prompt_chars)}</td>
                      <td className="num">{formatNumber(r.completion_chars)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
      </div>
    </div>
  );
}
