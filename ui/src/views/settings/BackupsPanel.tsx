import { useState } from 'react';
import { FolderOpen, HardDrive, History, Search } from 'lucide-react';
import { useServices } from '../../ui/context';
import { formatDate, formatDateTime, formatNumber, t } from '../../i18n';
import {
  countRows,
  destinationValue,
  proposeSetAsideRemoval,
  readNotice,
  readOffsite,
  restoreNoticeText,
  stageRefusal,
  type BackupCandidate,
  type BackupFileEntry,
  type Counted,
  type StagedRestoreReport,
  DESTINATION_KEY,
  LAST_RESTORE_KEY,
  OFFSITE_KEY,
} from '../../loops/backups';
import { CommandError, Empty, Notice, Panel, Pill, Result, Segmented } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';
import { bytesLabel, parseSetting } from '../../ui/format';

function countLabel(what: Counted): string {
  switch (what) {
    case 'customers':
      return t('Customers');
    case 'conversations':
      return t('Conversations');
    case 'cards':
      return t('Cards');
    case 'memory':
      return t('Memory entries');
    case 'quotes':
      return t('Quotes');
  }
}

function placeLabel(source: string): string {
  switch (source) {
    case 'app':
      return t('Korvane’s backups');
    case 'destination':
      return t('Second copy');
    case 'removable':
      return t('Removable drive');
    case 'downloads':
      return t('Downloads');
    default:
      return source;
  }
}

/** The staged backup beside the live store; the operator withdraws or confirms. */
function StagedRestore({ report, onDone }: { report: StagedRestoreReport; onDone: () => void }) {
  const act = useRun();
  const [restarting, setRestarting] = useState(false);
  const rows = countRows(report);
  return (
    <div className="panel" style={{ boxShadow: 'none', padding: 16, margin: '12px 0' }} data-staged={report.staged_file}>
      <div className="label" style={{ fontWeight: 560 }}>
        {t('Put back the backup made {date}?', { date: formatDateTime(report.snapshot_ms) })}
      </div>
      <div className="hint" style={{ margin: '4px 0 12px' }}>
        {t('Compare what the backup holds with what Korvane holds now. Nothing has changed yet.')}
      </div>
      <table className="table" data-restore-counts>
        <thead>
          <tr>
            <th />
            <th className="num">{t('In the backup')}</th>
            <th className="num">{t('Now')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.what} data-count={r.what}>
              <td>{countLabel(r.what)}</td>
              <td className="num" data-backup>
                {formatNumber(r.backup)}
              </td>
              <td className="num" data-live>
                {r.live === null ? '—' : formatNumber(r.live)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {report.live_error ? <div className="hint">{t('What Korvane holds now could not be read.')}</div> : null}
      <div className="hint" style={{ marginTop: 12 }}>
        {t('Putting it back restarts Korvane. What is here now is kept in the backups folder, so nothing is thrown away.')}
      </div>
      <div className="row" style={{ marginTop: 12, gap: 8 }}>
        <button
          className="btn primary"
          data-restore-confirm
          disabled={act.busy || restarting}
          onClick={async () => {
            setRestarting(true);
            // Success ends this process: the new one puts the backup in place.
            if (!(await act.run('db_confirm_restore')).ok) setRestarting(false);
          }}
        >
          <History size={13} /> {restarting ? t('Restarting…') : t('Put it back and restart')}
        </button>
        <button className="btn ghost" data-restore-cancel disabled={act.busy || restarting} onClick={act.runThen('db_cancel_staged_restore', {}, onDone)}>
          {t('Never mind')}
        </button>
      </div>
      {act.shown}
    </div>
  );
}

/** Choosing a backup and staging it: a snapshot, one found on this computer, or a file. */
function useStaging() {
  const act = useRun();
  const [staged, setStaged] = useState<StagedRestoreReport | null>(null);
  const [armed, setArmed] = useState(false);
  const [newer, setNewer] = useState(false);
  const stage = async (path: string, source: string) => {
    setArmed(false);
    setNewer(false);
    const r = await act.run<StagedRestoreReport>('db_stage_restore', { path, source });
    if (r.ok) setStaged(r.value);
    else if (stageRefusal(r.error) === 'armed') setArmed(true);
    else if (stageRefusal(r.error) === 'newer') setNewer(true);
  };
  return { act, staged, setStaged, armed, setArmed, newer, stage };
}

function SetAsides() {
  const s = useServices();
  const changed = useStore(s.backupsChanged.subscribe, s.backupsChanged.get);
  const list = useCommand<BackupFileEntry[]>('db_list_set_asides', { changed });
  const [asked, setAsked] = useState<string | null>(null);
  return (
    <>
      <div className="row" style={{ margin: '16px 0 8px' }}>
        <span className="label" style={{ fontWeight: 560 }}>
          {t('Kept from earlier restores')}
        </span>
      </div>
      <div className="hint" style={{ marginBottom: 8 }}>{t('Each restore keeps what was here before it. Remove a copy once you are sure you no longer need it.')}</div>
      <div className="panel" style={{ boxShadow: 'none' }}>
        <Result cmd="db_list_set_asides" state={list} empty={<Empty title={t('None kept')} />}>
          {(rows) => (
            <table className="table">
              <tbody>
                {rows.map((b) => (
                  <tr key={b.file} data-set-aside={b.file}>
                    <td>{t('As it was on {date}', { date: formatDateTime(b.modified_ms) })}</td>
                    <td className="num">{bytesLabel(b.bytes)}</td>
                    <td style={{ textAlign: 'right' }}>
                      <button
                        className="btn small danger"
                        onClick={() => {
                          const date = formatDateTime(b.modified_ms);
                          const r = proposeSetAsideRemoval(s.approvals.admit, b, {
                            title: t('Remove the copy kept from {date}?', { date }),
                            subtitle: t('Kept by a restore'),
                            body: [t('A restore kept your data as it was on {date}, in case you needed it again.', { date })],
                            stakes: [t('Once removed, this copy cannot be brought back.')],
                          });
                          setAsked(r.admitted || r.reason === 'duplicate' ? b.file : null);
                        }}
                      >
                        {t('Remove…')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Result>
      </div>
      {asked ? (
        <div className="status-line" data-set-aside-asked>
          {t('A card waits in Approvals. The copy is removed once you approve it.')}{' '}
          <button className="btn small ghost" onClick={() => s.nav.go('console')}>
            {t('Open Approvals')}
          </button>
        </div>
      ) : null}
    </>
  );
}

function SecondCopy() {
  const dest = useCommand<string | null>('db_get_setting', { key: DESTINATION_KEY });
  const last = useCommand<string | null>('db_get_setting', { key: OFFSITE_KEY });
  const act = useRun();
  const [sameDisk, setSameDisk] = useState<boolean | null>(null);
  const destValue = parseSetting<string>(dest.value)?.trim() || null;
  const offsite = readOffsite(last.value);
  const status = offsite && destValue && offsite.folder === destValue ? offsite : null;
  const choose = async () => {
    const picked = await act.run<string | null>('pick_backup_destination', { title: t('Choose where to keep the second copy') });
    if (!picked.ok || typeof picked.value !== 'string' || !picked.value.trim()) return;
    if (!(await act.run('db_set_setting', { key: DESTINATION_KEY, valueJson: destinationValue(picked.value) })).ok) return;
    dest.reload();
    const same = await act.run<boolean>('db_check_destination', { path: picked.value });
    setSameDisk(same.ok ? same.value === true : null);
  };
  const clear = async () => {
    if ((await act.run('db_set_setting', { key: DESTINATION_KEY, valueJson: destinationValue('') })).ok) {
      setSameDisk(null);
      dest.reload();
    }
  };
  const warnSame = sameDisk ?? status?.same_disk ?? false;
  return (
    <div className="form-row">
      <div>
        <div className="label">{t('Second copy')}</div>
        <div className="hint">{t('Each snapshot is also copied here, for example to a USB drive.')}</div>
      </div>
      <div className="stack" style={{ gap: 8 }}>
        <div className="row">
          <span className={destValue ? 'mono' : 'faint'} style={{ flex: 1, overflowWrap: 'anywhere' }} data-destination>
            {dest.error ? null : destValue ?? t('Not set')}
          </span>
          <button className="btn small" onClick={() => void choose()} disabled={act.busy}>
            {t('Choose…')}
          </button>
          {destValue ? (
            <button className="btn small ghost" onClick={() => void clear()} disabled={act.busy}>
              {t('Stop copying')}
            </button>
          ) : null}
        </div>
        {dest.error ? <CommandError cmd="db_get_setting" error={dest.error} onRetry={dest.reload} /> : null}
        {destValue && warnSame ? (
          <div data-same-disk>
            <Notice tone="warn" title={t('This folder is on the same disk as Korvane’s own backups')}>
              {t('If that disk fails, both copies are lost together. Choose a USB drive, another disk or a network folder.')}
            </Notice>
          </div>
        ) : null}
        {status ? (
          status.ok ? (
            <div className="hint" data-offsite="ok">
              {t('Last copy landed {date}.', { date: formatDateTime(status.landed_ms) })}
            </div>
          ) : status.attempt_ms > 0 ? (
            <div className="status-line warn" data-offsite="failed">
              {status.error_kind === 'unreachable'
                ? t('The last copy could not reach this folder. Is the drive plugged in?')
                : t('The last copy did not land here ({error}).', { error: status.error })}
              {status.landed_ms > 0 ? ' ' + t('The last good copy there is from {date}.', { date: formatDateTime(status.landed_ms) }) : ''}
            </div>
          ) : null
        ) : null}
        {act.shown}
      </div>
    </div>
  );
}

export function BackupsPanel() {
  const s = useServices();
  const changed = useStore(s.backupsChanged.subscribe, s.backupsChanged.get);
  const list = useCommand<BackupFileEntry[]>('db_list_backups', { changed });
  const cadence = useCommand<string | null>('db_get_setting', { key: 'backup_cadence_v1' });
  const lastRestore = useCommand<string | null>('db_get_setting', { key: LAST_RESTORE_KEY });
  const restored = readNotice(lastRestore.value);
  const action = useRun();
  const staging = useStaging();
  const [busy, setBusy] = useState(false);
  const [found, setFound] = useState<BackupCandidate[] | null>(null);
  const cadenceValue = parseSetting<string>(cadence.value) === 'manual' ? 'manual' : 'daily';
  const elsewhere = found?.filter((c) => c.source !== 'app') ?? null;

  return (
    <Panel title={t('Backups')}>
      <div className="form-row">
        <div>
          <div className="label">{t('Automatic backup')}</div>
          <div className="hint">{t('A snapshot once a day while Korvane is open.')}</div>
        </div>
        <div>
          {cadence.error ? (
            <CommandError cmd="db_get_setting" error={cadence.error} onRetry={cadence.reload} />
          ) : (
            <Segmented
              value={cadenceValue}
              onChange={async (v) => {
                await action.run('db_set_setting', { key: 'backup_cadence_v1', valueJson: JSON.stringify(v) });
                cadence.reload();
              }}
              options={[
                { value: 'daily', label: t('Daily') },
                { value: 'manual', label: t('Only when I ask') },
              ]}
            />
          )}
        </div>
      </div>
      <SecondCopy />
      {action.shown ? <div style={{ margin: '8px 0' }}>{action.shown}</div> : null}
      <div className="row" style={{ margin: '12px 0 8px' }}>
        <span className="label" style={{ fontWeight: 560 }}>
          {t('Snapshots')}
        </span>
        <span className="spacer" />
        <button className="btn small ghost" onClick={() => void action.run('open_backups_dir')}>
          <FolderOpen size={13} /> {t('Open folder')}
        </button>
        <button
          className="btn small"
          disabled={busy}
          data-backup-now
          onClick={async () => {
            setBusy(true);
            await action.run('db_backup_now');
            setBusy(false);
            list.reload();
          }}
        >
          <HardDrive size={13} /> {busy ? t('Backing up…') : t('Back up now')}
        </button>
      </div>
      <div className="panel" style={{ boxShadow: 'none' }}>
        <Result cmd="db_list_backups" state={list} empty={<Empty title={t('No snapshots yet')} />}>
          {(rows) => (
            <table className="table">
              <tbody>
                {rows.map((b) => (
                  <tr key={b.file} data-snapshot={b.file}>
                    {/* Named by when it was made; the file's own name stays in the tooltip. */}
                    <td title={b.file}>{t('Backup of {date}', { date: formatDateTime(b.modified_ms) })}</td>
                    <td className="num">{bytesLabel(b.bytes)}</td>
                    <td style={{ textAlign: 'right' }}>
                      <button className="btn small" data-restore-from={b.file} disabled={staging.act.busy} onClick={() => void staging.stage(b.file, 'app')}>
                        {t('Put back…')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Result>
      </div>
      <div className="row" style={{ margin: '12px 0 8px', gap: 8 }}>
        <span className="hint" style={{ flex: 1 }}>
          {t('A backup from somewhere else: a USB drive, your second copy, your Downloads folder, or a file you choose.')}
        </span>
        <button
          className="btn small"
          disabled={staging.act.busy}
          onClick={async () => {
            const r = await staging.act.run<BackupCandidate[]>('restore_probe');
            if (r.ok) setFound(r.value);
          }}
        >
          <Search size={13} /> {t('Look for backups')}
        </button>
        <button
          className="btn small"
          disabled={staging.act.busy}
          onClick={async () => {
            const r = await staging.act.run<string | null>('pick_backup_file', { title: t('Choose your Korvane backup'), filter: t('Korvane backup') });
            if (r.ok && typeof r.value === 'string' && r.value) await staging.stage(r.value, 'picked');
          }}
        >
          {t('Choose a file…')}
        </button>
      </div>
      {elsewhere !== null ? (
        elsewhere.length === 0 ? (
          <div className="hint">{t('No other backups were found.')}</div>
        ) : (
          <div className="panel" style={{ boxShadow: 'none' }}>
            <table className="table">
              <tbody>
                {elsewhere.map((c) => (
                  <tr key={`${c.source}:${c.path}`} data-candidate={c.path}>
                    <td>
                      <Pill>{placeLabel(c.source)}</Pill>
                    </td>
                    <td className="mono" style={{ overflowWrap: 'anywhere' }}>
                      {c.path}
                    </td>
                    <td className="faint">{formatDate(c.modified_ms, { dateStyle: 'medium', timeStyle: 'short' })}</td>
                    <td style={{ textAlign: 'right' }}>
                      <button className="btn small" disabled={staging.act.busy} onClick={() => void staging.stage(c.path, c.source)}>
                        {t('Put back…')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )
      ) : null}
      {staging.armed ? (
        <div data-restore-armed>
          <Notice tone="warn" title={t('Another backup is already waiting to be put back')}>
            {t('It goes in the next time Korvane starts. Withdraw it first to choose this one.')}{' '}
            <button
              className="btn small"
              onClick={async () => {
                if ((await staging.act.run('db_cancel_staged_restore')).ok) staging.setArmed(false);
              }}
            >
              {t('Withdraw the waiting one')}
            </button>
          </Notice>
        </div>
      ) : staging.newer ? (
        <Notice tone="warn" title={t('This backup was made by a newer Korvane')}>
          {t('Update Korvane first, then bring the backup back. Nothing here was changed.')}
        </Notice>
      ) : (
        staging.act.shown
      )}
      {staging.staged ? <StagedRestore report={staging.staged} onDone={() => staging.setStaged(null)} /> : null}
      {restored ? (
        <div className="hint" style={{ marginTop: 12 }} data-last-restore={restored.kind}>
          {t('Last restore, {date}: {outcome}', { date: formatDateTime(restored.at_ms), outcome: restoreNoticeText(restored).text })}
        </div>
      ) : null}
      <SetAsides />
    </Panel>
  );
}
