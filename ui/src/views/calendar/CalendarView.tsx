import { useMemo, useState } from 'react';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { SESSION, takeHandOver } from '../../app/storage';
import { formatDate, t } from '../../i18n';
import { CommandError, Panel, Pill, ViewHeader } from '../../ui/components';
import { useCommand } from '../../ui/hooks';
import { dayFromIso, isoDate, minutesLabel } from '../format';

interface BookingRow {
  id: string;
  customer: string | null;
  service: string;
  date: string;
  start_min: number;
  dur: number;
  status: string;
  no_show: boolean;
}

interface ShiftRow {
  id: string;
  staff_id: string;
  date: string;
  start_min: number;
  dur: number;
  published_at: number | null;
}

/** Monday of the week that holds `d`. */
function weekStart(d: Date): Date {
  const m = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  m.setDate(m.getDate() - ((m.getDay() + 6) % 7));
  return m;
}

function CustomerBookings({ customerId }: { customerId: string }) {
  const list = useCommand<BookingRow[]>('db_list_bookings_by_customer', { customerId });
  return (
    <Panel title={t('Bookings of this customer')} sub={<span className="mono">{customerId}</span>} flush>
      {list.error !== null ? (
        <CommandError cmd="db_list_bookings_by_customer" error={list.error} onRetry={list.reload} />
      ) : (
        <table className="table">
          <tbody>
            {(list.value ?? []).map((b) => (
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
    </Panel>
  );
}

export function CalendarView() {
  const [anchor, setAnchor] = useState(() => {
    const jump = takeHandOver(SESSION.calJump);
    return jump && /^\d{4}-\d{2}-\d{2}$/.test(jump) ? dayFromIso(jump) : new Date();
  });
  const [bookFor] = useState(() => takeHandOver(SESSION.calBookCustomer));
  const start = weekStart(anchor);
  const days = useMemo(
    () => Array.from({ length: 7 }, (_, i) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + i)),
    [start.getTime()], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const fromDate = isoDate(days[0].getTime());
  const toDate = isoDate(days[6].getTime());
  const bookings = useCommand<BookingRow[]>('db_list_bookings', { fromDate, toDate });
  const shifts = useCommand<ShiftRow[]>('db_list_shifts', { fromDate, toDate });
  const todayIso = isoDate(Date.now());
  const move = (n: number) => setAnchor(new Date(start.getFullYear(), start.getMonth(), start.getDate() + n));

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
          </>
        }
      />
      <div className="stack">
        {bookFor ? <CustomerBookings customerId={bookFor} /> : null}
        {bookings.error !== null ? <CommandError cmd="db_list_bookings" error={bookings.error} onRetry={bookings.reload} /> : null}
        {shifts.error !== null ? <CommandError cmd="db_list_shifts" error={shifts.error} onRetry={shifts.reload} /> : null}
        <div className="panel">
          <div className="week">
            {days.map((d) => {
              const iso = isoDate(d.getTime());
              const dayBookings = (bookings.value ?? []).filter((b) => b.date === iso).sort((a, b) => a.start_min - b.start_min);
              const dayShifts = (shifts.value ?? []).filter((x) => x.date === iso).sort((a, b) => a.start_min - b.start_min);
              return (
                <div key={iso} className={`day ${iso === todayIso ? 'today' : ''}`}>
                  <div className="day-head">
                    <b>{d.getDate()}</b> {formatDate(d.getTime(), { weekday: 'short' })}
                  </div>
                  {dayBookings.map((b) => (
                    <div key={b.id} className="event">
                      <div className="event-time">
                        {minutesLabel(b.start_min)} · {t('{n} min', { n: b.dur })}
                      </div>
                      <div style={{ fontWeight: 560 }}>{b.service}</div>
                      {b.customer ? <div className="muted">{b.customer}</div> : null}
                    </div>
                  ))}
                  {dayShifts.map((x) => (
                    <div key={x.id} className="event shift">
                      <div className="event-time">
                        {minutesLabel(x.start_min)} – {minutesLabel(x.start_min + x.dur)}
                      </div>
                      <div>{x.staff_id}</div>
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    </div>
  );
}
