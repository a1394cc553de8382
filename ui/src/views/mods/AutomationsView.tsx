import { useEffect, useState } from 'react';
import { FileWarning, FolderOpen, Plus, Workflow } from 'lucide-react';
import { useServices } from '../../ui/context';
import { isShell } from '../../bridge';
import { errorText } from '../../bridge/errors';
import { plural, t } from '../../i18n';
import { checkModText, proposeModCreate, type ModProblem } from '../../loops/modCreate';
import { grantable, type ModEntry } from '../../mods/engine';
import { checkMod } from '../../mods/modFile';
import { granted, own } from '../../mods/vouch';
import { CommandError, Empty, KeyValues, Loading, Notice, Panel, Pill, RefreshButton, ViewHeader } from '../../ui/components';
import { EditorPanel, Field } from '../../ui/forms';
import { useStore } from '../../ui/hooks';
import { whenLabel } from '../../ui/format';
import { modCreateWhy, noteText, refusalText, scheduleText, stateText, stepText, whenText } from './modWords';

function problemText(p: ModProblem): string {
  // The texts the Automations page gives for a file read at start.
  return p === 'json' ? t('This is not a JSON object. Check the brackets and quotation marks.') : refusalText({ code: p });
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
    // The whole file is checked as it will be read at start, so a mistake shows now.
    const full = checkMod(text);
    if ('refusal' in full) {
      setProblem(refusalText(full.refusal));
      return;
    }
    setProblem(null);
    const r = proposeModCreate(s.approvals.admit, { id: checked.id, contents: text }, {
      title: t('Add the automation “{name}”?', { name: checked.name }),
      subtitle: t('Saved as {file} in your automations folder', { file: `${checked.id}.json` }),
      body: [modCreateWhy()],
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

const stateTone = { active: 'ok', unacknowledged: 'warn', changed: 'danger', disabled: undefined } as const;

function useMods() {
  const s = useServices();
  // Inside the window the folder is read at start; a plain browser shows why it cannot be.
  useEffect(() => {
    if (!isShell() && !s.mods.get().loaded) void s.mods.load();
  }, [s]);
  return useStore(s.mods.subscribe, s.mods.get);
}

/** One mod: what it does in words, its state, and the operator's controls. */
/** A connected service as the MCP Connections page names it. */
function useServerName(): (id: string) => string {
  const s = useServices();
  return (id) => s.mcp.servers().find((x) => x.id === id)?.name?.trim() || id;
}

function ModItem({ entry, blocked }: { entry: ModEntry; blocked: number }) {
  const s = useServices();
  const serverName = useServerName();
  const snap = useMods();
  const { mod, state } = entry;
  const [busy, setBusy] = useState(false);
  const run = async (fn: () => Promise<boolean>) => {
    setBusy(true);
    const ok = await fn();
    setBusy(false);
    if (!ok) s.status.push('error', t('Your choice could not be saved. Nothing changed; try again.'));
  };
  const acknowledged = state === 'active' || state === 'disabled';
  return (
    <li className="list-item" data-mod={mod.id} data-mod-state={state} style={{ alignItems: 'flex-start' }}>
      <Workflow size={16} className="faint" />
      <div style={{ minWidth: 0, flex: 1 }} className="stack">
        <div className="row" style={{ gap: 8, flexWrap: 'wrap' }}>
          <span className="list-title">{mod.name}</span>
          <Pill tone={stateTone[state]}>{stateText(state)}</Pill>
          <span className="faint mono">{`${mod.file}.json`}</span>
          {blocked > 0 ? <Pill tone="warn">{plural('1 step blocked', '{n} steps blocked', blocked)}</Pill> : null}
        </div>
        {mod.when && mod.do ? (
          <div className="list-sub">
            <div>{whenText(mod.when)}:</div>
            <ul>
              {mod.do.map((step, i) => {
                const key = `when:${i}`;
                const on = granted(snap.vouch, mod, key);
                return (
                  <li key={key} data-step={key}>
                    {stepText(step, serverName)}
                    {grantable(step) && acknowledged ? (
                      <>
                        {' '}
                        {on ? <Pill tone="accent">{t('Runs without a card')}</Pill> : null}{' '}
                        <button className="btn small ghost" data-act={on ? 'revoke' : 'grant'} disabled={busy} onClick={() => void run(() => s.mods.setGrant(mod.id, key, !on))}>
                          {on ? t('Take back') : t('Let it run without a card')}
                        </button>
                      </>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          </div>
        ) : null}
        {mod.surface ? (
          <div className="list-sub">
            {t('Brings its own page “{label}”', { label: mod.surface.label })}
            {mod.surface.panel.map((b, i) =>
              'trigger' in b && b.trigger.schedule ? <div key={i}>{`${b.trigger.label}: ${scheduleText(b.trigger.schedule)}`}</div> : null,
            )}
          </div>
        ) : null}
      </div>
      <div className="row" style={{ gap: 6 }}>
        {!acknowledged ? (
          <button className="btn small primary" data-act="acknowledge" disabled={busy} onClick={() => void run(() => s.mods.acknowledge(mod.id))}>
            {t('Acknowledge')}
          </button>
        ) : (
          <button className="btn small" data-act={state === 'disabled' ? 'enable' : 'disable'} disabled={busy} onClick={() => void run(() => s.mods.setDisabled(mod.id, state !== 'disabled'))}>
            {state === 'disabled' ? t('Enable') : t('Disable')}
          </button>
        )}
        {mod.surface && state === 'active' ? (
          <button className="btn small ghost" onClick={() => s.nav.go(`mod:${mod.id}`)}>
            {t('Open page')}
          </button>
        ) : null}
      </div>
    </li>
  );
}

export function AutomationsView() {
  const s = useServices();
  const snap = useMods();
  const [adding, setAdding] = useState(false);
  const [reading, setReading] = useState(false);
  const reread = () => {
    setReading(true);
    void s.mods.load().finally(() => setReading(false));
  };
  const openFolder = () =>
    s.invoke('open_mods_dir').catch((err) => s.status.push('error', t('The automations folder could not be opened.'), { support: errorText(err) }));
  const when = (ms: number) => whenLabel(ms);
  return (
    <div className="view">
      <ViewHeader
        title={t('Automations')}
        sub={t('Automation files in your automations folder. Each one acts only after you acknowledge it, and every action it proposes still waits for your approval.')}
        actions={
          <>
            <RefreshButton onClick={reread} busy={reading} />
            <button className="btn small" onClick={openFolder}>
              <FolderOpen size={13} /> {t('Open folder')}
            </button>
            <button className="btn small primary" data-new="automation" onClick={() => setAdding(true)}>
              <Plus size={13} /> {t('New automation')}
            </button>
          </>
        }
      />
      <div className="stack">
        {adding ? <NewAutomation onClose={() => setAdding(false)} /> : null}
        <Panel flush>
          {!snap.loaded ? (
            <Loading />
          ) : snap.error ? (
            <CommandError cmd="list_mods" error={snap.error} onRetry={reread} />
          ) : snap.mods.length === 0 ? (
            <Empty title={t('No automations yet')} icon={<Workflow size={28} />}>
              {t('Add automation files to the automations folder.')}
            </Empty>
          ) : (
            <ul className="list" data-mods>
              {snap.mods.map((e) => (
                <ModItem key={e.mod.id} entry={e} blocked={own(snap.blocked, e.mod.id) ?? 0} />
              ))}
            </ul>
          )}
        </Panel>
        {snap.refused.length > 0 ? (
          <Panel title={t('Files that were skipped')} sub={t('A file with a mistake is skipped whole. Mend it, then press Refresh.')}>
            <ul className="list" data-mods-refused>
              {snap.refused.map((r) => (
                <li key={r.file} className="list-item" data-refused={r.file}>
                  <FileWarning size={16} className="faint" />
                  <div style={{ minWidth: 0, flex: 1 }}>
                    <div className="list-title mono">{`${r.file}.json`}</div>
                    <div className="list-sub">{refusalText(r.refusal)}</div>
                  </div>
                </li>
              ))}
            </ul>
          </Panel>
        ) : null}
        {snap.notes.length > 0 ? (
          <Panel title={t('What the automations met')}>
            <ul className="list" data-mod-notes>
              {snap.notes.map((n, i) => (
                <li key={i} className="list-item" data-note={n.code}>
                  <div style={{ minWidth: 0, flex: 1 }}>
                    <div className="list-title">{snap.mods.find((e) => e.mod.id === n.modId)?.mod.name ?? n.modId}</div>
                    <div className="list-sub">{noteText(n, when)}</div>
                  </div>
                  <div className="list-meta">{when(n.ts)}</div>
                </li>
              ))}
            </ul>
          </Panel>
        ) : null}
      </div>
    </div>
  );
}

/** The page a mod brings: its notes, rows and buttons; a tap proposes, it never approves. */
export function AutomationPage({ id }: { id: string }) {
  const s = useServices();
  const serverName = useServerName();
  const snap = useMods();
  const entry = snap.mods.find((e) => e.mod.id === id);
  const surface = entry?.mod.surface;
  const tap = async (block: number) => {
    if (await s.mods.tap(id, block)) s.status.push('ok', t('Proposed. It waits for your approval in Approvals.'));
    else s.status.push('warn', t('Nothing was proposed: the automation is not acting right now.'));
  };
  const back = (
    <button className="btn small" onClick={() => s.nav.go('mods')}>
      {t('All automations')}
    </button>
  );
  if (!snap.loaded) return <div className="view"><Loading /></div>;
  if (!entry || !surface) {
    return (
      <div className="view">
        <ViewHeader title={id} sub={t('Automation')} actions={back} />
        <Empty title={t('This automation is no longer in the folder')} />
      </div>
    );
  }
  if (entry.state !== 'active') {
    return (
      <div className="view">
        <ViewHeader title={surface.label} sub={entry.mod.name} actions={back} />
        <Notice tone="warn" title={stateText(entry.state)}>
          {t('This page opens once the automation is acknowledged and enabled on the Automations page.')}
        </Notice>
      </div>
    );
  }
  return (
    <div className="view" data-mod-page={id}>
      <ViewHeader title={surface.label} sub={entry.mod.name} actions={back} />
      <div className="stack">
        {surface.panel.map((b, i) => {
          if ('note' in b) return <Panel key={i}><p data-block="note">{b.note}</p></Panel>;
          if ('fields' in b) return <Panel key={i}><KeyValues items={b.fields.map((f) => [f.label, f.value] as [string, string])} /></Panel>;
          return (
            <Panel key={i} sub={b.trigger.schedule ? scheduleText(b.trigger.schedule) : undefined}>
              <div className="stack">
                <ul className="list-sub">
                  {b.trigger.do.map((step, j) => (
                    <li key={j}>{stepText(step, serverName)}</li>
                  ))}
                </ul>
                <div>
                  <button className="btn primary" data-trigger={i} onClick={() => void tap(i)}>
                    {b.trigger.label}
                  </button>
                </div>
              </div>
            </Panel>
          );
        })}
      </div>
    </div>
  );
}
