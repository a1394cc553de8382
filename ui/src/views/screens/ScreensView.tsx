import { Monitor } from 'lucide-react';
import { t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

interface ScreenLoop {
  id: string;
  source: { appName: string; title: string };
  cadenceMs: number;
  draftMode: string;
  enabled: boolean;
  reader: string;
}

interface OsWindow {
  id: number;
  title: string;
  app_name?: string;
  is_minimized?: boolean;
}

function cadenceLabel(ms: number): string {
  if (ms >= 3_600_000) return t('every hour');
  if (ms >= 300_000) return t('every 5 minutes');
  return t('every minute');
}

export function ScreensView() {
  const loops = useCommand<string | null>('db_get_setting', { key: 'screen_loops' });
  const windows = useCommand<OsWindow[]>('list_os_windows');
  return (
    <div className="view">
      <ViewHeader
        title={t('Screens')}
        sub={t('Windows of other programs that Korvane watches and reads.')}
        actions={
          <RefreshButton
            onClick={() => {
              loops.reload();
              windows.reload();
            }}
          />
        }
      />
      <div className="stack">
        <Panel title={t('Watched screens')} flush>
          <Result cmd="db_get_setting" state={loops}>
            {(text) => {
              const list = parseSetting<ScreenLoop[]>(text);
              if (!Array.isArray(list) || list.length === 0)
                return <Empty title={t('No screens watched yet')} icon={<Monitor size={28} />} />;
              return (
                <table className="table">
                  <thead>
                    <tr>
                      <th>{t('Program')}</th>
                      <th>{t('Window')}</th>
                      <th>{t('Checks')}</th>
                      <th>{t('Reads by')}</th>
                      <th>{t('State')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {list.map((l) => (
                      <tr key={l.id}>
                        <td style={{ fontWeight: 560 }}>{l.source?.appName}</td>
                        <td className="muted">{l.source?.title}</td>
                        <td>{cadenceLabel(l.cadenceMs)}</td>
                        <td>{l.reader === 'uia-rich' ? t('Accessibility') : t('Text recognition')}</td>
                        <td>{l.enabled ? <Pill tone="ok">{t('On')}</Pill> : <Pill>{t('Paused')}</Pill>}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              );
            }}
          </Result>
        </Panel>
        <Panel title={t('Open windows')} flush>
          <Result cmd="list_os_windows" state={windows} empty={<Empty title={t('No windows found')} />}>
            {(rows) => (
              <table className="table">
                <tbody>
                  {rows.map((w) => (
                    <tr key={w.id}>
                      <td style={{ fontWeight: 520 }}>{w.title}</td>
                      <td className="muted">{w.app_name ?? ''}</td>
                      <td className="faint mono">{w.id}</td>
                      <td>{w.is_minimized ? <Pill>{t('Minimized')}</Pill> : null}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
      </div>
    </div>
  );
}
