import { Fragment, useCallback, useEffect, useState } from 'react';
import { KeyRound } from 'lucide-react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { formatDateTime, t } from '../../i18n';
import { CommandError, Panel, Pill, Result, ViewHeader } from '../../ui/components';
import { useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { parseSetting } from '../../ui/format';
import {
  forgetProvider,
  listAndRemember,
  loadCatalog,
  saveChoice,
  type CloudCatalog,
  type CloudProvider,
} from '../../loops/cloudModel';

const PROVIDERS: { id: CloudProvider; name: string }[] = [
  { id: 'anthropic', name: 'Anthropic' },
  { id: 'openai', name: 'OpenAI' },
  { id: 'custom', name: 'Custom' },
];

/**
 * The provider's models as last listed, and the pick of one for the
 * Assistant. Listing them also proves the key (the listing costs no tokens);
 * only a model from a listing can be picked.
 */
function ProviderModels({ id, catalog, onChanged }: { id: CloudProvider; catalog: CloudCatalog; onChanged: () => void }) {
  const s = useServices();
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<{ cmd: string; text: string } | null>(null);
  const remembered = catalog.remembered[id];
  const check = catalog.validation[id];
  const load = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await listAndRemember(s.invoke, id);
    } catch (err) {
      setFailure({ cmd: 'cloud_models_list', text: errorText(err) });
    } finally {
      setBusy(false);
      onChanged();
    }
  };
  const choose = (model: string | null) =>
    saveChoice(s.invoke, model === null ? null : { provider: id, model }).then(onChanged, (err) => setFailure({ cmd: 'db_set_setting', text: errorText(err) }));
  const chosen = catalog.choice?.provider === id ? catalog.choice.model : null;
  return (
    <div className="stack" style={{ gap: 6 }} data-models={id}>
      <div className="row">
        <button className="btn" disabled={busy} onClick={() => void load()} data-testid={`models-${id}`}>
          {busy ? t('Checking…') : t('Check key and list models')}
        </button>
        {check?.ok === true ? <Pill tone="ok">{t('Key works')}</Pill> : check?.ok === false ? <Pill tone="danger">{t('Key did not work')}</Pill> : null}
        {check ? <span className="faint">{t('Checked {when}', { when: formatDateTime(check.checked_ms) })}</span> : null}
      </div>
      {failure ? (
        <CommandError cmd={failure.cmd} error={failure.text} />
      ) : check?.ok === false && check.error ? (
        <CommandError cmd="cloud_models_list" error={check.error} />
      ) : null}
      {remembered && check?.ok === true ? (
        <div className="stack" style={{ gap: 2, maxHeight: 180, overflow: 'auto' }} role="radiogroup" aria-label={t('Model for the Assistant')}>
          {remembered.models.map((m) => (
            <label key={m.id} className="row" style={{ gap: 6 }}>
              <input
                type="radio"
                name="cloud-model"
                value={`${id}:${m.id}`}
                checked={chosen === m.id}
                onChange={() => void choose(m.id)}
              />
              <span className="mono">{m.display_name ? `${m.display_name} (${m.id})` : m.id}</span>
            </label>
          ))}
          <span className="hint">{t('The model you pick here answers in the Assistant when you choose the cloud there.')}</span>
        </div>
      ) : null}
      {chosen ? (
        <button className="btn small ghost" style={{ alignSelf: 'start' }} onClick={() => void choose(null)}>
          {t('Stop using {model}', { model: chosen })}
        </button>
      ) : null}
    </div>
  );
}

function ProviderKey({ id, name, catalog, onChanged }: { id: CloudProvider; name: string; catalog: CloudCatalog; onChanged: () => void }) {
  const s = useServices();
  const has = useCommand<boolean>('cloud_has_key', { provider: id });
  const [key, setKey] = useState('');
  const act = useRun();
  const save = async () => {
    if (!(await act.run('cloud_save_key', { provider: id, key: key.trim() })).ok) return;
    setKey('');
    has.reload();
    // A new key is checked at once: the listing costs nothing and fills the picker;
    // a refusal is remembered and shown under the key.
    await listAndRemember(s.invoke, id).catch(() => {});
    onChanged();
  };
  const remove = async () => {
    if (!(await act.run('cloud_delete_key', { provider: id })).ok) return;
    has.reload();
    await forgetProvider(s.invoke, id, catalog.choice).catch(() => {});
    onChanged();
  };
  return (
    <div className="form-row" data-provider={id}>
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
          <button className="btn" disabled={!key.trim() || act.busy} onClick={() => void save()} data-act="save-key">
            {t('Save')}
          </button>
          <button className="btn danger" disabled={has.value !== true || act.busy} onClick={() => void remove()}>
            {t('Remove')}
          </button>
        </div>
        {act.shown}
        {has.value === true ? <ProviderModels id={id} catalog={catalog} onChanged={onChanged} /> : null}
      </div>
    </div>
  );
}

/** The custom provider's address. Its key is kept for the address set when the key was saved: set the address first. */
function CustomBaseUrl({ onSaved }: { onSaved: () => void }) {
  const current = useCommand<string | null>('db_get_setting', { key: 'cloud_custom_base_url' });
  const [url, setUrl] = useState<string | null>(null);
  const save = useRun();
  const value = url ?? parseSetting<string>(current.value) ?? '';
  return (
    <div className="form-row" data-custom-base>
      <div>
        <div className="label">{t('Custom provider address')}</div>
        <div className="hint">{t('The base address of an OpenAI-compatible service. Plain http:// works only for this computer or your shop’s own network; use https:// for anything else.')}</div>
      </div>
      <div className="stack" style={{ gap: 8 }}>
        {current.error ? <CommandError cmd="db_get_setting" error={current.error} onRetry={current.reload} /> : null}
        <div className="row">
          <input className="input" style={{ flex: 1 }} placeholder="https://" value={value} onChange={(e) => setUrl(e.target.value)} data-testid="custom-base" />
          <button
            className="btn"
            disabled={url === null}
            data-act="save-base"
            onClick={() =>
              void save.runThen('db_set_setting', { key: 'cloud_custom_base_url', valueJson: JSON.stringify(value.trim()) }, () => {
                setUrl(null);
                current.reload();
                onSaved();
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
  const s = useServices();
  const [catalog, setCatalog] = useState<CloudCatalog>({ choice: null, remembered: {}, validation: {} });
  const [error, setError] = useState<string | null>(null);
  const [baseSaves, setBaseSaves] = useState(0);
  const reload = useCallback(() => {
    loadCatalog(s.invoke).then(
      (c) => {
        setCatalog(c);
        setError(null);
      },
      (err) => setError(String(err)),
    );
  }, [s.invoke]);
  useEffect(reload, [reload]);
  return (
    <div className="view narrow">
      <ViewHeader title={t('API keys')} sub={t('Keys for cloud models. They are kept in the system keyring, never in Korvane’s database or backups.')} />
      <Panel title={<span className="row"><KeyRound size={14} /> {t('Cloud providers')}</span>}>
        {error ? <CommandError cmd="db_get_setting" error={error} onRetry={reload} /> : null}
        {PROVIDERS.map((p) =>
          p.id === 'custom' ? (
            // A new address asks for the key again: the key row is read afresh.
            <Fragment key={p.id}>
              <CustomBaseUrl onSaved={() => setBaseSaves((n) => n + 1)} />
              <ProviderKey key={`custom-${baseSaves}`} id={p.id} name={p.name} catalog={catalog} onChanged={reload} />
            </Fragment>
          ) : (
            <ProviderKey key={p.id} id={p.id} name={p.name} catalog={catalog} onChanged={reload} />
          ),
        )}
      </Panel>
    </div>
  );
}
