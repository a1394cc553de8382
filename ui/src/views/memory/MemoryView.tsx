import { useState } from 'react';
import { Brain, Download } from 'lucide-react';
import { useServices } from '../../app/context';
import { errorText } from '../../bridge/errors';
import { memoryMarkdown, saveMarkdown } from '../../documents/save';
import { formatDate, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, Table, Tabs, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';

interface FactRow {
  id: string;
  content: string;
  kind: string;
  source: string;
  created_ms: number;
  importance: number;
}
interface HardFactRow {
  key: string;
  value: string;
  source: string;
  updated_ms: number;
}
interface PlaybookEntry {
  id: number;
  theme: string;
  answer: string;
  source: string;
  created_ms: number;
}
interface CorrectionRow {
  id?: string | number;
  lane?: string;
  before?: string;
  after?: string;
  created_ms?: number;
  [k: string]: unknown;
}

type Tab = 'facts' | 'hard' | 'playbook' | 'corrections';

function Facts() {
  const facts = useCommand<FactRow[]>('db_list_long_term_facts', { limit: 200 });
  return (
    <Result cmd="db_list_long_term_facts" state={facts} empty={<Empty title={t('Nothing remembered yet')} icon={<Brain size={28} />} />}>
      {(rows) => (
        <ul className="list">
          {rows.map((f) => (
            <li key={f.id} className="list-item">
              <div style={{ flex: 1, minWidth: 0 }}>
                <div data-selectable>{f.content}</div>
                <div className="faint" style={{ fontSize: 'var(--fs-xs)', marginTop: 3 }}>
                  {f.kind} · {f.source} · {formatDate(f.created_ms)}
                </div>
              </div>
              {f.importance > 0 ? <Pill tone="accent">{t('Important')}</Pill> : null}
            </li>
          ))}
        </ul>
      )}
    </Result>
  );
}

function HardFacts() {
  const hard = useCommand<HardFactRow[]>('db_list_hard_facts');
  return (
    <Result cmd="db_list_hard_facts" state={hard} empty={<Empty title={t('No fixed facts yet')} />}>
      {(rows) => (
        <Table
          rows={rows}
          rowKey={(h) => h.key}
          columns={[
            { className: 'mono', style: { width: '30%' }, cell: (h) => h.key },
            { selectable: true, cell: (h) => h.value },
            { className: 'faint', cell: (h) => formatDate(h.updated_ms) },
          ]}
        />
      )}
    </Result>
  );
}

function Playbook() {
  const book = useCommand<PlaybookEntry[]>('db_list_playbook', { limit: 200 });
  return (
    <Result cmd="db_list_playbook" state={book} empty={<Empty title={t('No approved answers yet')} />}>
      {(rows) => (
        <ul className="list">
          {rows.map((p) => (
            <li key={p.id} className="list-item">
              <div style={{ flex: 1, minWidth: 0 }}>
                <div className="list-title">{p.theme}</div>
                <div className="muted" style={{ marginTop: 2 }} data-selectable>
                  {p.answer}
                </div>
              </div>
              <div className="list-meta">{formatDate(p.created_ms)}</div>
            </li>
          ))}
        </ul>
      )}
    </Result>
  );
}

function Corrections() {
  const list = useCommand<CorrectionRow[]>('db_list_corrections', { limit: 100 });
  return (
    <Result cmd="db_list_corrections" state={list} empty={<Empty title={t('No corrections yet')} />}>
      {(rows) => (
        <ul className="list">
          {rows.map((c, i) => (
            <li key={String(c.id ?? i)} className="list-item">
              <pre className="pre" style={{ flex: 1, maxHeight: 160 }}>
                {JSON.stringify(c, null, 2)}
              </pre>
            </li>
          ))}
        </ul>
      )}
    </Result>
  );
}

export function MemoryView() {
  const s = useServices();
  const [tab, setTab] = useState<Tab>('facts');
  const [key, setKey] = useState(0);
  const exportFacts = async () => {
    try {
      const facts = await s.invoke<FactRow[]>('db_list_long_term_facts', { limit: 200 });
      const path = await saveMarkdown(s.invoke, t('Korvane memory'), memoryMarkdown(t('Korvane memory'), facts));
      s.status.push('info', t('Saved to {path}', { path }));
    } catch (err) {
      s.status.push('error', t('The file could not be saved: {error}', { error: errorText(err) }));
    }
  };
  return (
    <div className="view">
      <ViewHeader
        title={t('Memory')}
        sub={t('What Korvane remembers about your business, and the answers you approved.')}
        actions={
          <>
            <RefreshButton onClick={() => setKey((k) => k + 1)} />
            <button className="btn small" data-export-memory onClick={() => void exportFacts()}>
              <Download size={13} /> {t('Save to Downloads')}
            </button>
          </>
        }
      />
      <Tabs
        value={tab}
        onChange={setTab}
        tabs={[
          { value: 'facts', label: t('Facts') },
          { value: 'hard', label: t('Fixed facts') },
          { value: 'playbook', label: t('Playbook') },
          { value: 'corrections', label: t('Corrections') },
        ]}
      />
      <Panel flush key={`${tab}${key}`}>
        {tab === 'facts' ? <Facts /> : tab === 'hard' ? <HardFacts /> : tab === 'playbook' ? <Playbook /> : <Corrections />}
      </Panel>
    </div>
  );
}
