import { FolderOpen, Workflow } from 'lucide-react';
import { useServices } from '../../app/context';
import { errorText } from '../../bridge/errors';
import { plural, t } from '../../i18n';
import { Empty, Panel, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { modSurface } from '../../app/railApps';

export interface ModFile {
  name: string;
  contents: string;
}

export function AutomationsView() {
  const s = useServices();
  const mods = useCommand<ModFile[]>('list_mods');
  const openFolder = () =>
    s.invoke('open_mods_dir').catch((err) => s.status.push('error', t('The automations folder could not be opened.'), { support: errorText(err) }));
  return (
    <div className="view">
      <ViewHeader
        title={t('Automations')}
        sub={t('Automation files in your automations folder. Each one proposes cards; nothing acts without your approval.')}
        actions={
          <>
            <RefreshButton onClick={mods.reload} />
            <button className="btn small" onClick={openFolder}>
              <FolderOpen size={13} /> {t('Open folder')}
            </button>
          </>
        }
      />
      <Panel flush>
        <Result
          cmd="list_mods"
          state={mods}
          empty={<Empty title={t('No automations yet')} icon={<Workflow size={28} />}>{t('Add automation files to the automations folder.')}</Empty>}
        >
          {(rows) => (
            <ul className="list">
              {rows.map((m) => (
                <li key={m.name} className="list-item clickable" onClick={() => s.nav.go(`mod:${m.name}`)}>
                  <Workflow size={16} className="faint" />
                  <div style={{ minWidth: 0, flex: 1 }}>
                    <div className="list-title mono">{m.name}</div>
                    <div className="list-sub">{m.contents.split('\n').find((l) => l.trim()) ?? ''}</div>
                  </div>
                  <div className="list-meta">{plural('1 line', '{n} lines', m.contents.split('\n').length)}</div>
                </li>
              ))}
            </ul>
          )}
        </Result>
      </Panel>
    </div>
  );
}

/** The page of one automation: its file as the core lists it. */
export function AutomationPage({ id }: { id: string }) {
  const s = useServices();
  const mods = useCommand<ModFile[]>('list_mods');
  return (
    <div className="view">
      <ViewHeader
        title={id}
        sub={t('Automation')}
        actions={
          <button className="btn small" onClick={() => s.nav.go('mods')}>
            {t('All automations')}
          </button>
        }
      />
      <Result cmd="list_mods" state={mods}>
        {(rows) => {
          // Opened from the rail by the mod's id, or from the list by its file name.
          const mod = rows.find((m) => modSurface(m.contents)?.id === id) ?? rows.find((m) => m.name === id);
          return mod ? <pre className="pre">{mod.contents}</pre> : <Empty title={t('This automation is no longer in the folder')} />;
        }}
      </Result>
    </div>
  );
}
