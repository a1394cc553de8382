import { useEffect, useRef, useState } from 'react';
import { Plug } from 'lucide-react';
import { listen } from '../../bridge';
import { t } from '../../i18n';
import { Empty, Panel, Pill, RefreshButton, Result, Table, ViewHeader } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

interface McpServer {
  id: string;
  name?: string;
  url?: string;
  endpoint?: string;
}

const addressOf = (m: McpServer) => m.url ?? m.endpoint ?? '';

/** The core's words for a server that takes a pasted token instead of a sign-in. */
const NO_OAUTH = "didn't ask for OAuth";

function TokenState({ serverId }: { serverId: string }) {
  const has = useCommand<boolean>('mcp_has_token', { serverId });
  return (
    <Result cmd="mcp_has_token" state={has} rows={1}>
      {(v) => (v ? <Pill tone="ok">{t('Signed in')}</Pill> : <Pill>{t('Not signed in')}</Pill>)}
    </Result>
  );
}

function ServerActions({ server, onChanged, onRemove }: { server: McpServer; onChanged: () => void; onRemove: () => void }) {
  const act = useRun();
  const side = useRun();
  const [signing, setSigning] = useState(false);
  const [pasting, setPasting] = useState(false);
  const [token, setToken] = useState('');
  const signIn = async () => {
    setSigning(true);
    const r = await act.run('mcp_oauth_connect', { endpoint: addressOf(server), serverId: server.id });
    setSigning(false);
    if (r.ok) onChanged();
    else if (r.error.includes(NO_OAUTH)) setPasting(true);
  };
  return (
    <div className="stack" style={{ gap: 6, alignItems: 'flex-end' }}>
      <div className="row">
        {signing ? (
          <>
            <span className="muted">{t('Finish signing in in your browser…')}</span>
            <button className="btn" onClick={() => void side.run('mcp_oauth_reopen', { serverId: server.id })}>
              {t('Open the page again')}
            </button>
            <button className="btn" onClick={() => void side.run('mcp_oauth_cancel', { serverId: server.id })}>
              {t('Cancel')}
            </button>
          </>
        ) : (
          <>
            <button className="btn" onClick={() => void signIn()} data-testid={`signin-${server.id}`}>
              {t('Sign in')}
            </button>
            <button className="btn" onClick={() => setPasting((v) => !v)}>
              {t('Paste a token')}
            </button>
            <button className="btn" onClick={() => void side.runThen('mcp_delete_token', { serverId: server.id }, onChanged)()}>
              {t('Sign out')}
            </button>
            <button className="btn danger" onClick={onRemove}>
              {t('Remove')}
            </button>
          </>
        )}
      </div>
      {pasting ? (
        <div className="row">
          <input className="input" type="password" autoComplete="off" placeholder={t('Access token from the service')} value={token} onChange={(e) => setToken(e.target.value)} />
          <button
            className="btn"
            disabled={!token.trim()}
            onClick={() =>
              void side.runThen('mcp_save_token', { serverId: server.id, token: token.trim() }, () => {
                setToken('');
                setPasting(false);
                onChanged();
              })()
            }
          >
            {t('Save')}
          </button>
        </div>
      ) : null}
      {act.shown}
      {side.shown}
    </div>
  );
}

function AddServer({ list, onSaved }: { list: McpServer[]; onSaved: () => void }) {
  const save = useRun();
  const [name, setName] = useState('');
  const [url, setUrl] = useState('');
  const valid = /^https?:\/\/\S+$/.test(url.trim());
  const add = () => {
    const entry: McpServer = { id: `mcp-${Date.now().toString(36)}`, name: name.trim() || undefined, url: url.trim() };
    void save.runThen('db_set_setting', { key: 'mcp_servers', valueJson: JSON.stringify([...list, entry]) }, () => {
      setName('');
      setUrl('');
      onSaved();
    })();
  };
  return (
    <div className="stack" style={{ gap: 8, padding: 12 }}>
      <div className="row">
        <input className="input" placeholder={t('Name')} value={name} onChange={(e) => setName(e.target.value)} />
        <input className="input" style={{ flex: 1 }} placeholder="https://" value={url} onChange={(e) => setUrl(e.target.value)} data-testid="mcp-url" />
        <button className="btn" disabled={!valid} onClick={add}>
          {t('Add server')}
        </button>
      </div>
      {save.shown}
    </div>
  );
}

export function ConnectionsView() {
  const servers = useCommand<string | null>('db_get_setting', { key: 'mcp_servers' });
  // A signed-out server's entry is read again; when it is not shown, the whole list is.
  const [version, setVersion] = useState<Record<string, number>>({});
  const shown = useRef<string[]>([]);
  const reloadList = servers.reload;
  const remove = useRun();
  useEffect(
    () =>
      listen<{ server_id?: string }>('mcp-signed-out', (ev) => {
        const id = ev?.server_id;
        if (id && shown.current.includes(id)) setVersion((v) => ({ ...v, [id]: (v[id] ?? 0) + 1 }));
        else reloadList();
      }),
    [reloadList],
  );
  const bump = (id: string) => setVersion((v) => ({ ...v, [id]: (v[id] ?? 0) + 1 }));
  const current = parseSetting<McpServer[]>(servers.value ?? null);
  const list = Array.isArray(current) ? current : [];
  return (
    <div className="view">
      <ViewHeader title={t('MCP Connections')} sub={t('Outside services Korvane can use as tools, each through your own sign-in.')} actions={<RefreshButton onClick={servers.reload} />} />
      <Panel flush>
        <Result cmd="db_get_setting" state={servers}>
          {() => {
            shown.current = list.map((m) => m.id);
            if (list.length === 0) return <Empty title={t('No connections yet')} icon={<Plug size={28} />} />;
            return (
              <Table
                rows={list}
                rowKey={(m) => m.id}
                columns={[
                  { style: { fontWeight: 560 }, cell: (m) => m.name ?? m.id },
                  { className: 'muted mono', cell: (m) => addressOf(m) },
                  { cell: (m) => <TokenState key={`${m.id}:${version[m.id] ?? 0}`} serverId={m.id} /> },
                  {
                    style: { textAlign: 'right' },
                    cell: (m) => (
                      <ServerActions
                        server={m}
                        onChanged={() => bump(m.id)}
                        onRemove={() =>
                          void remove.runThen('db_set_setting', { key: 'mcp_servers', valueJson: JSON.stringify(list.filter((x) => x.id !== m.id)) }, servers.reload)()
                        }
                      />
                    ),
                  },
                ]}
              />
            );
          }}
        </Result>
        {remove.shown}
        {servers.error ? null : <AddServer list={list} onSaved={servers.reload} />}
      </Panel>
    </div>
  );
}
