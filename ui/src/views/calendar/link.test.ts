import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../bridge';
import type { CustomerRow } from '../records/RecordsView';
import { customerForName, linkBooking } from './link';

const row = (id: string, display_name: string, merged_into: string | null = null): CustomerRow => ({ id, display_name, created_ms: 1, merged_into });

/** A register that answers like the core's commands, and the calls it saw. */
function register(holders: Record<string, CustomerRow>, customers: CustomerRow[]) {
  const calls: [string, Record<string, unknown>][] = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    switch (cmd) {
      case 'db_lookup_customer_by_alias':
        return holders[String(args.value)] ?? null;
      case 'db_list_customers':
        return customers;
      case 'db_add_customer_alias':
      case 'db_link_customer':
        return null;
      case 'db_upsert_customer':
        return row(String(args.id), String(args.displayName));
    }
    throw new Error(`unexpected ${cmd}`);
  }) as Invoke;
  return { invoke, calls, names: () => calls.map((c) => c[0]) };
}

describe('the customer a booking names', () => {
  it('is whoever holds the name', async () => {
    const r = register({ 'mei ling': row('cu-1', 'Mei Ling') }, []);
    expect((await customerForName(r.invoke, '  MEI  ling ', 'booking'))?.id).toBe('cu-1');
    expect(r.names()).toEqual(['db_lookup_customer_by_alias']);
  });

  it('is the one customer written the same way, who then holds the name', async () => {
    const r = register({}, [row('cu-2', 'Mei Ling'), row('cu-3', 'Mei', null), row('cu-4', 'mei ling', 'cu-2')]);
    expect((await customerForName(r.invoke, 'mei ling', 'booking'))?.id).toBe('cu-2');
    expect(r.calls[2]).toEqual(['db_add_customer_alias', { customerId: 'cu-2', kind: 'name', value: 'mei ling', raw: 'mei ling', source: 'booking' }]);
  });

  it('is nobody when two customers are written the same way', async () => {
    const r = register({}, [row('cu-2', 'Mei Ling'), row('cu-5', 'MEI LING')]);
    expect(await customerForName(r.invoke, 'Mei Ling', 'booking')).toBeNull();
    expect(r.names()).not.toContain('db_upsert_customer');
  });

  it('is a new customer under that name when nobody has it', async () => {
    const r = register({}, [row('cu-2', 'Anna')]);
    const got = await customerForName(r.invoke, 'Mei Ling ', 'booking');
    expect(got?.display_name).toBe('Mei Ling');
    const upsert = r.calls.find((c) => c[0] === 'db_upsert_customer')![1];
    expect(upsert).toMatchObject({ displayName: 'Mei Ling', aliasKind: 'name', aliasValue: 'mei ling', source: 'booking' });
  });

  it('is nobody for a blank name, and the register is not asked', async () => {
    const r = register({}, []);
    expect(await customerForName(r.invoke, ' \u3000 ', 'booking')).toBeNull();
    expect(r.calls).toEqual([]);
  });
});

describe('tying a booking', () => {
  it.each([
    // The operator's choice in the calendar moves a booking filed under someone else.
    ['to a customer', null, 'cu-1', [{ entity: 'booking', id: 'bk-1', customerId: 'cu-1', replace: true }]],
    ['to another customer', 'cu-1', 'cu-2', [{ entity: 'booking', id: 'bk-1', customerId: 'cu-2', replace: true }]],
    ['to nobody any more', 'cu-1', null, [{ entity: 'booking', id: 'bk-1', customerId: null, replace: true }]],
    ['to the customer it has', 'cu-1', 'cu-1', []],
  ] as const)('%s', async (_, current, next, want) => {
    const r = register({}, []);
    await linkBooking(r.invoke, 'bk-1', current, next);
    expect(r.calls.map((c) => c[1])).toEqual(want);
  });
});
