import { useEffect, useRef, useState } from 'react';
import { Plug, Wrench } from 'lucide-react';
import { listen } from '../../bridge';
import { errorText } from '../../bridge/errors';
import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import { cutText } from '../../cut';
import { CommandError, Empty, Notice, Panel, Pill, RefreshButton, Result, Table, ViewHeader } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { addressOf, parseServers, resultText, SERVERS_KEY, type McpServer, type McpTool, type McpToolResult } from '../../loops/mcp';
import { operatorText } from '../../sends/executor';

/** The core's words for a server that takes a pasted token instead of a sign-in. */
const NO_OAUTH = "didn't ask for OAuth";

function TokenState({ serverId, signedOut }: { serverId: string; signedOut: boolean }) {
  const has = useCommand<boolean>('mcp_has_token', { serverId });
  return (
    <Result cmd="mcp_has_token" state={has} rows={1}>
      {(v) =>
        v ? (
          <Pill tone="ok">{t('Signed in')}</Pill>
        ) : signedOut ? (
          <span data-signed-out={serverId}>
            <Pill tone="warn">{t('Signed out by the service')}</Pill>
          </span>
        ) : (
          <Pill>{t('Not signed in')}</Pill>
        )
      }
    </Result>
  );
}

/** One tool of the server: its description, the arguments to give it, and Run. */
function ToolRow({ serverId, tool }: { serverId: string; tool: McpTool }) {
  const s = useServices();
  const [args, setArgs] = useState('{}');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ tone: 'info' | 'warn' | 'error'; text: string } | null>(null);
  let parsed: unknown = null;
  let argsOk = true;
  try {
    parsed = JSON.parse(args);
    argsOk = !!parsed && typeof parsed === 'object' && !Array.isArray(parsed);
  } catch {
    argsOk = false;
  }
  const run = async () => {
    setBusy(true);
    setOutcome(null);
    const r = await s.approvals.executor.executeAction({ kind: 'mcp', serverId, tool: tool.name, args: parsed }, { actorRef: `mcp:${serverId}` });
    setBusy(false);
    if (r.status === 'proposed' && !r.ran) setOutcome({ tone: 'info', text: t('Waiting for your approval in Approvals. It runs only if you approve it there.') });
    else if (r.status === 'proposed') {
      const result = r.result as McpToolResult;
      setOutcome({ tone: result.isError ? 'warn' : 'info', text: cutText(resultText(result), 2000) });
    } else setOutcome({ tone: 'error', text: operatorText(r) ?? (r.status === 'failed' ? r.error : t('Not done')) });
  };
  return (
    <div className="stack" style={{ gap: 6, padding: '8px 0', borderTop: '1px solid var(--border)' }} data-tool={tool.name}>
      <div className="row">
        <span className="mono" style={{ fontWeight: 560 }}>{tool.name}</span>
        {tool.annotations?.readOnlyHint ? <Pill>{t('reads only')}</Pill> : null}
        <span className="muted" style={{ flex: 1 }}>{cutText(tool.description ?? '', 300)}</span>
      </div>
      <div className="row">
        <textarea className="textarea mono" rows={2} style={{ flex: 1 }} value={args} onChange={(e) => setArgs(e.target.value)} aria-label={t('Arguments as JSON')} />
        <button className="btn" disabled={!argsOk || busy} onClick={() => void run()} data-act="run-tool">
          {t('Run')}
        </button>
      </div>
      {!argsOk ? <span className="hint">{t('The arguments must be a JSON object, such as {}.')}</span> : null}
      {outcome ? (
        outcome.tone === 'error' ? (
          <CommandError cmd="mcp_call" error={outcome.text} />
        ) : (
          <pre className="pre" data-tool-outcome>
            {outcome.text}
          </pre>
        )
      ) : null}
    </div>
  );
}

function ServerTools({ server }: { server: McpServer }) {
  const s = useServices();
  const [tools, setTools] = useState<McpTool[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const load = async () => {
    setBusy(true);
    setFailure(null);
    try {
      setTools(await s.mcp.listTools(server.id));
    } catch (err) {
      setFailure(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    void load();
  }, [server.id]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="stack" style={{ gap: 4, padding: '4px 12px 12px' }} data-tools={server.id}>
      {busy ? <span className="faint">{t('Asking the service for its tools…')}</span> : null}
      {failure ? <CommandError cmd="mcp_call" error={failure} onRetry={() => void load()} /> : null}
      {tools && tools.length === 0 ? <span className="faint">{t('This service offers no tools.')}</span> : null}
      {tools?.map((tool) => <ToolRow key={tool.name} serverId={server.id} tool={tool} />)}
    </div>
  );
}

function ServerActions({
  server,
  onChanged,
  onPasted,
  onRemove,
  onTools,
}: {
  server: McpServer;
  onChanged: () => void;
  onPasted: (pasted: boolean) => Promise<void>;
  onRemove: () => void;
  onTools: () => void;
}) {
  const s = useServices();
  const act = useRun();
  const side = useRun();
  const [signing, setSigning] = useState(false);
  const [pasting, setPasting] = useState(false);
  const [token, setToken] = useState('');
  const signIn = async () => {
    setSigning(true);
    const r = await act.run('mcp_oauth_connect', { endpoint: addressOf(server), serverId: server.id });
    setSigning(false);
    s.mcp.forget(server.id);
    if (r.ok) {
      await onPasted(false);
      onChanged();
    } else if (r.error.includes(NO_OAUTH)) setPasting(true);
  };
  // A pasted token is all there is to remove; a sign-in's refresh record goes
  // with its token, or the next call would sign the server back in.
  const signOut = () =>
    void side.runThen(server.pasted ? 'mcp_delete_token' : 'mcp_sign_out', { serverId: server.id }, () => {
      s.mcp.forget(server.id);
      onChanged();
    })();
  const savePasted = async () => {
    // An earlier sign-in ends first: its refresh would replace the pasted token.
    if (!server.pasted && !(await side.run('mcp_sign_out', { serverId: server.id })).ok) return;
    if (!(await side.run('mcp_save_token', { serverId: server.id, token: token.trim() })).ok) return;
    s.mcp.forget(server.id);
    setToken('');
    setPasting(false);
    await onPasted(true);
    onChanged();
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
            <button className="btn" onClick={() => setPasting((v) => !v)} data-act="paste-token">
              {t('Paste a token')}
            </button>
            <button className="btn" onClick={onTools} data-act="tools">
              <Wrench size={13} /> {t('Tools')}
            </button>
            <button className="btn" onClick={signOut} data-act="sign-out">
              {t('Sign out')}
            </button>
            <button className="btn danger" onClick={onRemove} data-act="remove">
              {t('Remove')}
            </button>
          </>
        )}
      </div>
      {pasting ? (
        <div className="row">
          <input className="input" type="password" autoComplete="off" placeholder={t('Access token from the service')} value={token} onChange={(e) => setToken(e.target.value)} />
          <button className="btn" disabled={!token.trim()} onClick={() => void savePasted()} data-act="save-token">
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
    void save.runThen('db_set_setting', { key: SERVERS_KEY, valueJson: JSON.stringify([...list, entry]) }, () => {
      setName('');
      setUrl('');
      onSaved();
    })();
  };
  return (
    <div className="stack" style={{ gap: 8, padding: 12 }}>
      <div className="row">
        <input className="input" placeholder={t('Name')} value={name} onChange={(e) => setName(e.target.value)} data-testid="mcp-name" />
        <input className="input" style={{ flex: 1 }} placeholder="https://" value={url} onChange={(e) => setUrl(e.target.value)} data-testid="mcp-url" />
        <button className="btn" disabled={!valid} onClick={add} data-act="add-server">
          {t('Add server')}
        </button>
      </div>
      {save.shown}
    </div>
  );
}

export function ConnectionsView() {
  const s = useServices();
  const servers = useCommand<string | null>('db_get_setting', { key: SERVERS_KEY });
  // A signed-out server's entry is read again; when it is not shown, the whole list is.
  const [version, setVersion] = useState<Record<string, number>>({});
  const [signedOut, setSignedOut] = useState<Record<string, boolean>>({});
  const [toolsOf, setToolsOf] = useState<string | null>(null);
  const shown = useRef<string[]>([]);
  const reloadList = servers.reload;
  const remove = useRun();
  useEffect(
    () =>
      listen<{ server_id?: string }>('mcp-signed-out', (ev) => {
        const id = ev?.server_id;
        if (!id) return reloadList();
        s.mcp.forget(id);
        setSignedOut((v) => ({ ...v, [id]: true }));
        if (shown.current.includes(id)) setVersion((v) => ({ ...v, [id]: (v[id] ?? 0) + 1 }));
        else reloadList();
      }),
    [reloadList, s.mcp],
  );
  const bump = (id: string) => {
    setSignedOut((v) => ({ ...v, [id]: false }));
    setVersion((v) => ({ ...v, [id]: (v[id] ?? 0) + 1 }));
  };
  const list = parseServers(servers.value ?? null);
  // The lane that runs tool calls knows exactly the servers this page keeps.
  useEffect(() => {
    if (servers.value !== undefined) s.mcp.setServers(parseServers(servers.value));
  }, [servers.value, s.mcp]);
  const mark = useRun();
  // Whether a server's token was pasted decides what signing out removes.
  const setPasted = async (m: McpServer, pasted: boolean) => {
    if (!!m.pasted === pasted) return;
    const next = list.map((x) => (x.id === m.id ? { ...x, pasted: pasted || undefined } : x));
    if ((await mark.run('db_set_setting', { key: SERVERS_KEY, valueJson: JSON.stringify(next) })).ok) servers.reload();
  };
  const removeServer = async (m: McpServer) => {
    // The sign-in ends first: a server that is gone must leave no token or refresh token behind.
    if (!(await remove.run('mcp_sign_out', { serverId: m.id })).ok) return;
    await s.invoke('mcp_oauth_cancel', { serverId: m.id }).catch(() => {});
    if ((await remove.run('db_set_setting', { key: SERVERS_KEY, valueJson: JSON.stringify(list.filter((x) => x.id !== m.id)) })).ok) {
      if (toolsOf === m.id) setToolsOf(null);
      servers.reload();
    }
  };
  const anySignedOut = list.filter((m) => signedOut[m.id]);
  return (
    <div className="view">
      <ViewHeader title={t('MCP Connections')} sub={t('Outside services Korvane can use as tools, each through your own sign-in.')} actions={<RefreshButton onClick={servers.reload} />} />
      {anySignedOut.length ? (
        <div style={{ marginBottom: 12 }}>
          <Notice tone="warn" title={t('{name} ended the sign-in', { name: anySignedOut[0].name ?? anySignedOut[0].id })}>
            {t('The service no longer accepts Korvane’s sign-in, so its tools cannot run. Sign in again to use them.')}
          </Notice>
        </div>
      ) : null}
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
                  { cell: (m) => <TokenState key={`${m.id}:${version[m.id] ?? 0}`} serverId={m.id} signedOut={signedOut[m.id] === true} /> },
                  {
                    style: { textAlign: 'right' },
                    cell: (m) => (
                      <ServerActions
                        server={m}
                        onChanged={() => bump(m.id)}
                        onPasted={(pasted) => setPasted(m, pasted)}
                        onRemove={() => void removeServer(m)}
                        onTools={() => setToolsOf((v) => (v === m.id ? null : m.id))}
                      />
                    ),
                  },
                ]}
              />
            );
          }}
        </Result>
        {toolsOf && list.some((m) => m.id === toolsOf) ? <ServerTools key={`${toolsOf}:${version[toolsOf] ?? 0}`} server={list.find((m) => m.id === toolsOf)!} /> : null}
        {remove.shown}
        {mark.shown}
        {servers.error ? null : <AddServer list={list} onSaved={servers.reload} />}
      </Panel>
    </div>
  );
}
