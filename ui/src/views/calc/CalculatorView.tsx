import { Calculator } from 'lucide-react';
import { formatDate, t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';

interface CalcRow {
  id: string;
  name: string;
  folder: string | null;
  tags: string | null;
  pinned: boolean;
  updated_ms: number;
}

interface CalcTemplateRow {
  id: string;
  name: string;
  updated_ms?: number;
  created_ms?: number;
}

export function CalculatorView() {
  const sheets = useCommand<CalcRow[]>('db_list_calc', { limit: 200 });
  const templates = useCommand<CalcTemplateRow[]>('db_list_calc_templates', { limit: 100 });
  return (
    <div className="view">
      <ViewHeader
        title={t('Calculator')}
        sub={t('Calculation sheets for quotes and prices.')}
        actions={
          <RefreshButton
            onClick={() => {
              sheets.reload();
              templates.reload();
            }}
          />
        }
      />
      <div className="grid cols-2" style={{ alignItems: 'start', gridTemplateColumns: '2fr 1fr' }}>
        <Panel title={t('Sheets')} flush>
          <Result cmd="db_list_calc" state={sheets} empty={<Empty title={t('No sheets yet')} icon={<Calculator size={28} />} />}>
            {(rows) => (
              <table className="table">
                <thead>
                  <tr>
                    <th>{t('Name')}</th>
                    <th>{t('Folder')}</th>
                    <th>{t('Changed')}</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((r) => (
                    <tr key={r.id}>
                      <td style={{ fontWeight: 560 }}>
                        {r.name} {r.pinned ? <Pill tone="accent">{t('Pinned')}</Pill> : null}
                      </td>
                      <td className="muted">{r.folder ?? ''}</td>
                      <td className="faint">{formatDate(r.updated_ms)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
        <Panel title={t('Templates')} flush>
          <Result cmd="db_list_calc_templates" state={templates} empty={<Empty title={t('No templates yet')} />}>
            {(rows) => (
              <ul className="list">
                {rows.map((r) => (
                  <li key={r.id} className="list-item">
                    <span className="list-title">{r.name}</span>
                  </li>
                ))}
              </ul>
            )}
          </Result>
        </Panel>
      </div>
    </div>
  );
}
