import { useMemo, useState } from 'react';
import { ChevronLeft, ChevronRight, Megaphone, Plus, UserPlus, X } from 'lucide-react';
import { SESSION, takeHandOver } from '../../loops/storage';
import { formatDate, t } from '../../i18n';
import { CommandError, Panel, Pill, Segmented, Table, ViewHeader, type Column } from '../../ui/components';
import type { Invoke } from '../../bridge';
import { EditorActions, EditorPanel, Field, minutesFromTime, timeFromMinutes, useRun } from '../../ui/forms';
import { useCommand } from '../../ui/hooks';
import { canonicalAlias } from '../records/alias';
import { customerForName, linkBooking } from './link';
import type { CustomerRow } from '../records/RecordsView';
import { dayFromIso, isoDate, minutesLabel, newId, nextDay } from '../../ui/format';

export interface BookingRow {
  id: string;
  kind: string;
  customer: string | null;
  service: string;
  date: string;
  start_min: number;
  dur: number;
  source: string | null;
  note: string | null;
  status: string;
  conversation_id: string | null;
  created_ms: number;
  reminded: boolean;
  no_show: boolean;
  custom_notes: string | null;
  customer_id: string | null;
}

export interface ShiftRow {
  id: string;
  staff_id: string;
  date: string;
  start_min: number;
  dur: number;
  break_min: number;
  note: string | null;
  published_at: number | null;
  created_ms: number;
}

export interface StaffRow {
  id: string;
  display_name: string;
  standing_availability: string | null;
  weekly_hours_target: number | null;
  note: string | null;
  active_from: string | null;
  active_to: string | null;
  created_ms: number;
}

const STATUSES = ['pending', 'confirmed', 'declined'] as const;

function statusLabel(s: string): string {
  switch (s) {
    case 'pending':
      return t('Pending');
    case 'confirmed':
      return t('Confirmed');
    case 'declined':
      return t('Declined');
    default:
      return s;
  }
}

/** A customer's bookings as a table: day, start, service, status. */
export const BOOKING_COLUMNS: Column<BookingRow>[] = [
  { cell: (b) => formatDate(dayFromIso(b.date).getTime()) },
  { num: true, cell: (b) => minutesLabel(b.start_min) },
  { cell: (b) => b.service },
  { cell: (b) => <Pill>{statusLabel(b.status)}</Pill> },
];

/** Monday of the week that holds `d`. */
function weekStart(d: Date): Date {
  const m = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  m.setDate(m.getDate() - ((m.getDay() + 6) % 7));
  return m;
}

function CustomerBookings({ customerId, name, onEveryone }: { customerId: string; name: string; onEveryone: () => void }) {
  const list = useCommand<BookingRow[]>('db_list_bookings_by_customer', { customerId });
  return (
    <Panel
      title={t('Bookings of {name}', { name })}
      sub={t('The week below shows only their bookings.')}
      actions={
        <button className="btn small" data-act="everyone" onClick={onEveryone}>
          <X size={13} /> {t('Show everyone')}
        </button>
      }
      flush
    >
      {list.error !== null ? (
        <CommandError cmd="db_list_bookings_by_customer" error={list.error} onRetry={list.reload} />
      ) : (
        <Table rows={list.value ?? []} rowKey={(b) => b.id} columns={BOOKING_COLUMNS} />
      )}
    </Panel>
  );
}

function newBooking(date: string, customer: string | null): BookingRow {
  return {
    id: newId('bk'),
    kind: 'booking',
    customer,
    service: '',
    date,
    start_min: 600,
    dur: 60,
    source: 'manual',
    note: null,
    status: 'confirmed',
    conversation_id: null,
    created_ms: 0,
    reminded: false,
    no_show: false,
    custom_notes: null,
    customer_id: null,
  };
}

/**
 * The customer a saved booking belongs to: the customer it was made for while the name still
 * reads as theirs, the one it already has while the name is unchanged, else whoever the name
 * names (a new customer when nobody does); nobody for blocked time or a blank name.
 */
async function bookingCustomer(call: Invoke, row: BookingRow, before: BookingRow, madeFor: CustomerRow | null): Promise<string | null> {
  const name = row.kind === 'block' ? '' : (row.customer ?? '');
  if (!canonicalAlias('name', name)) return null;
  if (madeFor && canonicalAlias('name', madeFor.display_name) === canonicalAlias('name', name)) return madeFor.id;
  if (before.customer_id && canonicalAlias('name', before.customer ?? '') === canonicalAlias('name', name)) return before.customer_id;
  return (await customerForName(call, name, 'booking'))?.id ?? null;
}

function BookingEditor({ booking, isNew, madeFor, onDone }: { booking: BookingRow; isNew: boolean; madeFor: CustomerRow | null; onDone: () => void }) {
  const [kind, setKind] = useState(booking.kind === 'block' ? 'block' : 'booking');
  const [customer, setCustomer] = useState(booking.customer ?? '');
  const [service, setService] = useState(booking.service);
  const [date, setDate] = useState(booking.date);
  const [start, setStart] = useState(timeFromMinutes(booking.start_min));
  const [dur, setDur] = useState(String(booking.dur));
  const [status, setStatus] = useState(booking.status);
  const [note, setNote] = useState(booking.note ?? '');
  const [reminded, setReminded] = useState(booking.reminded);
  const [noShow, setNoShow] = useState(booking.no_show);
  const [ownNotes, setOwnNotes] = useState(booking.custom_notes ?? '');
  const [problem, setProblem] = useState<string | null>(null);
  const act = useRun();

  const save = async () => {
    const startMin = minutesFromTime(start);
    const length = Math.round(Number(dur));
    if (startMin === null || !/^\d{4}-\d{2}-\d{2}$/.test(date)) return setProblem(t('Give a day and a start time.'));
    if (!(length > 0)) return setProblem(t('The length must be more than 0 minutes.'));
    if (service.trim() === '') return setProblem(kind === 'block' ? t('Give the blocked time a label.') : t('Name the service.'));
    setProblem(null);
    const row: BookingRow = {
      ...booking,
      kind,
      customer: kind === 'block' ? null : customer.trim() || null,
      service: service.trim(),
      date,
      start_min: startMin,
      dur: length,
      status,
      note: note.trim() || null,
      created_ms: booking.created_ms > 0 ? booking.created_ms : Date.now(),
    };
    if (!(await act.run('db_save_booking', { booking: row })).ok) return;
    try {
      await linkBooking(act.call, row.id, isNew ? null : booking.customer_id, await bookingCustomer(act.call, row, booking, madeFor));
    } catch {
      return; // the refusal is shown in the editor; the booking itself is saved
    }
    const metaChanged = reminded !== booking.reminded || noShow !== booking.no_show || (ownNotes.trim() || null) !== booking.custom_notes;
    if (metaChanged || (isNew && (reminded || noShow || ownNotes.trim()))) {
      const meta = { id: row.id, reminded, noShow, customNotes: ownNotes.trim() || null };
      if (!(await act.run('db_update_booking_meta', meta)).ok) return;
    }
    onDone();
  };

  return (
    <EditorPanel title={isNew ? t('New booking') : t('Edit booking')} className="cols-3" onSubmit={save} error={act.shown}>
      <Field label={t('Kind')}>
        <Segmented
          value={kind}
          onChange={setKind}
          options={[
            { value: 'booking', label: t('Appointment') },
            { value: 'block', label: t('Blocked time') },
          ]}
        />
      </Field>
      <Field label={kind === 'block' ? t('Label') : t('Service')}>
        <input className="input" name="service" value={service} onChange={(e) => setService(e.target.value)} autoFocus />
      </Field>
      {kind === 'block' ? (
        <span />
      ) : (
        <Field label={t('Customer')}>
          <input className="input" name="customer" value={customer} onChange={(e) => setCustomer(e.target.value)} />
        </Field>
      )}
      <Field label={t('Day')}>
        <input className="input" name="date" type="date" value={date} onChange={(e) => setDate(e.target.value)} />
      </Field>
      <Field label={t('Starts')}>
        <input className="input" name="start" type="time" value={start} onChange={(e) => setStart(e.target.value)} />
      </Field>
      <Field label={t('Length (minutes)')}>
        <input className="input" name="dur" type="number" min={5} step={5} value={dur} onChange={(e) => setDur(e.target.value)} />
      </Field>
      {kind === 'block' ? null : (
        <Field label={t('Status')}>
          <select className="input select" value={status} onChange={(e) => setStatus(e.target.value)}>
            {STATUSES.map((st) => (
              <option key={st} value={st}>
                {statusLabel(st)}
              </option>
            ))}
          </select>
        </Field>
      )}
      <Field label={t('Note')} wide={kind === 'block'}>
        <input className="input" value={note} onChange={(e) => setNote(e.target.value)} />
      </Field>
      {kind === 'block' ? null : (
        <Field label={t('Your own notes')}>
          <input className="input" value={ownNotes} onChange={(e) => setOwnNotes(e.target.value)} />
        </Field>
      )}
      {kind === 'block' ? null : (
        <div className="ed-actions" style={{ paddingTop: 0 }}>
          <label className="ed-check">
            <input type="checkbox" checked={reminded} onChange={(e) => setReminded(e.target.checked)} /> {t('Reminded')}
          </label>
          <label className="ed-check">
            <input type="checkbox" checked={noShow} onChange={(e) => setNoShow(e.target.checked)} /> {t('Did not come')}
          </label>
        </div>
      )}
      <EditorActions busy={act.busy} onCancel={onDone} problem={problem} />
    </EditorPanel>
  );
}

function newShift(date: string, staffId: string): ShiftRow {
  return { id: newId('sh'), staff_id: staffId, date, start_min: 540, dur: 480, break_min: 30, note: null, published_at: null, created_ms: 0 };
}

/** Whether a person is on the roster on a day: no start or started, no end or not ended yet. */
export function onRosterOn(p: StaffRow, day: string): boolean {
  return (!p.active_from || p.active_from <= day) && (!p.active_to || day <= p.active_to);
}

function ShiftEditor({
  shift,
  isNew,
  staff,
  others,
  onDone,
  onStaffAdded,
}: {
  shift: ShiftRow;
  isNew: boolean;
  staff: StaffRow[];
  /** The shifts on screen, to say so before the core refuses a second one for a person and day. */
  others: ShiftRow[];
  onDone: () => void;
  onStaffAdded: () => void;
}) {
  const [staffId, setStaffId] = useState(shift.staff_id || staff[0]?.id || '');
  const [date, setDate] = useState(shift.date);
  const [start, setStart] = useState(timeFromMinutes(shift.start_min));
  const [end, setEnd] = useState(timeFromMinutes(shift.start_min + shift.dur));
  const [brk, setBrk] = useState(String(shift.break_min));
  const [note, setNote] = useState(shift.note ?? '');
  const [newPerson, setNewPerson] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const act = useRun();

  const addPerson = async () => {
    const name = newPerson.trim();
    if (!name) return;
    const row: StaffRow = { id: newId('st'), display_name: name, standing_availability: null, weekly_hours_target: null, note: null, active_from: null, active_to: null, created_ms: Date.now() };
    if ((await act.run('db_save_staff', { staff: row })).ok) {
      setNewPerson('');
      setStaffId(row.id);
      onStaffAdded();
    }
  };

  const save = async () => {
    const s = minutesFromTime(start);
    let e = minutesFromTime(end);
    if (!staffId) return setProblem(t('Choose who works this shift.'));
    if (s === null || e === null || !/^\d{4}-\d{2}-\d{2}$/.test(date)) return setProblem(t('Give a day, a start and an end.'));
    if (e <= s) e += 24 * 60; // ends after midnight
    if (others.some((o) => o.id !== shift.id && o.staff_id === staffId && o.date === date))
      return setProblem(t('This person already has a shift on that day. Open that shift to change it.'));
    const b = Math.max(0, Math.round(Number(brk) || 0));
    setProblem(null);
    const row: ShiftRow = { ...shift, staff_id: staffId, date, start_min: s, dur: e - s, break_min: b, note: note.trim() || null, created_ms: shift.created_ms > 0 ? shift.created_ms : Date.now() };
    if ((await act.run('db_save_shift', { shift: row })).ok) onDone();
  };

  return (
    <EditorPanel
      title={isNew ? t('New shift') : t('Edit shift')}
      sub={shift.published_at ? t('Published') : undefined}
      className="cols-3"
      onSubmit={save}
      error={act.shown}
    >
      <Field label={t('Who')}>
        <select className="input select" value={staffId} onChange={(e) => setStaffId(e.target.value)}>
          {staff.length === 0 ? <option value="">{t('Add a person first')}</option> : null}
          {staff.filter((p) => p.id === staffId || onRosterOn(p, date)).map((p) => (
            <option key={p.id} value={p.id}>
              {p.display_name}
            </option>
          ))}
        </select>
      </Field>
      <Field label={t('Add a person to the roster')}>
        <div className="row">
          <input className="input" style={{ flex: 1 }} value={newPerson} onChange={(e) => setNewPerson(e.target.value)} placeholder={t('Name')} />
          <button className="btn small" type="button" disabled={!newPerson.trim() || act.busy} onClick={() => void addPerson()}>
            <UserPlus size={13} /> {t('Add')}
          </button>
        </div>
      </Field>
      <Field label={t('Day')}>
        <input className="input" type="date" value={date} onChange={(e) => setDate(e.target.value)} />
      </Field>
      <Field label={t('Starts')}>
        <input className="input" type="time" value={start} onChange={(e) => setStart(e.target.value)} />
      </Field>
      <Field label={t('Ends')}>
        <input className="input" type="time" value={end} onChange={(e) => setEnd(e.target.value)} />
      </Field>
      <Field label={t('Break (minutes)')}>
        <input className="input" type="number" min={0} step={5} value={brk} onChange={(e) => setBrk(e.target.value)} />
      </Field>
      <Field label={t('Note')} wide>
        <input className="input" value={note} onChange={(e) => setNote(e.target.value)} />
      </Field>
      <EditorActions
        busy={act.busy}
        onCancel={onDone}
        problem={problem}
        onDelete={isNew ? undefined : act.runThen('db_delete_shift', { id: shift.id }, onDone)}
      />
    </EditorPanel>
  );
}

function newStaff(): StaffRow {
  return { id: newId('st'), display_name: '', standing_availability: null, weekly_hours_target: null, note: null, active_from: null, active_to: null, created_ms: 0 };
}

/** One person on the roster: name, hours aimed for, and the days they are on it. */
function StaffEditor({ person, isNew, onDone }: { person: StaffRow; isNew: boolean; onDone: () => void }) {
  const [name, setName] = useState(person.display_name);
  const [hours, setHours] = useState(person.weekly_hours_target === null ? '' : String(person.weekly_hours_target));
  const [from, setFrom] = useState(person.active_from ?? '');
  const [to, setTo] = useState(person.active_to ?? '');
  const [note, setNote] = useState(person.note ?? '');
  const [problem, setProblem] = useState<string | null>(null);
  const act = useRun();
  const save = async () => {
    if (!name.trim()) return setProblem(t('Give the person a name.'));
    const target = hours.trim() === '' ? null : Number(hours);
    if (target !== null && !(Number.isInteger(target) && target >= 0)) return setProblem(t('Weekly hours are a whole number.'));
    if (from && to && to < from) return setProblem(t('The last day comes before the first day.'));
    setProblem(null);
    const row: StaffRow = {
      ...person,
      display_name: name.trim(),
      weekly_hours_target: target,
      active_from: from || null,
      active_to: to || null,
      note: note.trim() || null,
      created_ms: person.created_ms > 0 ? person.created_ms : Date.now(),
    };
    if ((await act.run('db_save_staff', { staff: row })).ok) onDone();
  };
  return (
    <EditorPanel title={isNew ? t('New person on the roster') : t('Edit {name}', { name: person.display_name })} className="cols-3" onSubmit={save} error={act.shown}>
      <Field label={t('Name')}>
        <input className="input" name="staffName" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      </Field>
      <Field label={t('Weekly hours aimed for')}>
        <input className="input" name="staffHours" type="number" min={0} step={1} value={hours} onChange={(e) => setHours(e.target.value)} />
      </Field>
      <Field label={t('Note')}>
        <input className="input" value={note} onChange={(e) => setNote(e.target.value)} />
      </Field>
      <Field label={t('First day')}>
        <input className="input" name="staffFrom" type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
      </Field>
      <Field label={t('Last day')} hint={t('Leave empty while they still work here.')}>
        <input className="input" name="staffTo" type="date" value={to} onChange={(e) => setTo(e.target.value)} />
      </Field>
      <span />
      <EditorActions busy={act.busy} onCancel={onDone} problem={problem} />
    </EditorPanel>
  );
}

function Roster({ staff, onEdit }: { staff: StaffRow[]; onEdit: (p: StaffRow, isNew: boolean) => void }) {
  const today = isoDate(Date.now());
  return (
    <Panel
      title={t('Roster')}
      sub={t('Who works shifts. Give a last day when someone leaves; their shifts stay.')}
      actions={
        <button className="btn small" data-new="staff" onClick={() => onEdit(newStaff(), true)}>
          <UserPlus size={13} /> {t('Person')}
        </button>
      }
      flush
    >
      {staff.length === 0 ? (
        <div className="faint" style={{ padding: 'var(--sp-3) var(--sp-4)' }}>{t('Nobody on the roster yet.')}</div>
      ) : (
        <Table
          rows={staff}
          rowKey={(p) => p.id}
          rowProps={(p) => ({ className: 'clickable', onClick: () => onEdit(p, false), 'data-staff': p.id })}
          columns={[
            { style: { fontWeight: 560 }, cell: (p) => p.display_name },
            { cell: (p) => (p.weekly_hours_target !== null ? t('{n} h a week', { n: p.weekly_hours_target }) : '') },
            {
              cell: (p) =>
                p.active_to && p.active_to < today ? (
                  <Pill>{t('Left on {date}', { date: formatDate(dayFromIso(p.active_to).getTime()) })}</Pill>
                ) : p.active_to ? (
                  <Pill tone="warn">{t('Last day {date}', { date: formatDate(dayFromIso(p.active_to).getTime()) })}</Pill>
                ) : (
                  <Pill tone="ok">{t('Current')}</Pill>
                ),
            },
          ]}
        />
      )}
    </Panel>
  );
}

type Editing =
  | { what: 'booking'; row: BookingRow; isNew: boolean }
  | { what: 'shift'; row: ShiftRow; isNew: boolean }
  | { what: 'staff'; row: StaffRow; isNew: boolean }
  | null;

export function CalendarView() {
  const [anchor, setAnchor] = useState(() => {
    const jump = takeHandOver(SESSION.calJump);
    return jump && /^\d{4}-\d{2}-\d{2}$/.test(jump) ? dayFromIso(jump) : new Date();
  });
  // Opened from a customer's page: the week shows that customer's bookings, and a new booking is theirs.
  const [bookFor, setBookFor] = useState(() => takeHandOver(SESSION.calBookCustomer));
  const madeFor = useCommand<CustomerRow | null>(bookFor ? 'db_get_customer' : null, { id: bookFor });
  const forCustomer = bookFor ? (madeFor.value ?? null) : null;
  const [editing, setEditing] = useState<Editing>(null);
  const start = weekStart(anchor);
  const days = useMemo(
    () => Array.from({ length: 7 }, (_, i) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + i)),
    [start.getTime()], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const fromDate = isoDate(days[0].getTime());
  // The lists leave out the day they are given as the end, so ask up to the day after Sunday.
  const toDate = nextDay(isoDate(days[6].getTime()));
  const bookings = useCommand<BookingRow[]>('db_list_bookings', { fromDate, toDate });
  const shifts = useCommand<ShiftRow[]>('db_list_shifts', { fromDate, toDate });
  const staff = useCommand<StaffRow[]>('db_list_staff');
  const publish = useRun();
  const staffName = (id: string) => staff.value?.find((p) => p.id === id)?.display_name ?? id;
  const todayIso = isoDate(Date.now());
  const move = (n: number) => setAnchor(new Date(start.getFullYear(), start.getMonth(), start.getDate() + n));
  const defaultDay = fromDate <= todayIso && todayIso < toDate ? todayIso : fromDate;
  const unpublished = (shifts.value ?? []).filter((x) => x.published_at === null).length;
  const done = () => {
    setEditing(null);
    bookings.reload();
    shifts.reload();
    staff.reload();
  };
  const shownBookings = (bookings.value ?? []).filter((b) => !bookFor || b.customer_id === forCustomer?.id);
  const shownShifts = bookFor ? [] : (shifts.value ?? []);

  return (
    <div className="view wide">
      <ViewHeader
        title={t('Calendar')}
        sub={`${formatDate(days[0].getTime(), { day: 'numeric', month: 'long' })} – ${formatDate(days[6].getTime(), { day: 'numeric', month: 'long', year: 'numeric' })}`}
        actions={
          <>
            <button className="btn small icon-btn" onClick={() => move(-7)} aria-label={t('Previous week')}>
              <ChevronLeft size={15} />
            </button>
            <button className="btn small" onClick={() => setAnchor(new Date())}>
              {t('This week')}
            </button>
            <button className="btn small icon-btn" onClick={() => move(7)} aria-label={t('Next week')}>
              <ChevronRight size={15} />
            </button>
            <button className="btn small" disabled={publish.busy || unpublished === 0} onClick={async () => {
              if ((await publish.run('db_mark_shifts_published', { fromDate, toDate, atMs: Date.now() })).ok) shifts.reload();
            }}>
              <Megaphone size={13} /> {t('Publish the rota')}
            </button>
            <button className="btn small" data-new="shift" onClick={() => setEditing({ what: 'shift', row: newShift(defaultDay, ''), isNew: true })}>
              <Plus size={13} /> {t('Shift')}
            </button>
            <button className="btn small primary" data-new="booking" onClick={() => setEditing({ what: 'booking', row: newBooking(defaultDay, forCustomer?.display_name ?? null), isNew: true })}>
              <Plus size={13} /> {t('Booking')}
            </button>
          </>
        }
      />
      <div className="stack">
        {bookFor && forCustomer ? (
          <CustomerBookings key={`${forCustomer.id}:${bookings.value?.length}`} customerId={forCustomer.id} name={forCustomer.display_name} onEveryone={() => setBookFor(null)} />
        ) : null}
        {publish.shown}
        {editing?.what === 'booking' ? <BookingEditor key={editing.row.id} booking={editing.row} isNew={editing.isNew} madeFor={forCustomer} onDone={done} /> : null}
        {editing?.what === 'shift' ? (
          <ShiftEditor key={editing.row.id} shift={editing.row} isNew={editing.isNew} staff={staff.value ?? []} others={shifts.value ?? []} onDone={done} onStaffAdded={staff.reload} />
        ) : null}
        {editing?.what === 'staff' ? <StaffEditor key={editing.row.id} person={editing.row} isNew={editing.isNew} onDone={done} /> : null}
        {bookings.error !== null ? <CommandError cmd="db_list_bookings" error={bookings.error} onRetry={bookings.reload} /> : null}
        {shifts.error !== null ? <CommandError cmd="db_list_shifts" error={shifts.error} onRetry={shifts.reload} /> : null}
        <div className="panel">
          <div className="week">
            {days.map((d) => {
              const iso = isoDate(d.getTime());
              const dayBookings = shownBookings.filter((b) => b.date === iso).sort((a, b) => a.start_min - b.start_min);
              const dayShifts = shownShifts.filter((x) => x.date === iso).sort((a, b) => a.start_min - b.start_min);
              return (
                <div key={iso} className={`day ${iso === todayIso ? 'today' : ''}`} data-day={iso}>
                  <div className="day-head">
                    <b>{d.getDate()}</b> {formatDate(d.getTime(), { weekday: 'short' })}
                  </div>
                  {dayBookings.map((b) => (
                    <div
                      key={b.id}
                      className={`event clickable ${b.kind === 'block' ? 'block' : ''} ${b.status === 'declined' ? 'declined' : b.status === 'pending' ? 'pending' : ''}`}
                      data-booking={b.id}
                      title={b.status !== 'confirmed' && b.kind !== 'block' ? statusLabel(b.status) : undefined}
                      onClick={() => setEditing({ what: 'booking', row: b, isNew: false })}
                    >
                      <div className="event-time">
                        {minutesLabel(b.start_min)} · {t('{n} min', { n: b.dur })}
                      </div>
                      <div style={{ fontWeight: 560 }}>{b.service}</div>
                      {b.customer ? <div className="muted">{b.customer}</div> : null}
                    </div>
                  ))}
                  {dayShifts.map((x) => (
                    <div key={x.id} className="event shift clickable" data-shift={x.id} onClick={() => setEditing({ what: 'shift', row: x, isNew: false })}>
                      <div className="event-time">
                        {minutesLabel(x.start_min)} – {minutesLabel(x.start_min + x.dur)}
                      </div>
                      <div>{staffName(x.staff_id)}</div>
                      {x.published_at === null ? <div className="faint">{t('Not published')}</div> : null}
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
        </div>
        {bookFor ? null : <Roster staff={staff.value ?? []} onEdit={(row, isNew) => setEditing({ what: 'staff', row, isNew })} />}
      </div>
    </div>
  );
}
