import { useState, type ReactNode } from 'react';
import { CalendarDays, Link2, Merge, Plus, UserPlus, Users } from 'lucide-react';
import { useServices } from '../../ui/context';
import { handOver, SESSION, takeHandOver } from '../../loops/storage';
import { formatDate, t } from '../../i18n';
import { Empty, KeyValues, Panel, Pill, Result, TablePanel, ViewHeader, type Column } from '../../ui/components';
import type { ConversationRow } from '../../loops/chatsBadge';
import { DeleteButton, EditorForm, Field, useRun } from '../../ui/forms';
import { useCommand, type CommandState } from '../../ui/hooks';
import { BOOKING_COLUMNS, type BookingRow } from '../calendar/CalendarView';
import { dayFromIso, minutesLabel, newId } from '../../ui/format';
import type { CustomerRow } from '../records/RecordsView';
import { aliasShown, canonicalAlias, type AliasKind } from '../records/alias';

interface AliasRow {
  id: string;
  kind: string;
  value: string;
  raw: string | null;
  source: string;
  created_ms: number;
}

const KINDS: AliasKind[] = ['phone', 'handle', 'name'];

/** Where an alias was learned, in words; a source this screen does not know shows as written. */
function sourceLabel(source: string): string {
  switch (source) {
    case 'manual':
      return t('Added by you');
    case 'booking':
      return t('From a booking');
    default:
      return source;
  }
}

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

interface DeclineRow {
  a: string;
  b: string;
  ts: number;
}

/**
 * Two customers who are one person: merging moves the other one's aliases, bookings and
 * conversations here and leaves them as a pointer to this customer. Keeping them apart is
 * remembered, so they are not offered as a pair again.
 */
function SamePerson({ customer, onMerged }: { customer: CustomerRow; onMerged: () => void }) {
  const all = useCommand<CustomerRow[]>('db_list_customers');
  const declines = useCommand<DeclineRow[]>('db_list_merge_declines');
  const [other, setOther] = useState('');
  const act = useRun();
  const apart = new Set(
    (declines.value ?? []).flatMap((d) => (d.a === customer.id ? [d.b] : d.b === customer.id ? [d.a] : [])),
  );
  const others = (all.value ?? []).filter((c) => c.id !== customer.id && !c.merged_into);
  const offered = others.filter((c) => !apart.has(c.id));
  const chosen = offered.find((c) => c.id === other) ?? null;
  const keptApart = others.filter((c) => apart.has(c.id));
  return (
    <Panel title={t('Same person as another customer?')} sub={t('Merging keeps this customer and moves the other one’s phone numbers, handles, names and bookings here.')}>
      {offered.length === 0 ? (
        <div className="faint">{t('No other customer to compare with.')}</div>
      ) : (
        <div className="row" style={{ flexWrap: 'wrap', gap: 8 }}>
          <select className="input select" name="mergeOther" value={other} onChange={(e) => setOther(e.target.value)} style={{ minWidth: 200 }}>
            <option value="">{t('Choose a customer')}</option>
            {offered.map((c) => (
              <option key={c.id} value={c.id}>
                {c.display_name}
              </option>
            ))}
          </select>
          <button
            className="btn small primary"
            data-act="merge"
            disabled={!chosen || act.busy}
            onClick={act.runThen('db_merge_customers', { winner: customer.id, loser: other }, () => {
              setOther('');
              all.reload();
              onMerged();
            })}
          >
            <Merge size={13} /> {chosen ? t('Merge {name} into this customer', { name: chosen.display_name }) : t('Merge into this customer')}
          </button>
          <button
            className="btn small"
            data-act="decline"
            disabled={!chosen || act.busy}
            onClick={act.runThen('db_record_merge_decline', { a: customer.id, b: other }, () => {
              setOther('');
              declines.reload();
            })}
          >
            <Users size={13} /> {t('Not the same person')}
          </button>
        </div>
      )}
      {keptApart.length > 0 ? (
        <div className="faint" style={{ marginTop: 10 }}>
          {t('Not the same person as: {names}', { names: keptApart.map((c) => c.display_name).join(', ') })}
        </div>
      ) : null}
      {act.shown}
    </Panel>
  );
}

/**
 * Records of one kind tied to nobody, those that name this customer first, each with a
 * button that ties it to them.
 */
function TieRecords<T extends { id: string; customer_id?: string | null }>({
  customer,
  entity,
  cmd,
  state,
  keep,
  named,
  newestFirst,
  title,
  empty,
  columns,
  onLinked,
}: {
  customer: CustomerRow;
  entity: 'booking' | 'conversation';
  cmd: string;
  state: CommandState<T[]>;
  keep: (row: T) => boolean;
  named: (row: T) => boolean;
  newestFirst: (a: T, b: T) => number;
  title: string;
  empty: string;
  columns: Column<T>[];
  onLinked: () => void;
}) {
  const act = useRun();
  const rows = (state.value ?? [])
    .filter((r) => !r.customer_id && keep(r))
    .sort((a, b) => Number(named(b)) - Number(named(a)) || newestFirst(a, b))
    .slice(0, 8);
  return (
    <TablePanel
      title={title}
      sub={t('Tie one to this customer when it was theirs.')}
      cmd={cmd}
      state={{ ...state, value: state.value === undefined ? undefined : rows }}
      empty={<Empty title={empty} />}
      rowKey={(r) => r.id}
      columns={[
        ...columns,
        {
          style: { textAlign: 'right' },
          cell: (r) => (
            <button
              className="btn small"
              data-act="link"
              data-entity={entity}
              disabled={act.busy}
              onClick={act.runThen('db_link_customer', { entity, id: r.id, customerId: customer.id }, () => {
                state.reload();
                onLinked();
              })}
            >
              <Link2 size={13} /> {t('Tie to {name}', { name: customer.display_name })}
            </button>
          ),
        },
      ]}
    >
      {act.shown}
    </TablePanel>
  );
}

/** Conversations as the core lists them, with the customer each is tied to. */
type Conversation = ConversationRow & { customer_id: string | null };

function LinkRecords({ customer, names, onLinked }: { customer: CustomerRow; names: string[]; onLinked: () => void }) {
  const bookings = useCommand<BookingRow[]>('db_list_bookings', { fromDate: '0000-01-01', toDate: '9999-12-31' });
  const conversations = useCommand<Conversation[]>('db_list_conversations');
  const own = new Set(names);
  const isOwn = (text: string | null) => own.has(canonicalAlias('name', text ?? ''));
  return (
    <div className="stack">
      <TieRecords
        customer={customer}
        entity="booking"
        cmd="db_list_bookings"
        state={bookings}
        keep={(b) => b.kind !== 'block'}
        named={(b) => isOwn(b.customer)}
        newestFirst={(a, b) => b.date.localeCompare(a.date)}
        title={t('Bookings tied to nobody')}
        empty={t('Every booking is tied to a customer.')}
        columns={[
          { cell: (b) => formatDate(dayFromIso(b.date).getTime()) },
          { num: true, cell: (b) => minutesLabel(b.start_min) },
          { cell: (b) => b.service },
          { cell: (b) => b.customer ?? '' },
        ]}
        onLinked={onLinked}
      />
      <TieRecords
        customer={customer}
        entity="conversation"
        cmd="db_list_conversations"
        state={conversations}
        keep={() => true}
        named={(c) => isOwn(c.contact_label)}
        newestFirst={(a, b) => b.last_msg_ms - a.last_msg_ms}
        title={t('Conversations tied to nobody')}
        empty={t('Every conversation is tied to a customer.')}
        columns={[
          { style: { fontWeight: 560 }, cell: (c) => c.contact_label },
          { className: 'faint', cell: (c) => c.source_label },
          { className: 'faint', num: true, cell: (c) => formatDate(c.last_msg_ms, { day: 'numeric', month: 'short' }) },
        ]}
        onLinked={onLinked}
      />
    </div>
  );
}

/** The name of the customer a merged one now points to. */
function MergedInto({ id }: { id: string }) {
  const c = useCommand<CustomerRow | null>('db_get_customer', { id });
  return <>{c.value?.display_name ?? '…'}</>;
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
                      ...(c.merged_into ? ([[t('Merged into'), <MergedInto id={c.merged_into} />]] as [string, ReactNode][]) : []),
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
            { title: (a) => aliasShown(a).stored, cell: (a) => aliasShown(a).text },
            { className: 'faint', cell: (a) => sourceLabel(a.source) },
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
      {customer.value && !customer.value.merged_into ? (
        <div className="grid cols-2" style={{ marginTop: 16, alignItems: 'start' }}>
          <SamePerson
            customer={customer.value}
            onMerged={() => {
              customer.reload();
              aliases.reload();
              bookings.reload();
            }}
          />
          <LinkRecords
            customer={customer.value}
            names={[canonicalAlias('name', customer.value.display_name), ...(aliases.value ?? []).filter((a) => a.kind === 'name').map((a) => a.value)]}
            onLinked={bookings.reload}
          />
        </div>
      ) : null}
    </div>
  );
}
