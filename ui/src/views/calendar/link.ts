// Which customer a booking is for: the operator types a name; the register
// answers who holds that name, a customer whose name is written the same way
// gets it as an alias, and a name nobody holds becomes a new customer.

import type { Invoke } from '../../bridge';
import { newId } from '../../ui/format';
import type { CustomerRow } from '../records/RecordsView';
import { canonicalAlias } from '../records/alias';

export async function customerForName(invoke: Invoke, name: string, source: string): Promise<CustomerRow | null> {
  const value = canonicalAlias('name', name);
  if (!value) return null;
  const held = await invoke<CustomerRow | null>('db_lookup_customer_by_alias', { kind: 'name', value });
  if (held) return held;
  const all = await invoke<CustomerRow[]>('db_list_customers');
  const same = all.filter((c) => !c.merged_into && canonicalAlias('name', c.display_name) === value);
  if (same.length === 1) {
    await invoke('db_add_customer_alias', { customerId: same[0].id, kind: 'name', value, raw: name.trim(), source });
    return same[0];
  }
  // Two customers written the same way: a new one would be a third, so tie it to neither.
  if (same.length > 1) return null;
  return invoke<CustomerRow>('db_upsert_customer', {
    id: newId('cu'),
    displayName: name.trim(),
    aliasKind: 'name',
    aliasValue: value,
    aliasRaw: name.trim(),
    source,
  });
}

/** Ties a booking to a customer, or unties it (null), when that changes anything. */
export async function linkBooking(invoke: Invoke, bookingId: string, current: string | null, customerId: string | null): Promise<void> {
  if (current === customerId) return;
  // The operator chose whose it is, also when it was someone else's.
  await invoke('db_link_customer', { entity: 'booking', id: bookingId, customerId, replace: true });
}
