import { useState, type ReactNode } from 'react';
import { ShieldCheck } from 'lucide-react';
import { useServices } from '../../ui/context';
import { t } from '../../i18n';
import { DeleteButton, EditorActions, EditorForm, Field, useRun } from '../../ui/forms';
import { Empty, KeyValues, Panel, Pill, RefreshButton, Result, Segmented, ViewHeader } from '../../ui/components';
import { useCommand, useStore } from '../../ui/hooks';
import { granted } from '../../mods/vouch';
import { stepText } from '../mods/modWords';
import { parseSetting } from '../../ui/format';
import { policyFromForm, policyToForm, type PolicyForm } from './policyForm';
import { consentLines, trustLines } from './grantWords';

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

/** The connected tools the operator let run without a card, by connection. */
function TrustedConnections() {
  const trust = useCommand<string | null>('db_get_setting', { key: 'mcp_trust' });
  const servers = useCommand<string | null>('db_get_setting', { key: 'mcp_servers' });
  return (
    <Panel title={t('Trusted connections')} sub={t('MCP tools allowed to run without a card')}>
      <Result cmd="db_get_setting" state={trust}>
        {(text) => {
          const lines = trustLines(text, servers.value ?? null);
          if (lines.length === 0) return <div className="faint">{t('Nothing granted')}</div>;
          return (
            <KeyValues
              items={lines.map((l) => [l.server, <ContactList items={l.tools} />] as [string, ReactNode])}
            />
          );
        }}
      </Result>
    </Panel>
  );
}

/** What the operator agreed to, and when. */
function Consents() {
  const v = useCommand<string | null>('db_get_setting', { key: 'flow_consent' });
  return (
    <Panel title={t('Consents')} sub={t('Flows you agreed to')}>
      <Result cmd="db_get_setting" state={v}>
        {(text) => {
          const lines = consentLines(text);
          if (lines.length === 0) return <div className="faint">{t('Nothing granted')}</div>;
          return (
            <ul className="list" data-consents>
              {lines.map((l) => (
                <li key={l.what} className="list-item">
                  <div style={{ minWidth: 0, flex: 1 }}>
                    <div className="list-title">{l.what}</div>
                    {l.when ? <div className="list-sub">{l.when}</div> : null}
                  </div>
                </li>
              ))}
            </ul>
          );
        }}
      </Result>
    </Panel>
  );
}

/** The send policy's form: who may be sent to, and who never. */
function PolicyEditor({ stored, onDone }: { stored: string | null; onDone: () => void }) {
  const s = useServices();
  const [form, setForm] = useState<PolicyForm>(() => policyToForm(stored));
  const act = useRun();
  const saved = (text: string | null) => {
    s.approvals.setSendPolicy(text);
    onDone();
  };
  const save = async () => {
    const text = JSON.stringify(policyFromForm(form));
    if ((await act.run('db_set_setting', { key: 'send_policy', valueJson: text })).ok) saved(text);
  };
  return (
    <EditorForm onSubmit={save} error={act.shown}>
      <Field label={t('Who Korvane may send to')} wide>
        <Segmented
          value={form.mode}
          onChange={(mode) => setForm({ ...form, mode })}
          options={[
            { value: 'open', label: t('Everyone except blocked contacts') },
            { value: 'allowlist', label: t('Only listed contacts') },
          ]}
        />
      </Field>
      <Field label={t('Allowed contacts')} hint={t('One a line: a chat name or an email address, written as it shows. Used only when only listed contacts may be sent to.')}>
        <textarea className="textarea" name="allowlist" rows={5} value={form.allowlist} onChange={(e) => setForm({ ...form, allowlist: e.target.value })} />
      </Field>
      <Field label={t('Never send to')} hint={t('One a line. A contact whose name contains a line here is refused, whatever the mode.')}>
        <textarea className="textarea" name="blocklist" rows={5} value={form.blocklist} onChange={(e) => setForm({ ...form, blocklist: e.target.value })} />
      </Field>
      <EditorActions
        busy={act.busy}
        onCancel={onDone}
        right={
          stored !== null ? (
            <DeleteButton
              label={t('Remove the policy')}
              disabled={act.busy}
              onConfirm={act.runThen('db_delete_setting', { key: 'send_policy' }, () => saved(null))}
            />
          ) : null
        }
      />
    </EditorForm>
  );
}

/** Steps of automations the operator let run without a card, each revocable here as on the Automations page. */
function AutomationGrants() {
  const s = useServices();
  const snap = useStore(s.mods.subscribe, s.mods.get);
  const rows = snap.mods.flatMap((e) =>
    (e.mod.do ?? []).map((step, i) => ({ e, step, key: `when:${i}` })).filter((r) => granted(snap.vouch, r.e.mod, r.key)),
  );
  const revoke = async (id: string, key: string) => {
    if (!(await s.mods.setGrant(id, key, false))) s.status.push('error', t('Your choice could not be saved. Nothing changed; try again.'));
  };
  return (
    <Panel title={t('Automation steps that run without a card')} sub={t('Granted on the Automations page. STOP takes them all back.')}>
      {rows.length === 0 ? (
        <div className="faint">{t('Nothing granted')}</div>
      ) : (
        <ul className="list" data-grants>
          {rows.map(({ e, step, key }) => (
            <li key={`${e.mod.id}:${key}`} className="list-item" data-grant={`${e.mod.id}:${key}`}>
              <div style={{ minWidth: 0, flex: 1 }}>
                <div className="list-title">{e.mod.name}</div>
                <div className="list-sub">{stepText(step, (id) => s.mcp.servers().find((x) => x.id === id)?.name ?? id)}</div>
              </div>
              <button className="btn small" data-act="revoke" onClick={() => void revoke(e.mod.id, key)}>
                {t('Take back')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Panel>
  );
}

export function PermissionsView() {
  const policy = useCommand<string | null>('db_get_setting', { key: 'send_policy' });
  const [editing, setEditing] = useState(false);
  return (
    <div className="view">
      <ViewHeader title={t('Permissions')} sub={t('Who Korvane may send to, and what you have allowed in advance.')} actions={<RefreshButton onClick={policy.reload} />} />
      <div className="stack">
        <Panel
          title={t('Send policy')}
          sub={t('Checked again before every send')}
          actions={
            editing || policy.value === undefined ? undefined : (
              <button className="btn small primary" data-act="edit-policy" onClick={() => setEditing(true)}>
                {policy.value === null ? t('Set a send policy') : t('Change')}
              </button>
            )
          }
        >
          <Result cmd="db_get_setting" state={policy}>
            {(text) => {
              if (editing)
                return (
                  <PolicyEditor
                    stored={text}
                    onDone={() => {
                      setEditing(false);
                      policy.reload();
                    }}
                  />
                );
              if (text === null)
                return (
                  <Empty title={t('No send policy is set')} icon={<ShieldCheck size={28} />}>
                    {t('Korvane may send to anyone you approve a send for.')}
                  </Empty>
                );
              const p = policyToForm(text);
              if (parseSetting<unknown>(text) === null)
                return (
                  <Empty title={t('The send policy cannot be read, so every send is refused.')} icon={<ShieldCheck size={28} />}>
                    {t('Set it again to send.')}
                  </Empty>
                );
              const lines = (v: string) => v.split('\n').filter((x) => x.trim());
              return (
                <KeyValues
                  items={[
                    [t('Mode'), p.mode === 'allowlist' ? <Pill tone="ok">{t('Only listed contacts')}</Pill> : <Pill tone="warn">{t('Everyone except blocked contacts')}</Pill>],
                    [t('Allowed'), <ContactList items={lines(p.allowlist)} />],
                    [t('Blocked'), <ContactList items={lines(p.blocklist)} />],
                  ]}
                />
              );
            }}
          </Result>
        </Panel>
        <div className="grid cols-2">
          <TrustedConnections />
          <Consents />
        </div>
        <AutomationGrants />
      </div>
    </div>
  );
}
