import { ShieldCheck } from 'lucide-react';
import { t } from '../../i18n';
import { Empty, KeyValues, Panel, Pill, RefreshButton, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

interface SendPolicy {
  mode: 'allowlist' | 'blocklist';
  allowlist: string[];
  blocklist: string[];
}

function ContactList({ items }: { items: string[] | undefined }) {
  if (!items || items.length === 0) return <span className="faint">{t('none')}</span>;
  return (
    <div className="row" style={{ flexWrap: 'wrap', gap: 6 }}>
      {items.map((c) => (
        <Pill key={c}>{c}</Pill>
      ))}
    </div>
  );
}

function JsonSetting({ settingKey, title, hint }: { settingKey: string; title: string; hint: string }) {
  const v = useCommand<string | null>('db_get_setting', { key: settingKey });
  return (
    <Panel title={title} sub={hint}>
      <Result cmd="db_get_setting" state={v}>
        {(text) => {
          const parsed = parseSetting<unknown>(text);
          if (parsed === null || (typeof parsed === 'object' && Object.keys(parsed as object).length === 0))
            return <div className="faint">{t('Nothing granted')}</div>;
          return <pre className="pre">{JSON.stringify(parsed, null, 2)}</pre>;
        }}
      </Result>
    </Panel>
  );
}

export function PermissionsView() {
  const policy = useCommand<string | null>('db_get_setting', { key: 'send_policy' });
  return (
    <div className="view">
      <ViewHeader title={t('Permissions')} sub={t('Who Korvane may send to, and what you have allowed in advance.')} actions={<RefreshButton onClick={policy.reload} />} />
      <div className="stack">
        <Panel title={t('Send policy')} sub={t('Checked again before every send')}>
          <Result cmd="db_get_setting" state={policy}>
            {(text) => {
              const p = parseSetting<SendPolicy>(text);
              if (!p) return <Empty title={t('No send policy is set')} icon={<ShieldCheck size={28} />} />;
              return (
                <KeyValues
                  items={[
                    [t('Mode'), p.mode === 'allowlist' ? <Pill tone="ok">{t('Only listed contacts')}</Pill> : <Pill tone="warn">{t('Everyone except blocked contacts')}</Pill>],
                    [t('Allowed'), <ContactList items={p.allowlist} />],
                    [t('Blocked'), <ContactList items={p.blocklist} />],
                  ]}
                />
              );
            }}
          </Result>
        </Panel>
        <div className="grid cols-2">
          <JsonSetting settingKey="mcp_trust" title={t('Trusted connections')} hint={t('MCP tools allowed to run without a card')} />
          <JsonSetting settingKey="flow_consent" title={t('Consents')} hint={t('Flows you agreed to')} />
        </div>
      </div>
    </div>
  );
}
