import { FileText } from 'lucide-react';
import { formatDate, formatNumber, t } from '../../i18n';
import { Empty, RefreshButton, TablePanel, ViewHeader } from '../../ui/components';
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
      <TablePanel
        cmd="db_list_record_entries"
        state={files}
        empty={<Empty title={t('No files yet')} icon={<FileText size={28} />} />}
        rowKey={(r) => r.record_ref}
        columns={[
          {
            head: t('File'),
            cell: (r) => (
              <>
                <div style={{ fontWeight: 560 }}>{r.title}</div>
                <div className="faint mono" style={{ fontSize: 'var(--fs-xs)' }}>
                  {r.record_ref}
                </div>
              </>
            ),
          },
          { head: t('Passages'), num: true, cell: (r) => formatNumber(r.chunk_count) },
          { head: t('Filed'), className: 'faint', cell: (r) => formatDate(r.filed_ms) },
        ]}
      />
    </div>
  );
}
