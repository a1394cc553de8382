import { memo, useMemo, useRef, useState } from 'react';
import { Calculator, FileText, Pin, Plus } from 'lucide-react';
import { useServices } from '../../ui/context';
import { InvoiceSheet } from '../../documents/InvoiceSheet';
import { formatDate, formatNumber, msg, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { DeleteButton, EditorActions, EditorForm, Field, useRun } from '../../ui/forms';
import { useCommand, useQuietText, useStore } from '../../ui/hooks';
import { readRefusal } from '../../loops/refusal';
import { newId, whenLabel } from '../../ui/format';
import { evaluateSheet, fillTemplate, invoiceLines, readParams, sheetResult, type LineResult } from './sheet';
import {
  addPadEntry,
  isQuoteTemplate,
  QUOTE_STATES,
  QUOTE_TEMPLATE_ICON,
  type QuoteState,
  type StarterTemplate,
  usePadHistory,
  useQuoteStates,
  useStarterTemplates,
} from './calcSettings';
import { quoteRowLabel, SheetQuotes } from './QuotePanel';
import type { QuoteRow } from '../../queue/carriedQuote';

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

export interface CalcTemplateRow {
  id: string;
  name: string;
  body: string;
  params: string;
  category: string | null;
  icon: string | null;
  origin: string;
  created_ms: number;
  updated_ms: number;
}

/** A worked-out number as the sheet shows it: six decimals at most, so float dust stays hidden. */
const shownNumber = (v: number) => formatNumber(Math.round(v * 1e6) / 1e6);

function lineText(r: LineResult): string {
  if (r.kind === 'value') return shownNumber(r.value);
  if (r.kind === 'none') return '';
  if (r.reason === 'unknown') return t('“{word}” is not given yet', { word: r.word ?? '' });
  if (r.reason === 'divide') return t('divides by 0');
  return t('not a calculation');
}

/**
 * The sheet's text with each line's result beside it, worked out as it is
 * typed. Drawn again only when the text changes, not on each key typed into
 * the sheet's other fields.
 */
const SheetText = memo(function SheetText({ body, setBody }: { body: string; setBody: (v: string) => void }) {
  const results = useMemo(() => evaluateSheet(body), [body]);
  const side = useRef<HTMLDivElement>(null);
  const result = sheetResult(results);
  return (
    <div className="calc-sheet-wrap">
      <div className="calc-sheet">
        <textarea
          className="textarea mono"
          name="body"
          rows={16}
          wrap="off"
          value={body}
          onChange={(e) => setBody(e.target.value)}
          onScroll={(e) => {
            if (side.current) side.current.scrollTop = e.currentTarget.scrollTop;
          }}
          spellCheck={false}
          placeholder={'price = 40\nhours = 3\nprice * hours'}
        />
        <div className="calc-results mono" ref={side} aria-live="polite" data-calc-results>
          {results.map((r, i) => (
            <div key={i} className={r.kind === 'error' ? 'calc-line error' : 'calc-line'} data-line={i}>
              {lineText(r) || '\u00a0'}
            </div>
          ))}
        </div>
      </div>
      <div className="calc-total">
        <span className="faint">{t('Result')}</span> <b data-calc-total>{result === null ? '—' : shownNumber(result)}</b>
      </div>
      <div className="ed-hint">
        {t('One calculation a line, e.g. price = 40, then hours = 3, then price * hours. Words around numbers are labels. A line that starts with + − × or ÷ goes on from the line above; “total” adds up the lines above it.')}
      </div>
    </div>
  );
});

/**
 * The starter templates' words as first put in (English): a starter still
 * carrying one of them is shown in the language chosen now; one the operator
 * renamed keeps its name.
 */
const STARTER_WORDS: ReadonlySet<string> = new Set([
  msg('Hourly job'), msg('Quotes'), msg('Price per hour'), msg('Hours'), msg('Price with tax'), msg('Prices'),
  msg('Price before tax'), msg('Tax %'), msg('Discount'), msg('Price'), msg('Discount %'),
]);
const starterWord = (id: string, text: string) => (id.startsWith('starter-') && STARTER_WORDS.has(text) ? t(text) : text);

/** The templates put in on first use, in the operator's language at that moment. */
function starters(): StarterTemplate[] {
  return [
    {
      id: 'starter-hourly',
      name: t('Hourly job'),
      category: t('Quotes'),
      icon: QUOTE_TEMPLATE_ICON,
      body: `price = 40\nhours = 3\nprice * hours\n+ ${t('materials')} 0\ntotal`,
      params: [
        { name: 'price', label: t('Price per hour'), value: 40 },
        { name: 'hours', label: t('Hours'), value: 3 },
      ],
    },
    {
      id: 'starter-tax',
      name: t('Price with tax'),
      category: t('Prices'),
      body: 'price = 100\ntax = 9\nprice + price * tax / 100',
      params: [
        { name: 'price', label: t('Price before tax'), value: 100 },
        { name: 'tax', label: t('Tax %'), value: 9 },
      ],
    },
    {
      id: 'starter-discount',
      name: t('Discount'),
      category: t('Prices'),
      body: 'price = 80\ndiscount = 10\nprice - price * discount / 100',
      params: [
        { name: 'price', label: t('Price'), value: 80 },
        { name: 'discount', label: t('Discount %'), value: 10 },
      ],
    },
  ];
}

function newSheet(from?: CalcTemplateRow, body?: string): CalcRow {
  return {
    id: newId('calc'),
    name: from ? starterWord(from.id, from.name) : '',
    body: body ?? (from ? from.body : ''),
    folder: null,
    tags: null,
    pinned: false,
    source_template_id: from ? from.id : null,
    created_ms: 0,
    updated_ms: 0,
  };
}

function quoteLabel(q: QuoteState | ''): string {
  switch (q) {
    case 'draft':
      return t('Quote drafted');
    case 'sent':
      return t('Quote sent');
    case 'accepted':
      return t('Quote accepted');
    case 'declined':
      return t('Quote declined');
    default:
      return t('Not a quote');
  }
}

function SheetEditor({ sheet, isNew, quote, sentState, setQuote, onSaved, onDeleted }: { sheet: CalcRow; isNew: boolean; quote: QuoteState | ''; sentState: string | null; setQuote: (q: QuoteState | '') => Promise<void>; onSaved: (id: string) => void; onDeleted: () => void }) {
  const nameBox = useQuietText(sheet.name, (v) => v !== sheet.name);
  // A new sheet's quote mark is written with its first save.
  const [mark, setMark] = useState<QuoteState | ''>(quote);
  const [folder, setFolder] = useState(sheet.folder ?? '');
  const [body, setBody] = useState(sheet.body);
  const [pinned, setPinned] = useState(sheet.pinned);
  const act = useRun();
  const result = useMemo(() => sheetResult(evaluateSheet(body)), [body]);
  const dirty = isNew || nameBox.mark || folder !== (sheet.folder ?? '') || body !== sheet.body || pinned !== sheet.pinned;

  const save = async () => {
    const now = Date.now();
    const row: CalcRow = {
      ...sheet,
      name: nameBox.value().trim() || t('Untitled sheet'),
      folder: folder.trim() || null,
      body,
      pinned,
      created_ms: sheet.created_ms > 0 ? sheet.created_ms : now,
      updated_ms: now,
    };
    if (!(await act.run('db_save_calc', { calc: row })).ok) return;
    if (isNew && mark) await setQuote(mark);
    onSaved(row.id);
  };

  return (
    <EditorForm onSubmit={save} error={act.shown}>
      <Field label={t('Name')}>
        <input className="input" name="name" {...nameBox.props} placeholder={t('Untitled sheet')} />
      </Field>
      <Field label={t('Folder')}>
        <input className="input" value={folder} onChange={(e) => setFolder(e.target.value)} />
      </Field>
      <Field label={t('Sheet')} wide>
        <SheetText body={body} setBody={setBody} />
      </Field>
      <EditorActions
        busy={act.busy}
        saveDisabled={!dirty}
        left={
          <>
            <label className="ed-check">
              <input type="checkbox" checked={pinned} onChange={(e) => setPinned(e.target.checked)} /> {t('Pinned')}
            </label>
            {/* Once a quote went out from this sheet, that quote's state is the sheet's, as in the list. */}
            {sentState ? (
              <span data-sheet-quote-state={sentState}>
                <Pill tone={sentState === 'paid' || sentState === 'accepted' ? 'ok' : 'accent'}>{quoteRowLabel(sentState)}</Pill>
              </span>
            ) : (
            <select
              className="input select"
              name="quote"
              value={mark}
              onChange={(e) => {
                const q = e.target.value as QuoteState | '';
                setMark(q);
                if (!isNew) void setQuote(q);
              }}
              aria-label={t('Quote')}
            >
              {(['', ...QUOTE_STATES] as const).map((q) => (
                <option key={q} value={q}>
                  {quoteLabel(q)}
                </option>
              ))}
            </select>
            )}
          </>
        }
        right={
          sheet.updated_ms > 0 ? (
            <span className="faint">{t('Saved {date}', { date: formatDate(sheet.updated_ms, { dateStyle: 'medium', timeStyle: 'short' }) })}</span>
          ) : null
        }
        onDelete={isNew ? undefined : act.runThen('db_delete_calc', { id: sheet.id }, onDeleted)}
      />
      {!isNew && mark ? (
        <div style={{ gridColumn: '1 / -1' }}>
          <SheetQuotes sheetId={sheet.id} name={() => nameBox.value().trim()} result={result} />
        </div>
      ) : null}
    </EditorForm>
  );
}

/** A quick line worked out as it is typed; Enter keeps it in the pad's history. */
function Pad() {
  const history = usePadHistory();
  const [expr, setExpr] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const result = useMemo(() => evaluateSheet(expr.replace(/\n/g, ' '))[0] ?? ({ kind: 'none' } as LineResult), [expr]);
  const keep = async () => {
    if (result.kind !== 'value') return;
    try {
      await history.save(addPadEntry(history.value, { expr: expr.trim(), value: result.value, ts: Date.now() }));
      setProblem(null);
      setExpr('');
    } catch (err) {
      setProblem(readRefusal(err).sentence);
    }
  };
  return (
    <Panel title={t('Pad')} sub={t('Quick sums; Enter keeps them below.')} flush>
      <form
        className="row"
        style={{ padding: '10px 16px', gap: 8 }}
        onSubmit={(e) => {
          e.preventDefault();
          void keep();
        }}
      >
        <input className="input mono" name="pad" style={{ flex: 1 }} value={expr} onChange={(e) => setExpr(e.target.value)} placeholder="12.5 x 4 + 10%" />
        <b className="mono" data-pad-result style={{ minWidth: 70, textAlign: 'right' }}>
          {result.kind === 'value' ? lineText(result) : result.kind === 'error' && result.reason === 'divide' ? t('can’t divide by zero') : ''}
        </b>
      </form>
      {problem ? <div className="notice-text" style={{ padding: '0 16px 8px' }}>{problem}</div> : null}
      <ul className="list">
        {history.value.slice(0, 8).map((h) => (
          <li key={`${h.ts}:${h.expr}`} className="list-item clickable" onClick={() => setExpr(h.expr)} data-pad-entry>
            <span className="mono" style={{ flex: 1, minWidth: 0, overflow: 'hidden', textOverflow: 'ellipsis' }}>{h.expr}</span>
            <b className="mono">{formatNumber(h.value)}</b>
            <span className="list-meta">{whenLabel(h.ts)}</span>
          </li>
        ))}
      </ul>
    </Panel>
  );
}

/** A template's parameters asked for before the new sheet opens. */
function UseTemplate({ template, onUse, onCancel }: { template: CalcTemplateRow; onUse: (body: string) => void; onCancel: () => void }) {
  const params = readParams(template.params);
  const [values, setValues] = useState<Record<string, string>>(() => Object.fromEntries(params.map((p) => [p.name, p.value])));
  return (
    <EditorForm className="cols-3" onSubmit={() => onUse(fillTemplate(template.body, values))} error={null}>
      {params.map((p) => (
        <Field key={p.name} label={starterWord(template.id, p.label)}>
          <input className="input" name={`param-${p.name}`} value={values[p.name] ?? ''} onChange={(e) => setValues({ ...values, [p.name]: e.target.value })} />
        </Field>
      ))}
      <div className="ed-actions">
        <button className="btn primary" type="submit">
          {t('Start the sheet')}
        </button>
        <button className="btn ghost" type="button" onClick={onCancel}>
          {t('Cancel')}
        </button>
      </div>
    </EditorForm>
  );
}

export function CalculatorView() {
  const sheets = useCommand<CalcRow[]>('db_list_calc', { limit: 200 });
  const templates = useCommand<CalcTemplateRow[]>('db_list_calc_templates', { limit: 100 });
  const [open, setOpen] = useState<{ sheet: CalcRow; isNew: boolean; mark?: QuoteState } | null>(null);
  const [using, setUsing] = useState<CalcTemplateRow | null>(null);
  const quotes = useQuoteStates();
  const [quoteProblem, setQuoteProblem] = useState<string | null>(null);
  const services = useServices();
  const quotesChanged = useStore(services.quotesChanged.subscribe, services.quotesChanged.get);
  const sent = useCommand<QuoteRow[]>('db_list_quotes', { changed: quotesChanged });
  const templateAct = useRun();
  // The newest quote that went out from a sheet says how far it has come.
  const sentState = (id: string) => sent.value?.find((q) => q.sheet_id === id)?.state ?? null;
  const startFrom = (tpl: CalcTemplateRow, body?: string) =>
    setOpen({ sheet: newSheet(tpl, body), isNew: true, mark: isQuoteTemplate(tpl, t('Quotes')) ? 'draft' : undefined });
  // Templates are read again before use: another window or an agent may have changed one.
  const useTemplate = async (listed: CalcTemplateRow) => {
    const r = await templateAct.run<CalcTemplateRow | null>('db_get_calc_template', { id: listed.id });
    if (!r.ok) return;
    if (!r.value) {
      setQuoteProblem(t('That template is no longer there.'));
      templates.reload();
      return;
    }
    setQuoteProblem(null);
    if (readParams(r.value.params).length > 0) {
      setOpen(null);
      setUsing(r.value);
    } else startFrom(r.value);
  };
  useStarterTemplates(starters, templates.reload, (err) => services.report('calc', err));
  const setQuote = (id: string, q: QuoteState | '') => {
    const next = { ...quotes.value };
    if (q) next[id] = q;
    else delete next[id];
    return quotes.save(next).then(
      () => setQuoteProblem(null),
      (err) => setQuoteProblem(readRefusal(err).sentence),
    );
  };
  const [invoice, setInvoice] = useState<CalcRow | null>(null);
  // The business named under Settings heads its invoices.
  const business = useCommand<string | null>(invoice ? 'db_get_setting' : null, { key: 'business_name_v1' });
  const businessName = (() => {
    try {
      const v: unknown = JSON.parse(business.value ?? 'null');
      return typeof v === 'string' && v.trim() !== '' ? v.trim() : null;
    } catch {
      return null;
    }
  })();

  // After a save, the editor shows the stored copy of the sheet, unless the operator has moved on to another.
  const showStored = (id: string) =>
    services.invoke<CalcRow | null>('db_get_calc', { id }).then(
      (row) => row && setOpen((cur) => (cur?.sheet.id === id ? { sheet: row, isNew: false } : cur)),
      (err) => setQuoteProblem(readRefusal(err).sentence),
    );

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
            <button
              className="btn small primary"
              data-new="sheet"
              onClick={() => {
                setUsing(null);
                setOpen({ sheet: newSheet(), isNew: true });
              }}
            >
              <Plus size={13} /> {t('New sheet')}
            </button>
          </>
        }
      />
      <div className="grid" style={{ gridTemplateColumns: 'minmax(260px, 1fr) 2.2fr', alignItems: 'start' }}>
        <div className="stack">
          <Pad />
          <Panel title={t('Sheets')} flush>
            <Result cmd="db_list_calc" state={sheets} empty={<Empty title={t('No sheets yet')} icon={<Calculator size={28} />} />}>
              {() => (
                <ul className="list">
                  {ordered.map((r) => (
                    <li
                      key={r.id}
                      className={`list-item clickable ${open?.sheet.id === r.id ? 'active' : ''}`}
                      data-calc={r.id}
                      onClick={() => {
                        setUsing(null);
                        setOpen({ sheet: r, isNew: false });
                      }}
                    >
                      <div style={{ minWidth: 0, flex: 1 }}>
                        <div className="list-title">
                          {r.pinned ? <Pin size={11} style={{ marginRight: 4 }} /> : null}
                          {r.name || t('Untitled sheet')}
                        </div>
                        <div className="list-sub">
                          {sentState(r.id) ? (
                            <Pill tone={sentState(r.id) === 'paid' ? 'ok' : 'accent'}>{quoteRowLabel(sentState(r.id)!)}</Pill>
                          ) : quotes.value[r.id] ? (
                            <Pill tone={quotes.value[r.id] === 'accepted' ? 'ok' : quotes.value[r.id] === 'declined' ? 'danger' : undefined}>{quoteLabel(quotes.value[r.id])}</Pill>
                          ) : null}{' '}
                          {r.folder ?? ''}
                        </div>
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
                        <span className="list-title">{starterWord(r.id, r.name)}</span>
                        {r.category ? <div className="list-sub">{starterWord(r.id, r.category)}</div> : null}
                      </div>
                      <button className="btn small" data-use-template={r.id} disabled={templateAct.busy} onClick={() => void useTemplate(r)}>
                        {t('Use')}
                      </button>
                      <DeleteButton
                        disabled={templateAct.busy}
                        label={t('Remove')}
                        onConfirm={() => void templateAct.runThen('db_delete_calc_template', { id: r.id }, templates.reload)()}
                      />
                    </li>
                  ))}
                </ul>
              )}
            </Result>
          </Panel>
        </div>
        <Panel
          title={using ? using.name : open ? (open.isNew ? t('New sheet') : open.sheet.name || t('Untitled sheet')) : t('Sheet')}
          actions={
            open && !using ? (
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
          {using ? (
            <UseTemplate
              key={using.id}
              template={using}
              onCancel={() => setUsing(null)}
              onUse={(body) => {
                startFrom(using, body);
                setUsing(null);
              }}
            />
          ) : open ? (
            <SheetEditor
              quote={open.isNew ? (open.mark ?? '') : (quotes.value[open.sheet.id] ?? '')}
              sentState={open.isNew ? null : sentState(open.sheet.id)}
              setQuote={(q) => setQuote(open.sheet.id, q)}
              key={`${open.sheet.id}:${open.sheet.updated_ms}`}
              sheet={open.sheet}
              isNew={open.isNew}
              onSaved={(id) => {
                void showStored(id);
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
          {quoteProblem ? <div className="notice-text">{quoteProblem}</div> : null}
          {templateAct.shown}
        </Panel>
      </div>
      {invoice ? (
        <InvoiceSheet
          title={invoice.name || t('Untitled sheet')}
          from={businessName}
          to={sent.value?.find((q) => q.sheet_id === invoice.id)?.contact ?? null}
          rows={invoiceLines(invoice.body).map((l) => ({ text: l.text, amount: lineText(l.result) }))}
          total={(() => {
            const v = sheetResult(evaluateSheet(invoice.body));
            return v === null ? null : shownNumber(v);
          })()}
          onClose={() => setInvoice(null)}
        />
      ) : null}
    </div>
  );
}
