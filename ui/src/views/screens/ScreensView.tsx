import { Monitor } from 'lucide-react';
import { t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, Table, TablePanel, ViewHeader } from '../../ui/components';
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
                <Table
                  rows={list}
                  rowKey={(l) => l.id}
                  columns={[
                    { head: t('Program'), style: { fontWeight: 560 }, cell: (l) => l.source?.appName },
                    { head: t('Window'), className: 'muted', cell: (l) => l.source?.title },
                    { head: t('Checks'), cell: (l) => cadenceLabel(l.cadenceMs) },
                    { head: t('Reads by'), cell: (l) => (l.reader === 'uia-rich' ? t('Accessibility') : t('Text recognition')) },
                    { head: t('State'), cell: (l) => (l.enabled ? <Pill tone="ok">{t('On')}</Pill> : <Pill>{t('Paused')}</Pill>) },
                  ]}
                />
              );
            }}
          </Result>
        </Panel>
        <TablePanel
          title={t('Open windows')}
          cmd="list_os_windows"
          state={windows}
          empty={<Empty title={t('No windows found')} />}
          rowKey={(w) => w.id}
          columns={[
            { style: { fontWeight: 520 }, cell: (w) => w.title },
            { className: 'muted', cell: (w) => w.app_name ?? '' },
            { className: 'faint mono', cell: (w) => w.id },
            { cell: (w) => (w.is_minimized ? <Pill>{t('Minimized')}</Pill> : null) },
          ]}
        />
      </div>
    </div>
  );
}
