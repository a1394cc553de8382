import { useState } from 'react';
import { useServices } from '../../ui/context';
import { formatNumber, plural, t } from '../../i18n';
import { Empty, KeyValues, Panel, RefusalNotice } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import type { V1Probe, V1Report } from '../../loops/v1Import';
import type { ForeignReport } from '../../loops/foreignImport';

interface ForeignProbe {
  source: string;
  dir: string;
  files: number;
  bytes: number;
}

/**
 * The old app's memory file and other assistants' memory folders, brought in on
 * request. `onAgreed` hears which import the operator asked for before it runs.
 */
export function OlderMemories({ onAgreed }: { onAgreed?: (flow: string) => Promise<void> } = {}) {
  const s = useServices();
  const v1 = useCommand<V1Probe>('v1_import_probe');
  const foreign = useCommand<ForeignProbe[]>('foreign_memory_probe');
  const r = useRun();
  const [done, setDone] = useState<string | null>(null);

  // Each import runs as a durable job, which starts the sweep that gives the new rows their vectors.
  const importOld = async () => {
    await onAgreed?.('import_older_install');
    let v: V1Report;
    try {
      v = await s.v1Import.run(r.call);
    } catch {
      return;
    }
    const imported = v.facts_imported + v.episodes_imported + v.records_imported + v.hard_facts_imported;
    const already = v.facts_already + v.episodes_already + v.records_already + v.hard_facts_already;
    setDone(t('{imported} brought in, {already} already here, {failed} failed', { imported, already, failed: v.failed }));
  };

  const importForeign = async (source: string) => {
    await onAgreed?.(`import_${source}`);
    let f: ForeignReport;
    try {
      f = await s.foreignImport.run(source, r.call);
    } catch {
      return;
    }
    setDone(t('{saved} notes brought in, {left} files left out', { saved: f.saved, left: f.left }));
  };

  return (
    <>
      <Panel title={t('Your old Korvane app')}>
        {v1.value?.found ? (
          <>
            <KeyValues
              items={[
                [t('Facts'), formatNumber(v1.value.facts + v1.value.episodes)],
                [t('Files'), formatNumber(v1.value.records)],
                [t('Fixed facts'), formatNumber(v1.value.hard_facts)],
              ]}
            />
            <button className="btn primary" disabled={r.busy} onClick={() => void importOld()} data-action="v1-import">
              {t('Bring them in')}
            </button>
          </>
        ) : v1.error ? (
          <RefusalNotice inline cmd="v1_import_probe" error={v1.error} />
        ) : (
          <Empty title={t('No memory from an older Korvane app on this computer')} />
        )}
      </Panel>
      <Panel title={t('Other assistants on this computer')}>
        {foreign.value && foreign.value.length > 0 ? (
          <ul className="list">
            {foreign.value.map((f) => (
              <li key={f.source} className="list-item">
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className="list-title">{plural('{n} note file of another assistant', '{n} note files of another assistant', f.files)}</div>
                  <div className="faint mono" style={{ fontSize: 'var(--fs-xs)' }}>
                    {f.dir}
                  </div>
                </div>
                <button className="btn" disabled={r.busy} onClick={() => void importForeign(f.source)} data-action={`foreign-${f.source}`}>
                  {t('Bring them in')}
                </button>
              </li>
            ))}
          </ul>
        ) : foreign.error ? (
          <RefusalNotice inline cmd="foreign_memory_probe" error={foreign.error} />
        ) : (
          <Empty title={t('No other assistant keeps memory files here')} />
        )}
      </Panel>
      {done ? <div className="muted">{done}</div> : null}
      {r.shown}
    </>
  );
}
