import { useState } from 'react';
import { ClipboardList, Plus } from 'lucide-react';
import { formatDate, t } from '../../i18n';
import { Empty, Pill, RefreshButton, Switch, TablePanel, ViewHeader } from '../../ui/components';
import { useServices } from '../../app/context';
import { cardHash } from '../../queue/record';
import { EditorActions, EditorPanel, Field, useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { newId, parseSetting } from '../format';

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
  return { id: newId('ft'), name: '', app_name: '', window_title: '', fields_json: '[]', created_ms: 0, auto_fire: false, fit_threshold: 80 };
}

function FormEditor({ row, isNew, onDone }: { row: FormTargetRow; isNew: boolean; onDone: () => void }) {
  const [name, setName] = useState(row.name);
  const [app, setApp] = useState(row.app_name);
  const [title, setTitle] = useState(row.window_title);
  const [labels, setLabels] = useState(labelsOf(row).join('\n'));
  const [autoFire, setAutoFire] = useState(row.auto_fire);
  const [fit, setFit] = useState(String(row.fit_threshold));
  const act = useRun();

  const save = async () => {
    const fields = labels.split('\n').map((l) => l.trim()).filter(Boolean);
    const next: FormTargetRow = {
      ...row,
      name: name.trim(),
      app_name: app.trim(),
      window_title: title.trim(),
      fields_json: JSON.stringify(fields),
      created_ms: row.created_ms > 0 ? row.created_ms : Date.now(),
      auto_fire: autoFire,
      fit_threshold: Math.max(0, Math.round(Number(fit) || 0)),
    };
    if ((await act.run('db_save_form_target', { row: next })).ok) onDone();
  };

  return (
    <EditorPanel title={isNew ? t('New form') : t('Edit form')} onSubmit={save} error={act.shown}>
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
      <Field label={t('Fills without asking when the fit is at least (%)')}>
        <input className="input" type="number" min={0} max={100} value={fit} onChange={(e) => setFit(e.target.value)} />
      </Field>
      <Field label={t('Fill without asking')} hint={t('Off: every fill waits for your approval as a card')}>
        <Switch checked={autoFire} onChange={setAutoFire} label={t('Fill without asking')} />
      </Field>
      <EditorActions
        busy={act.busy}
        onCancel={onDone}
        onDelete={isNew ? undefined : act.runThen('db_delete_form_target', { id: row.id }, onDone)}
      />
    </EditorPanel>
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
          { head: t('Mode'), cell: (r) => (r.auto_fire ? <Pill tone="warn">{t('Fills when it fits')}</Pill> : <Pill>{t('Asks first')}</Pill>) },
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
