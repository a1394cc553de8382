import { useEffect, useMemo, useRef, useState } from 'react';
import { ListChecks } from 'lucide-react';
import { useServices } from '../../ui/context';
import { PracticeCards } from './PracticeCards';
import { SESSION, takeHandOver } from '../../loops/storage';
import { plural, t } from '../../i18n';
import { archetypeOf, ARCHETYPE_INFO } from '../../queue/archetype';
import { ARCHETYPES, type Archetype, type Card } from '../../queue/record';
import { CommandError, Empty, Tabs } from '../../ui/components';
import { useLang, useStore } from '../../ui/hooks';
import { whenLabel } from '../../ui/format';
import { archetypeLabel, shownCard, statusLabel } from './cardCopy';
import { CardDetail } from './CardDetail';
import './approvals.css';

type Filter = 'pending' | 'snoozed' | 'decided' | 'all';

const matches = (f: Filter, c: Card) =>
  f === 'all' || (f === 'decided' ? c.status !== 'pending' && c.status !== 'snoozed' : c.status === f);

interface Group {
  archetype: Archetype;
  cards: Card[];
}

function groupCards(cards: readonly Card[]): Group[] {
  const by = new Map<Archetype, Card[]>();
  for (const c of cards) {
    const a = archetypeOf(c);
    let list = by.get(a);
    if (!list) by.set(a, (list = []));
    list.push(c);
  }
  return ARCHETYPES.filter((a) => by.has(a)).map((a) => ({ archetype: a, cards: by.get(a)!.sort((x, y) => y.ts - x.ts) }));
}

export function ApprovalsView() {
  const s = useServices();
  const stored = useStore(s.cards.subscribe, s.cards.state);
  const lang = useLang();
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const q = useMemo(() => ({ ...stored, cards: stored.cards.map(shownCard) }), [stored, lang]);
  const holds = useStore(s.holds.subscribe, s.holds.getPending);
  const [filter, setFilter] = useState<Filter>('pending');
  const [jump] = useState(() => takeHandOver(SESSION.cardJump));
  const [selected, setSelected] = useState<string | null>(jump);
  const selectedRef = useRef<HTMLButtonElement>(null);

  const counts = useMemo(() => {
    const c: Record<Filter, number> = { pending: 0, snoozed: 0, decided: 0, all: q.cards.length };
    for (const card of q.cards) for (const f of ['pending', 'snoozed', 'decided'] as const) if (matches(f, card)) c[f]++;
    return c;
  }, [q.cards]);
  // A card whose action is still on hold stays among the waiting ones until it goes.
  const heldIds = useMemo(() => new Set(holds.map((h) => h.scopeRef)), [holds]);
  const shown = useMemo(
    () => q.cards.filter((c) => matches(filter, c) || c.id === jump || (filter === 'pending' && heldIds.has(c.id))),
    [q.cards, filter, jump, heldIds],
  );
  const groups = useMemo(() => groupCards(shown), [shown]);
  const ordered = useMemo(() => groups.flatMap((g) => g.cards), [groups]);
  const current = ordered.find((c) => c.id === selected) ?? q.cards.find((c) => c.id === selected) ?? ordered[0] ?? null;

  useEffect(() => void s.cards.ensureLoaded(), [s]);
  useEffect(() => void selectedRef.current?.scrollIntoView({ block: 'nearest' }), [current?.id]);

  /** After a decision, move on to the next card still shown. */
  const next = (id: string) => {
    const i = ordered.findIndex((c) => c.id === id);
    const after = ordered.slice(i + 1).concat(ordered.slice(0, Math.max(0, i))).find((c) => c.id !== id && c.status === 'pending');
    setSelected(after?.id ?? id);
  };

  return (
    <div className="approvals">
      <header className="approvals-head">
        <div>
          <h1>{t('Approvals')}</h1>
          <p>{t('Every outward action waits here for your decision. Nothing runs without you.')}</p>
        </div>
        <Tabs
          value={filter}
          onChange={setFilter}
          tabs={[
            { value: 'pending', label: t('Waiting'), count: counts.pending + q.hidden },
            { value: 'snoozed', label: t('Snoozed'), count: counts.snoozed },
            { value: 'decided', label: t('Decided'), count: counts.decided },
            { value: 'all', label: t('All'), count: counts.all },
          ]}
        />
      </header>
      {q.error !== null ? (
        <div className="approvals-error">
          <CommandError cmd="db_list_cards" error={q.error} onRetry={() => void s.cards.hydrate()} />
        </div>
      ) : null}
      <div className="approvals-panes">
        <nav className="card-list" aria-label={t('Cards')}>
          {groups.length === 0 ? (
            <Empty title={filter === 'pending' ? t('Nothing is waiting for you') : t('No cards here')} icon={<ListChecks size={28} />}>
              {filter === 'pending' ? t('New proposals appear here as Korvane prepares them.') : null}
            </Empty>
          ) : (
            groups.map((g) => (
              <section key={g.archetype} className="card-group">
                <h2 className={`card-group-head tone-${ARCHETYPE_INFO[g.archetype].tone}`}>
                  <span className="tone-dot" />
                  {archetypeLabel(g.archetype)}
                  <span className="count">{g.cards.length}</span>
                </h2>
                {g.cards.map((c) => (
                  <button
                    key={c.id}
                    ref={c.id === current?.id ? selectedRef : undefined}
                    className="card-row"
                    data-card={c.id}
                    aria-current={c.id === current?.id ? 'true' : undefined}
                    onClick={() => setSelected(c.id)}
                  >
                    <span className="card-row-title">{c.title}</span>
                    <span className="card-row-when">{c.time && c.time !== 'now' ? c.time : whenLabel(c.ts)}</span>
                    <span className="card-row-sub">
                      {heldIds.has(c.id) ? <span className="card-row-held">{t('Sending soon')}</span> : null}
                      {c.status === 'approved' && s.cards.refusalOf(c.id) ? (
                        <span className="card-row-status st-rejected" data-status="refused">{t('Not done')}</span>
                      ) : c.status !== 'pending' && !heldIds.has(c.id) ? (
                        <span className={`card-row-status st-${c.status}`}>{statusLabel(c.status)}</span>
                      ) : null}
                      {c.subtitle ?? c.contact ?? c.source.ref}
                    </span>
                  </button>
                ))}
              </section>
            ))
          )}
          {filter === 'pending' && q.hidden > 0 ? (
            <p className="card-list-note">
              {plural(
                '{n} older waiting card is kept in the store and shows here once newer ones are decided.',
                '{n} older waiting cards are kept in the store and show here once newer ones are decided.',
                q.hidden,
              )}
            </p>
          ) : null}
          <PracticeCards />
        </nav>
        <main className="card-pane">
          {current ? (
            <CardDetail key={current.id} card={current} onDecided={() => next(current.id)} />
          ) : (
            <Empty title={t('Select a card')} icon={<ListChecks size={28} />} />
          )}
        </main>
      </div>
    </div>
  );
}
