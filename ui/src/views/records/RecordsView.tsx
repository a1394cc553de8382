import { useEffect, useState } from 'react';
import { BookUser, UserPlus } from 'lucide-react';
import { useServices } from '../../ui/context';
import { handOver, SESSION } from '../../loops/storage';
import { formatDate, formatNumber, t } from '../../i18n';
import { Empty, initials, Panel, Pill, RefreshButton, Result, Table, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { customerMatches, type KnownAs } from './alias';

export interface CustomerRow {
  id: string;
  display_name: string;
  created_ms: number;
  merged_into: string | null;
}

/** Every listed customer's aliases, read once the operator starts searching. */
function useAliases(rows: CustomerRow[] | undefined): Map<string, KnownAs[]> {
  const s = useServices();
  const [found, setFound] = useState<{ rows: CustomerRow[]; map: Map<string, KnownAs[]> } | null>(null);
  useEffect(() => {
    if (!rows || found?.rows === rows) return;
    let alive = true;
    void Promise.all(
      rows.map((c) =>
        s.invoke<KnownAs[]>('db_list_customer_aliases', { customerId: c.id }).then(
          (list): [string, KnownAs[]] => [c.id, list],
          (): [string, KnownAs[]] => [c.id, []], // a customer whose aliases cannot be read is still found by name
        ),
      ),
    ).then((pairs) => alive && setFound({ rows, map: new Map(pairs) }));
    return () => {
      alive = false;
    };
  }, [rows, found, s]);
  return found?.map ?? new Map();
}

export function RecordsView() {
  const s = useServices();
  const customers = useCommand<CustomerRow[]>('db_list_customers');
  const [filter, setFilter] = useState('');
  const aliases = useAliases(filter.trim() !== '' ? customers.value : undefined);
  const open = (id: string) => {
    handOver(SESSION.customerJump, id);
    s.nav.go('customer');
  };
  return (
    <div className="view">
      <ViewHeader
        title={t('Records')}
        sub={t('Your customers, as Korvane has come to know them from chats, mail and bookings.')}
        actions={
          <>
            <input className="input" placeholder={t('Search customers')} value={filter} onChange={(e) => setFilter(e.target.value)} />
            <RefreshButton onClick={customers.reload} />
            <button className="btn small primary" data-new="customer" onClick={() => open('')}>
              <UserPlus size={13} /> {t('New customer')}
            </button>
          </>
        }
      />
      <Panel
        title={t('Customers')}
        sub={customers.value ? formatNumber(customers.value.filter((c) => !c.merged_into).length) : undefined}
        flush
      >
        <Result cmd="db_list_customers" state={customers} empty={<Empty title={t('No customers yet')} icon={<BookUser size={28} />} />}>
          {(rows) => {
            const shown = rows.filter((c) => customerMatches(c.display_name, aliases.get(c.id) ?? [], filter)).sort((a, b) => a.display_name.localeCompare(b.display_name));
            return shown.length === 0 ? (
              <Empty title={t('No match')} />
            ) : (
              <Table
                rows={shown}
                rowKey={(c) => c.id}
                rowProps={(c) => ({ className: 'clickable', onClick: () => open(c.id) })}
                columns={[
                  { style: { width: 44 }, cell: (c) => <div className="avatar">{initials(c.display_name)}</div> },
                  {
                    style: { fontWeight: 560, verticalAlign: 'middle' },
                    cell: (c) => (
                      <>
                        {c.display_name} {c.merged_into ? <Pill>{t('Merged')}</Pill> : null}
                      </>
                    ),
                  },
                  {
                    className: 'faint',
                    style: { verticalAlign: 'middle', textAlign: 'right' },
                    cell: (c) => t('Known since {date}', { date: formatDate(c.created_ms) }),
                  },
                ]}
              />
            );
          }}
        </Result>
      </Panel>
    </div>
  );
}
