import { useState } from 'react';
import { CalendarDays } from 'lucide-react';
import { useServices } from '../../app/context';
import { handOver, SESSION, takeHandOver } from '../../app/storage';
import { formatDate, t } from '../../i18n';
import { Empty, KeyValues, Panel, Pill, Result, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { dayFromIso, minutesLabel } from '../format';
import type { CustomerRow } from '../records/RecordsView';

interface AliasRow {
  id: string;
  kind: string;
  value: string;
  source: string;
  created_ms: number;
}

interface BookingRow {
  id: string;
  service: string;
  date: string;
  start_min: number;
  status: string;
}

// The customer shown last in this run, so that returning to the view keeps it.
let lastCustomer: string | null = null;

export function CustomerView() {
  const s = useServices();
  const [id] = useState(() => {
    lastCustomer = takeHandOver(SESSION.customerJump) ?? lastCustomer;
    return lastCustomer;
  });
  const customer = useCommand<CustomerRow | null>(id ? 'db_get_customer' : null, { id });
  const aliases = useCommand<AliasRow[]>(id ? 'db_list_customer_aliases' : null, { customerId: id });
  const bookings = useCommand<BookingRow[]>(id ? 'db_list_bookings_by_customer' : null, { customerId: id });

  if (!id)
    return (
      <div className="view">
        <Empty title={t('No customer chosen')}>
          <button className="btn small" onClick={() => s.nav.go('records')}>
            {t('Open Records')}
          </button>
        </Empty>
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
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <Panel title={t('Details')}>
          <Result cmd="db_get_customer" state={customer}>
            {(c) =>
              c ? (
                <KeyValues
                  items={[
                    [t('Name'), c.display_name],
                    [t('Known since'), formatDate(c.created_ms)],
                    [t('Merged into'), c.merged_into ? <span className="mono">{c.merged_into}</span> : null],
                  ]}
                />
              ) : (
                <Empty title={t('This customer is no longer on record')} />
              )
            }
          </Result>
        </Panel>
        <Panel title={t('Known as')} flush>
          <Result cmd="db_list_customer_aliases" state={aliases} empty={<Empty title={t('No phone numbers, handles or names yet')} />}>
            {(rows) => (
              <table className="table">
                <tbody>
                  {rows.map((a) => (
                    <tr key={a.id}>
                      <td>
                        <Pill>{a.kind}</Pill>
                      </td>
                      <td className="mono">{a.value}</td>
                      <td className="faint">{a.source}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
      </div>
      <div style={{ marginTop: 16 }}>
        <Panel title={t('Bookings')} flush>
          <Result cmd="db_list_bookings_by_customer" state={bookings} empty={<Empty title={t('No bookings yet')} />}>
            {(rows) => (
              <table className="table">
                <tbody>
                  {rows.map((b) => (
                    <tr key={b.id}>
                      <td>{formatDate(dayFromIso(b.date).getTime())}</td>
                      <td className="num">{minutesLabel(b.start_min)}</td>
                      <td>{b.service}</td>
                      <td>
                        <Pill>{b.status}</Pill>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </Result>
        </Panel>
      </div>
    </div>
  );
}
