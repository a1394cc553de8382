import { useEffect, useMemo, useState } from 'react';
import { ArrowRight, CalendarDays, ListChecks, MessagesSquare, Plus, Trash2, Activity } from 'lucide-react';
import { useServices } from '../../ui/context';
import { local, LOCAL, readJson } from '../../loops/storage';
import { formatDate, t } from '../../i18n';
import type { FeedState } from '../../loops/feed';
import { waitingCount } from '../../queue/waiting';
import { CommandError, Empty, Loading, Panel, Stat, ViewHeader } from '../../ui/components';
import { useCommand, useQuietText, useStore } from '../../ui/hooks';
import type { BookingRow, ShiftRow, StaffRow } from '../calendar/CalendarView';
import { isoDate, minutesLabel, newId, nextDay } from '../../ui/format';
import { ActivityList } from '../history/ActivityList';

interface Task {
  id: string;
  text: string;
  done: boolean;
  created_ms: number;
}

function greeting(now: Date): string {
  const h = now.getHours();
  if (h < 12) return t('Good morning');
  if (h < 18) return t('Good afternoon');
  return t('Good evening');
}

function useFeed(): FeedState {
  const s = useServices();
  const [state, setState] = useState<FeedState>(s.feed.state());
  useEffect(() => s.feed.watch(setState), [s]);
  return state;
}

function Tasks() {
  const [tasks, setTasks] = useState<Task[]>(() => {
    const v = readJson<unknown>(local, LOCAL.todayTasks, []);
    return Array.isArray(v) ? (v as Task[]) : [];
  });
  const entry = useQuietText('', (v) => v.trim() !== '');
  const save = (next: Task[]) => {
    setTasks(next);
    try {
      local.setItem(LOCAL.todayTasks, JSON.stringify(next));
    } catch {
      /* storage refused */
    }
  };
  const add = () => {
    const v = entry.value().trim();
    if (!v) return;
    save([...tasks, { id: newId('task'), text: v, done: false, created_ms: Date.now() }]);
    entry.set('');
  };
  const open = tasks.filter((x) => !x.done).length;
  return (
    <Panel title={t('Tasks')} sub={open ? t('{n} open', { n: open }) : undefined} flush>
      <form
        className="row"
        style={{ padding: '10px 16px', borderBottom: '1px solid var(--border)' }}
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <input className="input" style={{ flex: 1 }} placeholder={t('Add a task for today')} {...entry.props} />
        <button className="btn small" type="submit" disabled={!entry.mark}>
          <Plus size={13} /> {t('Add')}
        </button>
      </form>
      {tasks.length === 0 ? (
        <Empty title={t('Nothing on your list')}>{t('Tasks stay on this computer.')}</Empty>
      ) : (
        tasks.map((task) => (
          <div key={task.id} className={`task ${task.done ? 'done' : ''}`}>
            <input
              type="checkbox"
              checked={task.done}
              aria-label={task.text}
              onChange={() => save(tasks.map((x) => (x.id === task.id ? { ...x, done: !x.done } : x)))}
            />
            <span className="task-text">{task.text}</span>
            <button className="btn small ghost icon-btn" aria-label={t('Remove')} onClick={() => save(tasks.filter((x) => x.id !== task.id))}>
              <Trash2 size={13} />
            </button>
          </div>
        ))
      )}
    </Panel>
  );
}

export function TodayView() {
  const s = useServices();
  const now = new Date();
  const today = isoDate(now.getTime());
  const cards = useStore(s.cards.subscribe, s.cards.state);
  const unread = useStore(s.unreadChats.subscribe, s.unreadChats.get);
  // The lists leave out the day given as their end: today runs up to tomorrow.
  const bookings = useCommand<BookingRow[]>('db_list_bookings', { fromDate: today, toDate: nextDay(today) });
  const shifts = useCommand<ShiftRow[]>('db_list_shifts', { fromDate: today, toDate: nextDay(today) });
  const staff = useCommand<StaffRow[]>('db_list_staff');
  const feed = useFeed();

  const schedule = useMemo(() => {
    const items: { key: string; start: number; title: string; sub: string }[] = [];
    for (const b of bookings.value ?? [])
      items.push({ key: `b${b.id}`, start: b.start_min, title: b.service, sub: [b.customer, t('{n} min', { n: b.dur })].filter(Boolean).join(' · ') });
    for (const sh of shifts.value ?? [])
      items.push({ key: `s${sh.id}`, start: sh.start_min, title: `${t('Shift')} · ${staff.value?.find((p) => p.id === sh.staff_id)?.display_name ?? ''}`, sub: `${minutesLabel(sh.start_min)} – ${minutesLabel(sh.start_min + sh.dur)}` });
    return items.sort((a, b) => a.start - b.start);
  }, [bookings.value, shifts.value, staff.value]);

  const pending = waitingCount(cards);

  return (
    <div className="view">
      <ViewHeader
        title={greeting(now)}
        sub={formatDate(now.getTime(), { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' })}
      />
      <div className="grid cols-4" style={{ marginBottom: 16 }}>
        <Stat
          label={
            <>
              <ListChecks size={14} /> {t('Waiting for you')}
            </>
          }
          value={pending}
          note={
            cards.error ? (
              <span className="faint">{t('Not available')}</span>
            ) : (
              <button className="stat-link" onClick={() => s.nav.go('console')}>
                {t('Open Approvals')} <ArrowRight size={11} />
              </button>
            )
          }
        />
        <Stat
          label={
            <>
              <MessagesSquare size={14} /> {t('Unread chats')}
            </>
          }
          value={unread}
          note={
            <button className="stat-link" onClick={() => s.nav.go('chats')}>
              {t('Open Chats')} <ArrowRight size={11} />
            </button>
          }
        />
        <Stat
          label={
            <>
              <CalendarDays size={14} /> {t('Bookings today')}
            </>
          }
          value={bookings.value?.filter((b) => b.kind !== 'block').length}
          note={bookings.error ? t('Not available') : ''}
          faintNote
        />
        <Stat
          label={
            <>
              <Activity size={14} /> {t('Activity today')}
            </>
          }
          value={feed.loaded && !feed.error ? feed.rows.length : null}
          note={feed.degraded ? t('Feed degraded') : ''}
          faintNote
        />
      </div>
      <div className="grid cols-2" style={{ alignItems: 'start' }}>
        <div className="stack">
          <Panel title={t('Schedule')} sub={t('Bookings and shifts today')} flush>
            {bookings.error ? <CommandError cmd="db_list_bookings" error={bookings.error} onRetry={bookings.reload} /> : null}
            {shifts.error ? <CommandError cmd="db_list_shifts" error={shifts.error} onRetry={shifts.reload} /> : null}
            {bookings.loading || shifts.loading ? (
              <Loading />
            ) : bookings.error && shifts.error ? null : schedule.length === 0 ? (
              <Empty title={t('Nothing booked today')} />
            ) : (
              schedule.map((it) => (
                <div key={it.key} className="timeline-item">
                  <div className="timeline-time">{minutesLabel(it.start)}</div>
                  <div>
                    <div className="list-title">{it.title}</div>
                    <div className="list-sub">{it.sub}</div>
                  </div>
                </div>
              ))
            )}
          </Panel>
          <Panel title={t('Recent activity')} actions={<button className="btn small ghost" onClick={() => s.nav.go('history')}>{t('History')}</button>} flush>
            <ActivityList state={feed} limit={8} />
          </Panel>
        </div>
        <Tasks />
      </div>
    </div>
  );
}
