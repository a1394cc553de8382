import { useState } from 'react';
import { CalendarDays, Plus, UserPlus } from 'lucide-react';
import { useServices } from '../../app/context';
import { handOver, SESSION, takeHandOver } from '../../app/storage';
import { formatDate, t } from '../../i18n';
import { Empty, KeyValues, Panel, Pill, Result, TablePanel, ViewHeader } from '../../ui/components';
import { DeleteButton, EditorForm, Field, useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { BOOKING_COLUMNS, type BookingRow } from '../calendar/CalendarView';
import { newId } from '../format';
import type { CustomerRow } from '../records/RecordsView';
import { canonicalAlias, type AliasKind } from './alias';

interface AliasRow {
  id: string;
  kind: string;
  value: string;
  raw: string | null;
  source: string;
  created_ms: number;
}

const KINDS: AliasKind[] = ['phone', 'handle', 'name'];

function kindLabel(k: string): string {
  switch (k) {
    case 'phone':
      return t('Phone');
    case 'handle':
      return t('Chat handle');
    case 'name':
      return t('Name');
    default:
      return k;
  }
}

function AliasInputs({ kind, setKind, value, setValue }: { kind: AliasKind; setKind: (k: AliasKind) => void; value: string; setValue: (v: string) => void }) {
  return (
    <>
      <Field label={t('Known by')}>
        <select className="input select" name="aliasKind" value={kind} onChange={(e) => setKind(e.target.value as AliasKind)}>
          {KINDS.map((k) => (
            <option key={k} value={k}>
              {kindLabel(k)}
            </option>
          ))}
        </select>
      </Field>
      <Field label={kindLabel(kind)} hint={value.trim() ? t('Stored as “{value}”', { value: canonicalAlias(kind, value) }) : undefined}>
        <input className="input" name="aliasValue" value={value} onChange={(e) => setValue(e.target.value)} />
      </Field>
    </>
  );
}

/** A new customer: a name and the first way the business meets them. */
function NewCustomer({ onCreated }: { onCreated: (id: string, existed: boolean) => void }) {
  const [name, setName] = useState('');
  const [kind, setKind] = useState<AliasKind>('phone');
  const [value, setValue] = useState('');
  const act = useRun();
  const create = async () => {
    const id = newId('cu');
    const r = await act.run<CustomerRow>('db_upsert_customer', {
      id,
      displayName: name.trim(),
      aliasKind: kind,
      aliasValue: canonicalAlias(kind, value),
      aliasRaw: value.trim() || null,
      source: 'manual',
    });
    if (r.ok) onCreated(r.value.id, r.value.id !== id);
  };
  return (
    <Panel title={t('New customer')}>
      <EditorForm className="cols-3" onSubmit={create} error={act.shown}>
        <Field label={t('Name')}>
          <input className="input" name="displayName" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </Field>
        <AliasInputs kind={kind} setKind={setKind} value={value} setValue={setValue} />
        <div className="ed-actions">
          <button className="btn primary" type="submit" disabled={act.busy || !name.trim() || !value.trim()}>
            <UserPlus size={13} /> {t('Add customer')}
          </button>
          <span className="faint">{t('If someone already has this phone, handle or name, their record opens instead.')}</span>
        </div>
      </EditorForm>
    </Panel>
  );
}

function AddAlias({ customerId, onAdded }: { customerId: string; onAdded: () => void }) {
  const [kind, setKind] = useState<AliasKind>('phone');
  const [value, setValue] = useState('');
  const act = useRun();
  const add = async () => {
    const r = await act.run('db_add_customer_alias', {
      customerId,
      kind,
      value: canonicalAlias(kind, value),
      raw: value.trim() || null,
      source: 'manual',
    });
    if (r.ok) {
      setValue('');
      onAdded();
    }
  };
  return (
    <EditorForm style={{ padding: 'var(--sp-3) var(--sp-4)', borderTop: '1px solid var(--border)' }} onSubmit={add} error={act.shown}>
      <AliasInputs kind={kind} setKind={setKind} value={value} setValue={setValue} />
      <div className="ed-actions">
        <button className="btn small" type="submit" disabled={act.busy || !value.trim()}>
          <Plus size={13} /> {t('Add')}
        </button>
      </div>
    </EditorForm>
  );
}

// The customer shown last in this run, so that returning to the view keeps it.
let lastCustomer: string | null = null;

export function CustomerView() {
  const s = useServices();
  const [id, setId] = useState(() => {
    const jump = takeHandOver(SESSION.customerJump);
    lastCustomer = jump !== null ? jump || null : lastCustomer;
    return lastCustomer;
  });
  const [existed, setExisted] = useState(false);
  const customer = useCommand<CustomerRow | null>(id ? 'db_get_customer' : null, { id });
  const aliases = useCommand<AliasRow[]>(id ? 'db_list_customer_aliases' : null, { customerId: id });
  const bookings = useCommand<BookingRow[]>(id ? 'db_list_bookings_by_customer' : null, { customerId: id });
  const forget = useRun();

  const show = (next: string | null) => {
    lastCustomer = next;
    setId(next);
  };

  if (!id)
    return (
      <div className="view">
        <ViewHeader
          title={t('Customer')}
          actions={
            <button className="btn small" onClick={() => s.nav.go('records')}>
              {t('All customers')}
            </button>
          }
        />
        <NewCustomer
          onCreated={(newId, wasThere) => {
            setExisted(wasThere);
            show(newId);
          }}
        />
      </div>
    );

  return (
    <div className="view">
      <ViewHeader
        title={customer.value?.display_name ?? t('Customer')}
        sub={<span className="mono">{id}</span>}
        actions={
          <>
            <button className="btn small" onClick={() => s.nav.go('records')}>
              {t('All customers')}
            </button>
            <button className="btn small" onClick={() => show(null)}>
              <UserPlus size={13} /> {t('New customer')}
            </button>
            <button
              className="btn small primary"
              onClick={() => {
                handOver(SESSION.calBookCustomer, id);
                s.nav.go('calendar');
              }}
            >
              <CalendarDays size={13} /> {t('Calendar')}
            </button>
          </>
        }
      />
      {existed ? (
        <div className="notice" style={{ marginBottom: 16 }}>
          <div className="notice-title">{t('Already on record: this is the customer who has that phone, handle or name.')}</div>
        </div>
      ) : null}
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Details')}>
          <Result cmd="db_get_customer" state={customer}>
            {(c) =>
              c ? (
                <>
                  <KeyValues
                    items={[
                      [t('Name'), c.display_name],
                      [t('Known since'), formatDate(c.created_ms)],
                      [t('Merged into'), c.merged_into ? <span className="mono">{c.merged_into}</span> : null],
                    ]}
                  />
                  <div className="ed-actions" style={{ marginTop: 16 }}>
                    <span className="faint" style={{ flex: 1 }}>
                      {t('Forgetting removes this customer with their aliases, bookings and conversations from this computer.')}
                    </span>
                    <DeleteButton
                      label={t('Forget customer')}
                      disabled={forget.busy}
                      onConfirm={forget.runThen('db_forget_customer', { id: c.id }, () => {
                        show(null);
                        s.nav.go('records');
                      })}
                    />
                  </div>
                  {forget.shown}
                </>
              ) : (
                <Empty title={t('This customer is no longer on record')} />
              )
            }
          </Result>
        </Panel>
        <TablePanel
          title={t('Known as')}
          cmd="db_list_customer_aliases"
          state={aliases}
          empty={<Empty title={t('No phone numbers, handles or names yet')} />}
          rowKey={(a) => a.id}
          columns={[
            { cell: (a) => <Pill>{kindLabel(a.kind)}</Pill> },
            { className: 'mono', title: (a) => a.raw ?? undefined, cell: (a) => a.value },
            { className: 'faint', cell: (a) => a.source },
          ]}
        >
          {customer.value && !customer.value.merged_into ? <AddAlias customerId={customer.value.id} onAdded={aliases.reload} /> : null}
        </TablePanel>
      </div>
      <div style={{ marginTop: 16 }}>
        <TablePanel
          title={t('Bookings')}
          cmd="db_list_bookings_by_customer"
          state={bookings}
          empty={<Empty title={t('No bookings yet')} />}
          rowKey={(b) => b.id}
          columns={BOOKING_COLUMNS}
        />
      </div>
    </div>
  );
}
