import { useEffect, useState } from 'react';
import { Brain, Download } from 'lucide-react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { memoryMarkdown, saveMarkdown } from '../../documents/save';
import { formatDate, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, Table, Tabs, ViewHeader } from '../../ui/components';
import { DeleteButton, EditorActions, EditorPanel, Field, useRun } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';
import { refusalSentence } from '../../loops/refusal';
import { RECALL_LIMITS } from '../../loops/recall';
import { ModelNeeded } from '../../ui/ModelNeeded';
import { SEARCH_MODEL } from '../../loops/modelDownloads';
import { embeddingNote, factOrigin, factToSave, FACTS_PAGE, hardFactToSet, mayHaveMore, playbookToSave } from './memoryEdits';
import { OlderMemories } from './OlderMemories';

interface FactRow {
  id: string;
  content: string;
  kind: string;
  topic_tags: string | null;
  source: string;
  created_ms: number;
  importance: number;
  tier: number;
}
interface FactHit {
  id: string;
  content: string;
  kind: string;
  source: string;
  created_ms: number;
  score: number;
}
interface AssetPresence {
  id: string;
  present: boolean;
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
  id: number;
  lane: string;
  capability: string;
  draft_text: string;
  final_text: string;
  created_ms: number;
}

type Tab = 'facts' | 'hard' | 'playbook' | 'corrections' | 'older';

/** Long-term memory searched by meaning shows up to this many hits. */
const SEARCH_HITS = 20;

function EmbeddingLine() {
  const s = useServices();
  const emb = useStore(s.memory.subscribe, s.memory.state);
  const assets = useCommand<AssetPresence[]>('check_required_assets');
  // The model file may have come or gone since it was last looked for.
  const { reload } = assets;
  useEffect(() => reload(), [emb.server, reload]);
  const present = assets.value ? (assets.value.find((a) => a.id === 'nomic-embed')?.present ?? false) : null;
  const note = embeddingNote(present, emb.server, emb.sweeping);
  if (note === null) return null;
  // A missing model is offered for download right here, as on every page that needs one.
  if (note === 'missing')
    return (
      <div data-embedding-state={note}>
        <ModelNeeded model={SEARCH_MODEL} />
      </div>
    );
  const text =
    note === 'down'
        ? t('The search model is not answering. Saved facts are kept and become searchable once it has read them.')
        : note === 'reading'
          ? t('The embedding server is reading saved facts now.')
          : note === 'ready'
            ? t('The embedding server is ready: saved facts are searchable at once.')
            : t('The memory model is installed; the embedding server starts when it is needed.');
  return (
    <div
      className="faint"
      style={note === 'down' ? { color: 'var(--warn)' } : undefined}
      data-embedding-state={note}
      title={note === 'down' && emb.error ? emb.error : undefined}
    >
      {text}
    </div>
  );
}

function Facts() {
  const s = useServices();
  const [limit, setLimit] = useState(FACTS_PAGE);
  const facts = useCommand<FactRow[]>('db_list_long_term_facts', { limit });
  const r = useRun();
  const [editing, setEditing] = useState<FactRow | null>(null);
  const [text, setText] = useState('');
  const [unsearchable, setUnsearchable] = useState(false);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<FactHit[] | null>(null);
  const [searching, setSearching] = useState(false);
  const reset = () => {
    setEditing(null);
    setText('');
  };
  const save = async () => {
    const content = text.trim();
    if (!content) return;
    // The meaning vector is made first; a fact is kept without one when the embedding server does not answer.
    let embedding: number[] | null = null;
    try {
      embedding = await s.memory.embed(content, 'document');
    } catch {
      embedding = null;
    }
    r.clear();
    const fact = factToSave(content, embedding, Date.now(), editing ?? undefined);
    if ((await r.run('db_save_long_term_fact', { fact })).ok) {
      setUnsearchable(embedding === null || embedding.length === 0);
      reset();
      facts.reload();
    }
  };
  const search = async () => {
    const q = query.trim();
    if (!q) return;
    setSearching(true);
    try {
      const queryEmbedding = await s.memory.embedQuery(q);
      const found = await r.run<FactHit[]>('db_search_long_term_facts', { queryEmbedding, topK: SEARCH_HITS, minScore: RECALL_LIMITS.facts.minScore });
      if (found.ok) setHits(found.value);
    } catch (err) {
      setHits(null);
      s.status.push('error', t('Memory could not be searched: {error}', { error: refusalSentence(err) }), { support: errorText(err) });
    } finally {
      setSearching(false);
    }
  };
  return (
    <>
      <Panel title={t('Search memory')}>
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void search();
          }}
        >
          <input className="input" style={{ flex: 1 }} value={query} onChange={(e) => setQuery(e.target.value)} data-field="memory-search" />
          <button className="btn primary" type="submit" disabled={searching || !query.trim()}>
            {t('Search memory')}
          </button>
          {hits !== null ? (
            <button type="button" className="btn ghost" onClick={() => setHits(null)}>
              {t('Clear search')}
            </button>
          ) : null}
        </form>
        {hits !== null ? (
          hits.length === 0 ? (
            <Empty title={t('Nothing in memory matches')} />
          ) : (
            <ul className="list" data-memory-hits>
              {hits.map((h) => (
                <li key={h.id} className="list-item" data-hit={h.id}>
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div className="as-written" data-selectable>
                      {h.content}
                    </div>
                    <div className="faint" style={{ fontSize: 'var(--fs-xs)', marginTop: 3 }}>
                      {[factOrigin(h.source), formatDate(h.created_ms)].filter(Boolean).join(' · ')}
                    </div>
                  </div>
                </li>
              ))}
            </ul>
          )
        ) : null}
      </Panel>
      <EditorPanel title={editing ? t('Edit what Korvane remembers') : t('Remember something')} onSubmit={save} error={r.shown}>
        <Field label={t('What to remember')} wide>
          <textarea className="input" rows={2} value={text} onChange={(e) => setText(e.target.value)} data-field="memory-text" />
        </Field>
        <EditorActions busy={r.busy} saveDisabled={!text.trim()} onCancel={editing ? reset : undefined} />
        <div style={{ gridColumn: '1 / -1', display: 'grid', gap: 4 }}>
          {unsearchable ? <div className="faint">{t('Saved. It is found in searches once the embedding server has read it.')}</div> : null}
          <EmbeddingLine />
        </div>
      </EditorPanel>
      <Panel flush>
        <Result cmd="db_list_long_term_facts" state={facts} empty={<Empty title={t('Nothing remembered yet')} icon={<Brain size={28} />} />}>
          {(rows) => (
            <>
              <ul className="list">
                {rows.map((f) => (
                  <li key={f.id} className="list-item" data-fact={f.id}>
                    <div style={{ flex: 1, minWidth: 0 }}>
                      <div className="as-written" data-selectable>
                        {f.content}
                      </div>
                      <div className="faint" style={{ fontSize: 'var(--fs-xs)', marginTop: 3 }}>
                        {[f.tier >= 3 ? null : factOrigin(f.source), formatDate(f.created_ms)].filter(Boolean).join(' · ')}
                      </div>
                    </div>
                    {f.tier >= 3 ? <Pill tone="accent">{t('Saved by you')}</Pill> : null}
                    {f.importance > 5 ? <Pill tone="accent">{t('Important')}</Pill> : null}
                    <button
                      type="button"
                      className="btn ghost small"
                      onClick={() => {
                        setEditing(f);
                        setText(f.content);
                      }}
                    >
                      {t('Edit')}
                    </button>
                    <DeleteButton onConfirm={() => void r.runThen('db_delete_long_term_fact', { id: f.id }, facts.reload)()} />
                  </li>
                ))}
              </ul>
              {mayHaveMore(rows.length, limit) ? (
                <div className="row" style={{ padding: 12 }}>
                  <button type="button" className="btn" onClick={() => setLimit((n) => n + FACTS_PAGE)} data-action="more-facts">
                    {t('Show more')}
                  </button>
                </div>
              ) : null}
            </>
          )}
        </Result>
      </Panel>
    </>
  );
}

function HardFacts() {
  const hard = useCommand<HardFactRow[]>('db_list_hard_facts');
  const r = useRun();
  const [key, setKey] = useState('');
  const [value, setValue] = useState('');
  const args = hardFactToSet(key, value);
  const save = async () => {
    if (!args) return;
    if ((await r.run('db_set_hard_fact', args)).ok) {
      setKey('');
      setValue('');
      hard.reload();
    }
  };
  return (
    <>
      <EditorPanel title={t('Set a fixed fact')} className="cols-2" onSubmit={save} error={r.shown}>
        <Field label={t('Name')}>
          <input className="input" value={key} onChange={(e) => setKey(e.target.value)} data-field="hard-key" />
        </Field>
        <Field label={t('Value')}>
          <input className="input" value={value} onChange={(e) => setValue(e.target.value)} data-field="hard-value" />
        </Field>
        <EditorActions busy={r.busy} saveDisabled={!args} />
      </EditorPanel>
      <Panel flush>
        <Result cmd="db_list_hard_facts" state={hard} empty={<Empty title={t('No fixed facts yet')} />}>
          {(rows) => (
            <Table
              rows={rows}
              rowKey={(h) => h.key}
              columns={[
                { className: 'mono', style: { width: '30%' }, cell: (h) => h.key },
                { selectable: true, cell: (h) => h.value },
                { className: 'faint', cell: (h) => formatDate(h.updated_ms) },
                {
                  cell: (h) => (
                    <>
                      <button
                        type="button"
                        className="btn ghost small"
                        onClick={() => {
                          setKey(h.key);
                          setValue(h.value);
                        }}
                      >
                        {t('Edit')}
                      </button>
                      <DeleteButton onConfirm={() => void r.runThen('db_delete_hard_fact', { key: h.key }, hard.reload)()} />
                    </>
                  ),
                },
              ]}
            />
          )}
        </Result>
      </Panel>
    </>
  );
}

function Playbook() {
  const book = useCommand<PlaybookEntry[]>('db_list_playbook', { limit: 200 });
  const r = useRun();
  const [theme, setTheme] = useState('');
  const [answer, setAnswer] = useState('');
  const save = async () => {
    if ((await r.run('db_save_playbook_entry', playbookToSave(theme, answer, Date.now()))).ok) {
      setTheme('');
      setAnswer('');
      book.reload();
    }
  };
  return (
    <>
      <EditorPanel title={t('Add an approved answer')} className="cols-2" onSubmit={save} error={r.shown}>
        <Field label={t('When a customer asks')}>
          <input className="input" value={theme} onChange={(e) => setTheme(e.target.value)} data-field="playbook-theme" />
        </Field>
        <Field label={t('Answer')}>
          <textarea className="input" rows={2} value={answer} onChange={(e) => setAnswer(e.target.value)} data-field="playbook-answer" />
        </Field>
        <EditorActions busy={r.busy} saveDisabled={!theme.trim() || !answer.trim()} />
      </EditorPanel>
      <Panel flush>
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
                  <DeleteButton onConfirm={() => void r.runThen('db_delete_playbook_entry', { id: p.id }, book.reload)()} />
                </li>
              ))}
            </ul>
          )}
        </Result>
      </Panel>
    </>
  );
}

function Corrections() {
  const list = useCommand<CorrectionRow[]>('db_list_corrections', { limit: 100 });
  return (
    <Panel flush>
      <Result cmd="db_list_corrections" state={list} empty={<Empty title={t('No corrections yet')} />}>
        {(rows) => (
          <ul className="list">
            {rows.map((c) => (
              <li key={c.id} className="list-item">
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className="muted" style={{ textDecoration: 'line-through' }} data-selectable>
                    {c.draft_text}
                  </div>
                  <div style={{ marginTop: 2 }} data-selectable>
                    {c.final_text}
                  </div>
                  <div className="faint" style={{ fontSize: 'var(--fs-xs)', marginTop: 3 }}>
                    {c.lane} · {c.capability} · {formatDate(c.created_ms)}
                  </div>
                </div>
              </li>
            ))}
          </ul>
        )}
      </Result>
    </Panel>
  );
}

export function MemoryView() {
  const s = useServices();
  const [tab, setTab] = useState<Tab>('facts');
  const [key, setKey] = useState(0);
  const exportFacts = async () => {
    try {
      const facts = await s.invoke<FactRow[]>('db_list_long_term_facts', { limit: -1 });
      const path = await saveMarkdown(s.invoke, t('Korvane memory'), memoryMarkdown(t('Korvane memory'), facts));
      s.status.push('info', t('Saved to {path}', { path }));
    } catch (err) {
      s.status.failed(err);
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
          { value: 'older', label: t('Older memories') },
        ]}
      />
      <div key={`${tab}${key}`}>
        {tab === 'facts' ? <Facts /> : tab === 'hard' ? <HardFacts /> : tab === 'playbook' ? <Playbook /> : tab === 'corrections' ? <Corrections /> : <OlderMemories />}
      </div>
    </div>
  );
}
