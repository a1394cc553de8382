import { isShell } from '../../bridge';
import { t } from '../../i18n';
import { KeyValues, Panel, Pill, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';

interface DbHealth {
  ready: boolean;
  error: string | null;
  [k: string]: unknown;
}

export function AboutView() {
  const health = useCommand<DbHealth>('db_health');
  return (
    <div className="view">
      <ViewHeader title={t('About')} />
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel>
          <div className="row" style={{ gap: 14, marginBottom: 16 }}>
            <div className="brand-mark" style={{ width: 44, height: 44, fontSize: 22, borderRadius: 11 }}>
              K
            </div>
            <div>
              <div style={{ fontSize: 'var(--fs-xl)', fontWeight: 620 }}>Korvane</div>
              <div className="muted">{t('Your business assistant. It runs on this computer and acts only with your approval.')}</div>
            </div>
          </div>
          <KeyValues
            items={[
              [t('Version'), <span className="mono">0.5.0</span>],
              [t('Window'), isShell() ? <Pill tone="ok">{t('Connected to the core')}</Pill> : <Pill>{t('Preview')}</Pill>],
            ]}
          />
        </Panel>
        <Panel title={t('Database')}>
          <Result cmd="db_health" state={health} rows={2}>
            {(h) => (
              <KeyValues
                items={[
                  [t('State'), h.ready ? <Pill tone="ok">{t('Ready')}</Pill> : <Pill tone="danger">{t('Not open')}</Pill>],
                  [t('Problem'), h.error ? <span data-selectable>{h.error}</span> : null],
                ]}
              />
            )}
          </Result>
        </Panel>
      </div>
    </div>
  );
}
