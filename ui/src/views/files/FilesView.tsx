import { FileText } from 'lucide-react';
import { formatDate, formatNumber, t } from '../../i18n';
import { Empty, Panel, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';

interface RecordEntry {
  record_ref: string;
  title: string;
  chunk_count: number;
  filed_ms: number;
}

export function FilesView() {
  const files = useCommand<RecordEntry[]>('db_list_record_entries', { limit: 200 });
  return (
    <div className="view">
      <ViewHeader title={t('Files')} sub={t('Documents Korvane has read and can search when it answers.')} actions={<RefreshButton onClick={files.reload} />} />
      <Panel flush>
        <Result cmd="db_list_record_entries" state={files} empty={<Empty title={t('No files yet')} icon={<FileText size={28} />} />}>
          {(rows) => (
            <table className="table">
              <thead>
                <tr>
                  <th>{t('File')}</th>
                  <th className="num">{t('Passages')}</th>
                  <th>{t('Filed')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => (
                  <tr key={r.record_ref}>
                    <td>
                      <div style={{ fontWeight: 560 }}>{r.title}</div>
                      <div className="faint mono" style={{ fontSize: 'var(--fs-xs)' }}>
                        {r.record_ref}
                      </div>
                    </td>
                    <td className="num">{formatNumber(r.chunk_count)}</td>
                    <td className="faint">{formatDate(r.filed_ms)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Result>
      </Panel>
    </div>
  );
}
