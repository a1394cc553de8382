import { isShell } from '../../bridge';
import { t } from '../../i18n';
import { ExternalLink } from 'lucide-react';
import { KeyValues, Panel, Pill, Result, ViewHeader } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';

/** Pages of Korvane's own web site; the core opens only plain page paths there. */
const SITE_PAGES = [
  { path: '/help', label: () => t('Help pages') },
  { path: '/account', label: () => t('Your account') },
] as const;

interface DbHealth {
  ready: boolean;
  error: string | null;
  [k: string]: unknown;
}

export function AboutView() {
  const health = useCommand<DbHealth>('db_health');
  const open = useRun();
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
          <div className="row" style={{ gap: 8, marginTop: 16 }}>
            {SITE_PAGES.map((p) => (
              <button key={p.path} className="btn small" data-site-page={p.path} onClick={() => void open.run('open_korvane_page', { path: p.path })}>
                <ExternalLink size={13} /> {p.label()}
              </button>
            ))}
          </div>
          {open.shown}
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
