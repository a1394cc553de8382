import { useState } from 'react';
import { FolderOpen, Plus, Workflow } from 'lucide-react';
import { useServices } from '../../app/context';
import { errorText } from '../../bridge/errors';
import { plural, t } from '../../i18n';
import { checkModText, proposeModCreate, type ModProblem } from '../../loops/modCreate';
import { Empty, Panel, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { EditorPanel, Field } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';
import { modSurface } from '../../app/railApps';

function problemText(p: ModProblem): string {
  switch (p) {
    case 'json':
      return t('This is not a JSON object. Check the brackets and quotation marks.');
    case 'id':
      return t('The "id" must be lower-case words joined by hyphens, like "thank-reviews".');
    case 'name':
      return t('The automation needs a "name".');
    case 'shape':
      return t('An automation needs "when" together with "do", or a "surface", or both.');
  }
}

/** A new automation file, proposed as a card; it is written only once approved. */
function NewAutomation({ onClose }: { onClose: () => void }) {
  const s = useServices();
  const [text, setText] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [asked, setAsked] = useState(false);
  const propose = () => {
    const checked = checkModText(text);
    if ('problem' in checked) {
      setProblem(problemText(checked.problem));
      return;
    }
    setProblem(null);
    const r = proposeModCreate(s.approvals.admit, { id: checked.id, contents: text }, {
      title: t('Add the automation “{name}”?', { name: checked.name }),
      subtitle: t('Saved as {file} in your automations folder', { file: `${checked.id}.json` }),
      body: [t('Approving saves the file. Korvane reads it the next time it starts.')],
      stakes: [t('Every action it proposes still comes to you as a card.')],
    });
    setAsked(r.admitted || r.reason === 'duplicate');
  };
  return (
    <EditorPanel title={t('New automation')} sub={t('Paste the automation file, for example one an AI wrote from the guide in the automations folder.')} onSubmit={propose} error={problem ? <div className="status-line error">{problem}</div> : null}>
      <Field label={t('Automation file (JSON)')} wide>
        <textarea className="textarea mono" rows={12} value={text} spellCheck={false} data-mod-text onChange={(e) => setText(e.target.value)} />
      </Field>
      <div className="ed-actions">
        <button className="btn primary" type="submit" disabled={!text.trim()}>
          {t('Send for approval')}
        </button>
        <button className="btn ghost" type="button" onClick={onClose}>
          {t('Close')}
        </button>
        {asked ? <span className="muted">{t('A card waits in Approvals. The file is saved once you approve it.')}</span> : null}
      </div>
    </EditorPanel>
  );
}

export interface ModFile {
  name: string;
  contents: string;
}

export function AutomationsView() {
  const s = useServices();
  const changed = useStore(s.modsChanged.subscribe, s.modsChanged.get);
  const mods = useCommand<ModFile[]>('list_mods', { changed });
  const [adding, setAdding] = useState(false);
  const openFolder = () =>
    s.invoke('open_mods_dir').catch((err) => s.status.push('error', t('The automations folder could not be opened: {error}', { error: errorText(err) })));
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
            <button className="btn small primary" data-new="automation" onClick={() => setAdding(true)}>
              <Plus size={13} /> {t('New automation')}
            </button>
          </>
        }
      />
      {adding ? <NewAutomation onClose={() => setAdding(false)} /> : null}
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
