import { useState } from 'react';
import { KeyRound } from 'lucide-react';
import { t } from '../../i18n';
import { CommandError, Panel, Pill, Result, ViewHeader } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../format';

const PROVIDERS = [
  { id: 'anthropic', name: 'Anthropic' },
  { id: 'openai', name: 'OpenAI' },
  { id: 'custom', name: 'Custom' },
] as const;

interface CloudModel {
  id: string;
  display_name?: string;
}

/** The provider's models; listing them also proves the key (the first page costs no tokens). */
function ProviderModels({ id }: { id: string }) {
  const list = useRun();
  const [models, setModels] = useState<CloudModel[] | null>(null);
  const load = async () => {
    setModels(null);
    const r = await list.run<CloudModel[]>('cloud_models_list', { provider: id });
    if (r.ok) setModels(r.value);
  };
  return (
    <div className="stack" style={{ gap: 6 }}>
      <div className="row">
        <button className="btn" disabled={list.busy} onClick={() => void load()} data-testid={`models-${id}`}>
          {list.busy ? t('Checking…') : t('Check key and list models')}
        </button>
        {models ? <Pill tone="ok">{t('Key works')}</Pill> : null}
      </div>
      {list.shown}
      {models ? (
        <ul className="muted mono" style={{ margin: 0, paddingLeft: 18, maxHeight: 160, overflow: 'auto' }}>
          {models.map((m, i) => (
            <li key={`${m.id}:${i}`}>{m.display_name ? `${m.display_name} (${m.id})` : m.id}</li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

function ProviderKey({ id, name }: { id: string; name: string }) {
  const has = useCommand<boolean>('cloud_has_key', { provider: id });
  const [key, setKey] = useState('');
  const act = useRun();
  const change = (cmd: string, args: Record<string, unknown>) =>
    act.runThen(cmd, args, () => {
      setKey('');
      has.reload();
    })();
  return (
    <div className="form-row">
      <div>
        <div className="label">{name === 'Custom' ? t('Custom provider') : name}</div>
        <div className="hint">
          <Result cmd="cloud_has_key" state={has} rows={1}>
            {(v) => (v ? <Pill tone="ok">{t('Key stored')}</Pill> : <Pill>{t('No key')}</Pill>)}
          </Result>
        </div>
      </div>
      <div className="stack" style={{ gap: 8 }}>
        <div className="row">
          <input className="input" style={{ flex: 1 }} type="password" autoComplete="off" placeholder={t('Paste a new key')} value={key} onChange={(e) => setKey(e.target.value)} />
          <button className="btn" disabled={!key.trim()} onClick={() => void change('cloud_save_key', { provider: id, key: key.trim() })}>
            {t('Save')}
          </button>
          <button className="btn danger" disabled={has.value !== true} onClick={() => void change('cloud_delete_key', { provider: id })}>
            {t('Remove')}
          </button>
        </div>
        {act.shown}
        {has.value === true ? <ProviderModels id={id} /> : null}
      </div>
    </div>
  );
}

function CustomBaseUrl() {
  const current = useCommand<string | null>('db_get_setting', { key: 'cloud_custom_base_url' });
  const [url, setUrl] = useState<string | null>(null);
  const save = useRun();
  const value = url ?? parseSetting<string>(current.value) ?? '';
  return (
    <div className="form-row">
      <div>
        <div className="label">{t('Custom provider address')}</div>
        <div className="hint">{t('The base address of an OpenAI-compatible service')}</div>
      </div>
      <div className="stack" style={{ gap: 8 }}>
        {current.error ? <CommandError cmd="db_get_setting" error={current.error} onRetry={current.reload} /> : null}
        <div className="row">
          <input className="input" style={{ flex: 1 }} placeholder="https://" value={value} onChange={(e) => setUrl(e.target.value)} />
          <button
            className="btn"
            disabled={url === null}
            onClick={() =>
              void save.runThen('db_set_setting', { key: 'cloud_custom_base_url', valueJson: JSON.stringify(value.trim()) }, () => {
                setUrl(null);
                current.reload();
              })()
            }
          >
            {t('Save')}
          </button>
        </div>
        {save.shown}
      </div>
    </div>
  );
}

export function ApiKeysView() {
  return (
    <div className="view narrow">
      <ViewHeader title={t('API keys')} sub={t('Keys for cloud models. They are kept in the system keyring, never in Korvane’s database or backups.')} />
      <Panel title={<span className="row"><KeyRound size={14} /> {t('Cloud providers')}</span>}>
        {PROVIDERS.map((p) => (
          <ProviderKey key={p.id} id={p.id} name={p.name} />
        ))}
        <CustomBaseUrl />
      </Panel>
    </div>
  );
}
