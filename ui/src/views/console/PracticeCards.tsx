import { useEffect, useState } from 'react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { plural, t } from '../../i18n';
import { useStore } from '../../ui/hooks';

/** How many practice cards the store keeps, and a way to clear them once the operator knows how approving works. */
export function PracticeCards() {
  const s = useServices();
  const q = useStore(s.cards.subscribe, s.cards.state);
  const [count, setCount] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    s.cards.countPracticeCards().then(
      (n) => live && setCount(n),
      () => live && setCount(null),
    );
    return () => {
      live = false;
    };
  }, [s, q.cards]);
  if (!count) return null;
  const clear = async () => {
    setBusy(true);
    try {
      const n = await s.cards.clearPracticeCards();
      s.status.push('ok', plural('{n} practice card cleared', '{n} practice cards cleared', n), { ttlMs: 8_000 });
    } catch (err) {
      s.reportShown(err);
      s.status.push('error', t('The practice cards could not be cleared'), { detail: errorText(err) });
    } finally {
      setBusy(false);
    }
  };
  return (
    <p className="card-list-note" data-practice-count={count}>
      {plural('{n} practice card is kept.', '{n} practice cards are kept.', count)}{' '}
      <button className="btn small" data-act="clear-practice" disabled={busy} onClick={() => void clear()}>
        {t('Clear practice cards')}
      </button>
    </p>
  );
}
