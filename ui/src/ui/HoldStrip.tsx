// The hold strip: every approved action that is waiting out its hold window,
// with Undo and Send now, shown over every view.

import { useEffect, useState } from 'react';
import { Send, Undo2 } from 'lucide-react';
import type { Services } from './context';
import { t } from '../i18n';
import { useStore } from './hooks';

export function HoldStrip({ s }: { s: Services }) {
  const holds = useStore(s.holds.subscribe, s.holds.getPending);
  const paused = useStore(s.pause.subscribe, s.pause.paused);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (holds.length === 0) return;
    const h = setInterval(() => setNow(Date.now()), 200);
    return () => clearInterval(h);
  }, [holds.length]);
  if (holds.length === 0) return null;
  return (
    <div className="hold-strip" role="region" aria-label={t('Held actions')}>
      {holds.map((h) => {
        const total = Math.max(1, h.fireAt - h.createdMs);
        const left = Math.max(0, h.fireAt - now);
        return (
          <div key={h.id} className={`hold ${paused ? 'halted' : ''}`} data-hold={h.id}>
            <div className="hold-bar" style={{ transform: `scaleX(${left / total})` }} />
            <span className="hold-secs num">{paused ? '—' : `${Math.ceil(left / 1000)} s`}</span>
            <span className="hold-label" title={h.label}>
              {h.label}
            </span>
            {paused ? <span className="hold-note">{t('Halted: will not go out')}</span> : null}
            <button className="btn small" data-hold-act="undo" onClick={() => void s.holds.cancel(h.id)}>
              <Undo2 size={13} /> {t('Undo')}
            </button>
            <button className="btn small primary" data-hold-act="send-now" disabled={h.flushing || paused} onClick={() => void s.holds.flush(h.id)}>
              <Send size={13} /> {t('Send now')}
            </button>
          </div>
        );
      })}
    </div>
  );
}
