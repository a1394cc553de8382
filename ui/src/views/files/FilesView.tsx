import { useState } from 'react';
import { FileText } from 'lucide-react';
import { formatDate, formatNumber, t } from '../../i18n';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { CommandError, Empty, Panel, Pill, RefreshButton, TablePanel, ViewHeader } from '../../ui/components';
import { DeleteButton, useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { ModelNeeded, useModelInstalled } from '../../ui/ModelNeeded';
import { SEARCH_MODEL } from '../../loops/modelDownloads';

interface RecordEntry {
  record_ref: string;
  title: string;
  chunk_count: number;
  filed_ms: number;
}
interface ChunkHit {
  id: string;
  file_path: string;
  file_name: string;
  chunk_index: number;
  content: string;
  score: number;
}

/** A hit at or above this score is shown as a strong match. */
const STRONG = 0.55;

export function FilesView() {
  const files = useCommand<RecordEntry[]>('db_list_record_entries', { limit: 200 });
  const s = useServices();
  const r = useRun();
  const [embedError, setEmbedError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<ChunkHit[] | null>(null);
  const noModel = useModelInstalled(SEARCH_MODEL) === false;
  const search = async () => {
    const q = query.trim();
    if (!q) return;
    let queryEmbedding: number[];
    try {
      queryEmbedding = await s.memory.embedQuery(q);
      setEmbedError(null);
    } catch (err) {
      setEmbedError(errorText(err));
      return;
    }
    const found = await r.run<ChunkHit[]>('db_search_file_chunks', { queryEmbedding, topK: 8, minScore: 0.3 });
    if (found.ok) setHits(found.value);
  };
  const [open, setOpen] = useState<{ ref: string; passages: string[] } | null>(null);
  const [left, setLeft] = useState<string | null>(null);
  const read = async (ref: string) => {
    if (open?.ref === ref) return setOpen(null);
    const got = await r.run<string[]>('db_get_record_content', { recordRef: ref });
    if (got.ok) setOpen({ ref, passages: got.value });
  };
  // A removal is checked by reading the file back: nothing may be left of it.
  const clear = async (ref: string) => {
    const recordId = ref.slice('record://'.length);
    setLeft(null);
    if (!(await r.run('db_clear_record', { recordId })).ok) return;
    const after = await r.run<string[]>('db_get_record_content', { recordRef: ref });
    if (after.ok && after.value.length > 0) setLeft(ref);
    if (open?.ref === ref) setOpen(null);
    files.reload();
  };
  return (
    <div className="view">
      <ViewHeader title={t('Files')} sub={t('Documents Korvane has read and can search when it answers.')} actions={<RefreshButton onClick={files.reload} />} />
      <Panel title={t('Search your files')}>
        <ModelNeeded model={SEARCH_MODEL} />
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void search();
          }}
        >
          <input className="input" style={{ flex: 1 }} value={query} onChange={(e) => setQuery(e.target.value)} data-field="file-search" />
          <button className="btn primary" type="submit" disabled={r.busy || noModel || !query.trim()}>
            {t('Search your files')}
          </button>
        </form>
        {r.shown}
        {embedError ? <CommandError cmd="embed_text" error={embedError} /> : null}
        {hits !== null ? (
          hits.length === 0 ? (
            <Empty title={t('No passage matches')} />
          ) : (
            <ul className="list">
              {hits.map((h) => (
                <li key={h.id} className="list-item">
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ fontWeight: 560 }}>{h.file_name}</div>
                    <div className="muted" data-selectable>
                      {h.content}
                    </div>
                  </div>
                  {h.score >= STRONG ? <Pill tone="ok">{t('Strong match')}</Pill> : null}
                </li>
              ))}
            </ul>
          )
        ) : null}
      </Panel>
      <TablePanel
        cmd="db_list_record_entries"
        state={files}
        empty={
          <Empty title={t('No files yet')} icon={<FileText size={28} />}>
            <span data-files-origin>
              {t(
                'Nothing is added here by hand: Korvane files a copy when you approve a card that carries details to keep. The search also covers the files you brought in from your old Korvane app on the Memory page.',
              )}
            </span>
          </Empty>
        }
        rowKey={(r) => r.record_ref}
        columns={[
          {
            head: t('File'),
            cell: (row) => (
              <>
                <button type="button" className="link-btn" style={{ fontWeight: 560 }} data-record-open={row.record_ref} onClick={() => void read(row.record_ref)}>
                  {row.title}
                </button>
                <div className="faint mono" style={{ fontSize: 'var(--fs-xs)' }}>
                  {row.record_ref}
                </div>
                {left === row.record_ref ? <div className="status-line error">{t('Part of this file is still kept. Try removing it again.')}</div> : null}
                {open?.ref === row.record_ref ? (
                  <div className="stack" style={{ gap: 6, marginTop: 8 }} data-record-passages>
                    {open.passages.length === 0 ? <span className="faint">{t('Nothing is kept of this file.')}</span> : null}
                    {open.passages.map((p, i) => (
                      <div key={i} className="muted" data-selectable style={{ whiteSpace: 'pre-wrap' }}>
                        {p}
                      </div>
                    ))}
                  </div>
                ) : null}
              </>
            ),
          },
          { head: t('Passages'), num: true, cell: (r) => formatNumber(r.chunk_count) },
          { head: t('Filed'), className: 'faint', cell: (r) => formatDate(r.filed_ms) },
          { cell: (row) => <DeleteButton disabled={r.busy} onConfirm={() => void clear(row.record_ref)} /> },
        ]}
      />
    </div>
  );
}
