import { ClipboardList } from 'lucide-react';
import { formatDate, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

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

export function FormsView() {
  const targets = useCommand<FormTargetRow[]>('db_list_form_targets');
  return (
    <div className="view">
      <ViewHeader title={t('Forms')} sub={t('Forms in other programs that Korvane can fill after you approve the values.')} actions={<RefreshButton onClick={targets.reload} />} />
      <Panel flush>
        <Result cmd="db_list_form_targets" state={targets} empty={<Empty title={t('No forms yet')} icon={<ClipboardList size={28} />} />}>
          {(rows) => (
            <table className="table">
              <thead>
                <tr>
                  <th>{t('Name')}</th>
                  <th>{t('Program')}</th>
                  <th>{t('Window')}</th>
                  <th className="num">{t('Fields')}</th>
                  <th>{t('Mode')}</th>
                  <th>{t('Added')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((r) => {
                  const fields = parseSetting<unknown[]>(r.fields_json);
                  return (
                    <tr key={r.id}>
                      <td style={{ fontWeight: 560 }}>{r.name}</td>
                      <td>{r.app_name}</td>
                      <td className="muted">{r.window_title}</td>
                      <td className="num">{Array.isArray(fields) ? fields.length : '—'}</td>
                      <td>{r.auto_fire ? <Pill tone="warn">{t('Fills when it fits')}</Pill> : <Pill>{t('Asks first')}</Pill>}</td>
                      <td className="faint">{formatDate(r.created_ms)}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </Result>
      </Panel>
    </div>
  );
}
