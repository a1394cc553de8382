import { useEffect, useRef, useState } from 'react';
import { Plug } from 'lucide-react';
import { listen } from '../../bridge';
import { t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, Table, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

interface McpServer {
  id: string;
  name?: string;
  url?: string;
  endpoint?: string;
}

function TokenState({ serverId }: { serverId: string }) {
  const has = useCommand<boolean>('mcp_has_token', { serverId });
  return (
    <Result cmd="mcp_has_token" state={has} rows={1}>
      {(v) => (v ? <Pill tone="ok">{t('Signed in')}</Pill> : <Pill>{t('Not signed in')}</Pill>)}
    </Result>
  );
}

export function ConnectionsView() {
  const servers = useCommand<string | null>('db_get_setting', { key: 'mcp_servers' });
  // A signed-out server's entry is read again; when it is not shown, the whole list is.
  const [version, setVersion] = useState<Record<string, number>>({});
  const shown = useRef<string[]>([]);
  const reloadList = servers.reload;
  useEffect(
    () =>
      listen<{ server_id?: string }>('mcp-signed-out', (ev) => {
        const id = ev?.server_id;
        if (id && shown.current.includes(id)) setVersion((v) => ({ ...v, [id]: (v[id] ?? 0) + 1 }));
        else reloadList();
      }),
    [reloadList],
  );
  return (
    <div className="view">
      <ViewHeader title={t('MCP Connections')} sub={t('Outside services Korvane can use as tools, each through your own sign-in.')} actions={<RefreshButton onClick={servers.reload} />} />
      <Panel flush>
        <Result cmd="db_get_setting" state={servers}>
          {(text) => {
            const list = parseSetting<McpServer[]>(text);
            shown.current = Array.isArray(list) ? list.map((m) => m.id) : [];
            if (!Array.isArray(list) || list.length === 0) return <Empty title={t('No connections yet')} icon={<Plug size={28} />} />;
            return (
              <Table
                rows={list}
                rowKey={(m) => m.id}
                columns={[
                  { style: { fontWeight: 560 }, cell: (m) => m.name ?? m.id },
                  { className: 'muted mono', cell: (m) => m.url ?? m.endpoint ?? '' },
                  { style: { textAlign: 'right' }, cell: (m) => <TokenState key={`${m.id}:${version[m.id] ?? 0}`} serverId={m.id} /> },
                ]}
              />
            );
          }}
        </Result>
      </Panel>
    </div>
  );
}
