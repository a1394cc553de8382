import { useEffect, useState } from 'react';
import { Calculator, FileText, Pin, Plus } from 'lucide-react';
import { InvoiceSheet } from '../../documents/InvoiceSheet';
import { formatDate, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { EditorActions, EditorForm, Field, useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { newId } from '../format';

interface CalcRow {
  id: string;
  name: string;
  body: string;
  folder: string | null;
  tags: string | null;
  pinned: boolean;
  source_template_id: string | null;
  created_ms: number;
  updated_ms: number;
}

interface CalcTemplateRow {
  id: string;
  name: string;
  body: string;
  category: string | null;
  updated_ms: number;
}

function newSheet(from?: CalcTemplateRow): CalcRow {
  return {
    id: newId('calc'),
    name: from ? from.name : '',
    body: from ? from.body : '',
    folder: null,
    tags: null,
    pinned: false,
    source_template_id: from ? from.id : null,
    created_ms: 0,
    updated_ms: 0,
  };
}

function SheetEditor({ sheet, isNew, onSaved, onDeleted }: { sheet: CalcRow; isNew: boolean; onSaved: (id: string) => void; onDeleted: () => void }) {
  const [name, setName] = useState(sheet.name);
  const [folder, setFolder] = useState(sheet.folder ?? '');
  const [body, setBody] = useState(sheet.body);
  const [pinned, setPinned] = useState(sheet.pinned);
  const act = useRun();
  const dirty = isNew || name !== sheet.name || folder !== (sheet.folder ?? '') || body !== sheet.body || pinned !== sheet.pinned;

  const save = async () => {
    const now = Date.now();
    const row: CalcRow = {
      ...sheet,
      name: name.trim() || t('Untitled sheet'),
      folder: folder.trim() || null,
      body,
      pinned,
      created_ms: sheet.created_ms > 0 ? sheet.created_ms : now,
      updated_ms: now,
    };
    if ((await act.run('db_save_calc', { calc: row })).ok) onSaved(row.id);
  };

  return (
    <EditorForm onSubmit={save} error={act.shown}>
      <Field label={t('Name')}>
        <input className="input" name="name" value={name} onChange={(e) => setName(e.target.value)} placeholder={t('Untitled sheet')} />
      </Field>
      <Field label={t('Folder')}>
        <input className="input" value={folder} onChange={(e) => setFolder(e.target.value)} />
      </Field>
      <Field label={t('Sheet')} wide>
        <textarea className="textarea mono" name="body" rows={16} value={body} onChange={(e) => setBody(e.target.value)} spellCheck={false} />
      </Field>
      <EditorActions
        busy={act.busy}
        saveDisabled={!dirty}
        left={
          <label className="ed-check">
            <input type="checkbox" checked={pinned} onChange={(e) => setPinned(e.target.checked)} /> {t('Pinned')}
          </label>
        }
        right={
          sheet.updated_ms > 0 ? (
            <span className="faint">{t('Saved {date}', { date: formatDate(sheet.updated_ms, { dateStyle: 'medium', timeStyle: 'short' }) })}</span>
          ) : null
        }
        onDelete={isNew ? undefined : act.runThen('db_delete_calc', { id: sheet.id }, onDeleted)}
      />
    </EditorForm>
  );
}

export function CalculatorView() {
  const sheets = useCommand<CalcRow[]>('db_list_calc', { limit: 200 });
  const templates = useCommand<CalcTemplateRow[]>('db_list_calc_templates', { limit: 100 });
  const [open, setOpen] = useState<{ sheet: CalcRow; isNew: boolean } | null>(null);
  const [wantId, setWantId] = useState<string | null>(null);
  const [invoice, setInvoice] = useState<CalcRow | null>(null);

  // After a save, show the stored copy of the sheet.
  useEffect(() => {
    if (!wantId || !sheets.value) return;
    const found = sheets.value.find((r) => r.id === wantId);
    if (found) setOpen({ sheet: found, isNew: false });
    setWantId(null);
  }, [sheets.value, wantId]);

  const ordered = [...(sheets.value ?? [])].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.updated_ms - a.updated_ms);

  return (
    <div className="view wide">
      <ViewHeader
        title={t('Calculator')}
        sub={t('Calculation sheets for quotes and prices.')}
        actions={
          <>
            <RefreshButton
              onClick={() => {
                sheets.reload();
                templates.reload();
              }}
            />
            <button className="btn small primary" data-new="sheet" onClick={() => setOpen({ sheet: newSheet(), isNew: true })}>
              <Plus size={13} /> {t('New sheet')}
            </button>
          </>
        }
      />
      <div className="grid" style={{ gridTemplateColumns: 'minmax(260px, 1fr) 2.2fr', alignItems: 'start' }}>
        <div className="stack">
          <Panel title={t('Sheets')} flush>
            <Result cmd="db_list_calc" state={sheets} empty={<Empty title={t('No sheets yet')} icon={<Calculator size={28} />} />}>
              {() => (
                <ul className="list">
                  {ordered.map((r) => (
                    <li
                      key={r.id}
                      className={`list-item clickable ${open?.sheet.id === r.id ? 'active' : ''}`}
                      data-calc={r.id}
                      onClick={() => setOpen({ sheet: r, isNew: false })}
                    >
                      <div style={{ minWidth: 0, flex: 1 }}>
                        <div className="list-title">
                          {r.pinned ? <Pin size={11} style={{ marginRight: 4 }} /> : null}
                          {r.name || t('Untitled sheet')}
                        </div>
                        <div className="list-sub">{r.folder ?? ''}</div>
                      </div>
                      <div className="list-meta">{formatDate(r.updated_ms, { day: 'numeric', month: 'short' })}</div>
                    </li>
                  ))}
                </ul>
              )}
            </Result>
          </Panel>
          <Panel title={t('Templates')} flush>
            <Result cmd="db_list_calc_templates" state={templates} empty={<Empty title={t('No templates yet')} />}>
              {(rows) => (
                <ul className="list">
                  {rows.map((r) => (
                    <li key={r.id} className="list-item">
                      <div style={{ minWidth: 0, flex: 1 }}>
                        <span className="list-title">{r.name}</span>
                        {r.category ? <div className="list-sub">{r.category}</div> : null}
                      </div>
                      <button className="btn small" onClick={() => setOpen({ sheet: newSheet(r), isNew: true })}>
                        {t('Use')}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </Result>
          </Panel>
        </div>
        <Panel
          title={open ? (open.isNew ? t('New sheet') : open.sheet.name || t('Untitled sheet')) : t('Sheet')}
          actions={
            open ? (
              <>
                {open.sheet.source_template_id ? <Pill>{t('From a template')}</Pill> : null}
                {!open.isNew ? (
                  <button className="btn small" data-invoice-open onClick={() => setInvoice(open.sheet)}>
                    <FileText size={13} /> {t('Invoice PDF')}
                  </button>
                ) : null}
              </>
            ) : undefined
          }
        >
          {open ? (
            <SheetEditor
              key={`${open.sheet.id}:${open.sheet.updated_ms}`}
              sheet={open.sheet}
              isNew={open.isNew}
              onSaved={(id) => {
                setWantId(id);
                sheets.reload();
              }}
              onDeleted={() => {
                setOpen(null);
                sheets.reload();
              }}
            />
          ) : (
            <Empty title={t('Choose a sheet or start a new one')} icon={<Calculator size={28} />} />
          )}
        </Panel>
      </div>
      {invoice ? <InvoiceSheet title={invoice.name || t('Untitled sheet')} body={invoice.body} onClose={() => setInvoice(null)} /> : null}
    </div>
  );
}
