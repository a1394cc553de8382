import { useEffect, useState } from 'react';
import { ClipboardList, Plus, ScanSearch, Undo2 } from 'lucide-react';
import { formatDate, plural, t } from '../../i18n';
import { CommandError, Empty, Panel, Pill, RefreshButton, RefusalNotice, Table, TablePanel, ViewHeader } from '../../ui/components';
import { useServices } from '../../ui/context';
import { errorKind, errorText } from '../../bridge/errors';
import { cardHash } from '../../queue/record';
import { fieldState, fillGrade, type FieldResult, type FillEntry, type FillReport } from '../../sends/fillResults';
import { EditorActions, EditorPanel, Field, useArmed, useRun } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';
import { newId, parseSetting, whenLabel } from '../../ui/format';
import { fillableFields, type ProbedElement } from './probe';

interface OsWindow {
  id: number;
  title: string;
  app_name: string;
}

interface FormTargetRow {
  id: string;
  name: string;
  app_name: string;
  window_title: string;
  fields_json: string;
  created_ms: number;
  auto_fire: boolean;
  fit_threshold: number;
}

const labelsOf = (r: FormTargetRow): string[] => {
  const v = parseSetting<unknown[]>(r.fields_json);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
};

function blank(): FormTargetRow {
  return { id: newId('ft'), name: '', app_name: '', window_title: '', fields_json: '[]', created_ms: 0, auto_fire: false, fit_threshold: 0 };
}

/** Reads which fields an open window offers, and hands the window and its field names to the editor. */
function ReadFromWindow({ onRead }: { onRead: (w: OsWindow, labels: string[]) => void }) {
  const s = useServices();
  const windows = useCommand<OsWindow[]>('list_os_windows');
  const [chosen, setChosen] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const list = windows.value ?? [];
  useEffect(() => {
    if (chosen === null && list.length > 0) setChosen(list[0].id);
  }, [list, chosen]);

  const read = async () => {
    const w = list.find((x) => x.id === chosen);
    if (!w) return;
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const found = fillableFields(await s.invoke<ProbedElement[]>('uia_probe', { windowId: w.id }));
      onRead(w, found.labels);
      const parts = [plural('Read 1 field that can be filled.', 'Read {n} fields that can be filled.', found.labels.length)];
      if (found.repeated.length > 0) {
        parts.push(t('Left out, because several fields carry the name: {names}.', { names: found.repeated.join(', ') }));
      }
      if (found.unnamed > 0) parts.push(plural('1 field has no name and cannot be filled.', '{n} fields have no name and cannot be filled.', found.unnamed));
      setNote(parts.join(' '));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Field label={t('Read from an open window')} hint={t('Fills in the program, the window title and the names of the fields it can fill.')} wide>
      <span className="row" style={{ gap: 8 }}>
        <select
          className="select"
          aria-label={t('Open windows')}
          data-probe-window
          style={{ flex: 1, minWidth: 0 }}
          value={chosen ?? ''}
          onChange={(e) => setChosen(Number(e.target.value))}
          disabled={list.length === 0}
        >
          {list.length === 0 ? <option value="">{windows.loading ? t('Looking for windows…') : t('No windows found')}</option> : null}
          {list.map((w) => (
            <option key={w.id} value={w.id}>
              {w.title} · {w.app_name}
            </option>
          ))}
        </select>
        <button className="btn small" type="button" data-probe-read disabled={busy || chosen === null} onClick={() => void read()}>
          <ScanSearch size={13} /> {t('Read its fields')}
        </button>
      </span>
      {note ? <span className="ed-hint" data-probe-note>{note}</span> : null}
      {error ? <CommandError cmd="uia_probe" error={error} /> : null}
      {windows.error ? <CommandError cmd="list_os_windows" error={windows.error} onRetry={windows.reload} /> : null}
    </Field>
  );
}

function FormEditor({ row, isNew, onDone }: { row: FormTargetRow; isNew: boolean; onDone: () => void }) {
  const [name, setName] = useState(row.name);
  const [app, setApp] = useState(row.app_name);
  const [title, setTitle] = useState(row.window_title);
  const [labels, setLabels] = useState(labelsOf(row).join('\n'));
  const act = useRun();

  const save = async () => {
    // Field names are matched exactly at fill time, so they are kept as read.
    const fields = labels.split('\n').filter((l) => l.trim() !== '');
    const next: FormTargetRow = {
      ...row,
      name: name.trim(),
      app_name: app.trim(),
      window_title: title.trim(),
      fields_json: JSON.stringify(fields),
      created_ms: row.created_ms > 0 ? row.created_ms : Date.now(),
    };
    if ((await act.run('db_save_form_target', { row: next })).ok) onDone();
  };

  return (
    <EditorPanel title={isNew ? t('New form') : t('Edit form')} onSubmit={save} error={act.shown}>
      <ReadFromWindow
        onRead={(w, read) => {
          setApp(w.app_name);
          setTitle(w.title);
          setLabels(read.join('\n'));
          if (!name.trim()) setName(w.title);
        }}
      />
      <Field label={t('Name')}>
        <input className="input" name="name" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      </Field>
      <Field label={t('Program')} hint={t('The program that shows the form, as its window names it')}>
        <input className="input" name="appName" value={app} onChange={(e) => setApp(e.target.value)} />
      </Field>
      <Field label={t('Window title')} wide>
        <input className="input" name="windowTitle" value={title} onChange={(e) => setTitle(e.target.value)} />
      </Field>
      <Field label={t('Fields')} hint={t('One field label per line, as the form shows it')} wide>
        <textarea className="textarea" name="fields" rows={5} value={labels} onChange={(e) => setLabels(e.target.value)} />
      </Field>
      <EditorActions
        busy={act.busy}
        onCancel={onDone}
        onDelete={isNew ? undefined : act.runThen('db_delete_form_target', { id: row.id }, onDone)}
      />
    </EditorPanel>
  );
}

function FieldStatePill({ f }: { f: FieldResult }) {
  switch (fieldState(f)) {
    case 'checked':
      return <Pill tone="ok">{t('Filled and checked')}</Pill>;
    case 'differs':
      return <Pill tone="warn">{t('Reads differently')}</Pill>;
    case 'unchecked':
      return <Pill tone="warn">{t('Written, not checked')}</Pill>;
    default:
      return <Pill tone="danger">{t('Not written')}</Pill>;
  }
}

function GradePill({ report }: { report: FillReport }) {
  const counts = { verified: report.verified, total: report.total };
  const text = t('{verified} of {total} fields filled and checked', counts);
  const grade = fillGrade(report);
  return (
    <span data-fill-grade={grade}>
      <Pill tone={grade === 'all' ? 'ok' : grade === 'some' ? 'warn' : 'danger'}>{text}</Pill>
    </span>
  );
}

function UndoFill({ entry }: { entry: FillEntry }) {
  const s = useServices();
  const [armed, setArmed] = useArmed();
  const u = entry.undo;
  if (u.state === 'running') return <span className="faint">{t('Emptying the fields…')}</span>;
  if (u.state === 'done') {
    return u.report ? (
      <span data-undo-done>
        <Pill tone={fillGrade(u.report) === 'all' ? 'ok' : 'warn'}>{t('Undone: {verified} of {total} fields read back empty', { verified: u.report.verified, total: u.report.total })}</Pill>
      </span>
    ) : (
      <span data-undo-done>{t('Undone')}</span>
    );
  }
  return (
    <span className="row" style={{ gap: 8 }}>
      <button
        type="button"
        className={`btn small ${armed ? 'danger-solid' : ''}`}
        data-undo-fill={entry.cardId}
        onClick={() => {
          if (!armed) return setArmed(true);
          setArmed(false);
          void s.approvals.undoFill(entry.cardId);
        }}
      >
        <Undo2 size={13} /> {armed ? plural('Click again to empty the field', 'Click again to empty all {n} fields', entry.labels.length) : t('Undo')}
      </button>
      {u.state === 'failed' ? <span style={{ color: 'var(--danger)' }}>{t('Undo did not run: {error}', { error: u.error })}</span> : null}
    </span>
  );
}

/** What the approved fills of this run wrote, field by field, as read back from the window. */
function RecentFills() {
  const s = useServices();
  const fills = useStore(s.approvals.fills.subscribe, s.approvals.fills.list);
  if (fills.length === 0) return null;
  return (
    <Panel title={t('Recent fills')} sub={t('Each field as the window reads it back after the fill.')}>
      <div className="stack">
        {fills.map((e) => (
          <div key={e.cardId} data-fill-result={e.cardId}>
            <div className="row" style={{ gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
              <b>{e.cardTitle || e.title}</b>
              <span className="muted">
                {e.appName} · {e.title}
              </span>
              <span className="faint">{whenLabel(e.ts)}</span>
              {'report' in e.outcome ? <GradePill report={e.outcome.report} /> : <Pill tone="danger">{t('Not filled')}</Pill>}
              {'report' in e.outcome && e.outcome.report.dispatched > 0 ? <UndoFill entry={e} /> : null}
            </div>
            {'report' in e.outcome ? (
              <Table
                rows={e.outcome.report.fields}
                rowKey={(f: FieldResult, i) => `${i}:${f.label}`}
                rowProps={(f: FieldResult) => ({ 'data-fill-field': f.label })}
                columns={[
                  { head: t('Field'), style: { fontWeight: 560 }, cell: (f: FieldResult) => f.label },
                  { head: t('Reads now'), className: 'mono', cell: (f: FieldResult) => f.read_back },
                  { head: t('Result'), cell: (f: FieldResult) => <FieldStatePill f={f} /> },
                  { head: '', className: 'faint', cell: (f: FieldResult) => f.why },
                ]}
              />
            ) : (
              // The core's refusal reads through the refusal notice; the page's own sentence as it is.
              errorKind(e.outcome.error) === null ? (
                <div className="notice-text">{e.outcome.error}</div>
              ) : (
                <RefusalNotice inline cmd="uia_fill_apply" error={e.outcome.error} />
              )
            )}
          </div>
        ))}
      </div>
    </Panel>
  );
}

/**
 * Values for each field of a form, proposed as a card. The fill runs only
 * after the card is approved: the approval binds a one-use token to exactly
 * these values, this program and this window title.
 */
function FillEditor({ row, onDone }: { row: FormTargetRow; onDone: () => void }) {
  const s = useServices();
  const labels = labelsOf(row);
  const [values, setValues] = useState<string[]>(() => labels.map(() => ''));
  const [problem, setProblem] = useState<string | null>(null);

  const propose = () => {
    const fields = labels.map((label, i) => ({ label, value: values[i] ?? '' }));
    const payload = { appName: row.app_name, title: row.window_title, fields };
    const r = s.approvals.admit({
      kind: 'dataentry',
      kindHint: 'dataentry',
      title: t('Fill {name}', { name: row.name || row.window_title }),
      subtitle: `${row.app_name} · ${row.window_title}`,
      source: { kind: 'form', ref: row.id },
      hash: cardHash(`form-fill:${row.id}:${JSON.stringify(payload)}`),
      handler: 'form-fill',
      handlerPayload: payload,
      fields,
      targetWindowTitle: row.window_title,
    });
    if (!r.admitted) {
      setProblem(r.reason === 'duplicate' ? t('This fill is already waiting for your approval.') : t('Not proposed: {reason}', { reason: r.reason }));
      return;
    }
    s.status.push('ok', t('The fill waits for your approval in Approvals.'));
    onDone();
  };

  return (
    <EditorPanel
      title={t('Fill {name}', { name: row.name || row.window_title })}
      sub={t('Korvane writes these values only after you approve the card.')}
      onSubmit={propose}
      error={null}
    >
      {labels.map((label, i) => (
        <Field key={`${i}:${label}`} label={label}>
          <input
            className="input"
            name={`fill-${i}`}
            value={values[i] ?? ''}
            onChange={(e) => setValues((v) => v.map((x, j) => (j === i ? e.target.value : x)))}
            autoFocus={i === 0}
          />
        </Field>
      ))}
      <div className="ed-actions">
        <button className="btn primary" type="submit" data-propose-fill={row.id} disabled={labels.length === 0}>
          {t('Propose fill')}
        </button>
        <button className="btn ghost" type="button" onClick={onDone}>
          {t('Cancel')}
        </button>
        {problem ? <span style={{ color: 'var(--danger)' }}>{problem}</span> : null}
      </div>
    </EditorPanel>
  );
}

export function FormsView() {
  const targets = useCommand<FormTargetRow[]>('db_list_form_targets');
  const [editing, setEditing] = useState<{ row: FormTargetRow; isNew: boolean } | null>(null);
  const [filling, setFilling] = useState<FormTargetRow | null>(null);
  const done = () => {
    setEditing(null);
    targets.reload();
  };
  return (
    <div className="view">
      <ViewHeader
        title={t('Forms')}
        sub={t('Forms in other programs that Korvane can fill after you approve the values.')}
        actions={
          <>
            <RefreshButton onClick={targets.reload} />
            <button className="btn small primary" data-new="form" onClick={() => setEditing({ row: blank(), isNew: true })}>
              <Plus size={13} /> {t('New form')}
            </button>
          </>
        }
      />
      {editing ? <FormEditor key={editing.row.id} row={editing.row} isNew={editing.isNew} onDone={done} /> : null}
      {filling ? <FillEditor key={filling.id} row={filling} onDone={() => setFilling(null)} /> : null}
      <RecentFills />
      <TablePanel
        cmd="db_list_form_targets"
        state={targets}
        empty={<Empty title={t('No forms yet')} icon={<ClipboardList size={28} />} />}
        rowKey={(r) => r.id}
        rowProps={(r) => ({ className: 'clickable', 'data-form': r.id, onClick: () => setEditing({ row: r, isNew: false }) })}
        columns={[
          { head: t('Name'), style: { fontWeight: 560 }, cell: (r) => r.name },
          { head: t('Program'), cell: (r) => r.app_name },
          { head: t('Window'), className: 'muted', cell: (r) => r.window_title },
          { head: t('Fields'), num: true, cell: (r) => labelsOf(r).length },
          { head: t('Added'), className: 'faint', cell: (r) => formatDate(r.created_ms) },
          {
            head: '',
            cell: (r) => (
              <button
                className="btn small"
                data-fill-form={r.id}
                disabled={labelsOf(r).length === 0}
                onClick={(e) => {
                  e.stopPropagation();
                  setEditing(null);
                  setFilling(r);
                }}
              >
                {t('Fill')}
              </button>
            ),
          },
        ]}
      />
    </div>
  );
}
