import { useEffect, useState } from 'react';
import { useServices } from '../../ui/context';
import { plural, t } from '../../i18n';
import type { FeedState } from '../../loops/feed';
import { Panel, Pill, ViewHeader } from '../../ui/components';
import { foldActions, RUN_STARTED_MS } from '../../sends/actionOutcome';
import { ActivityList } from './ActivityList';

export function HistoryView() {
  const s = useServices();
  const [state, setState] = useState<FeedState>(s.feed.state());
  const [filter, setFilter] = useState('');
  useEffect(() => s.feed.watch(setState), [s]);
  return (
    <div className="view">
      <ViewHeader
        title={t('History')}
        sub={t('Everything Korvane did and saw today, newest first.')}
        actions={
          <>
            {state.degraded ? <Pill tone="warn">{t('Degraded')}</Pill> : state.loaded ? <Pill tone="ok">{t('Live')}</Pill> : null}
            <input className="input" placeholder={t('Filter')} value={filter} onChange={(e) => setFilter(e.target.value)} />
          </>
        }
      />
      <Panel title={t('Today')} sub={state.loaded ? plural('1 entry', '{n} entries', foldActions(state.rows, RUN_STARTED_MS).length) : undefined} flush>
        <ActivityList state={state} filter={filter} />
      </Panel>
    </div>
  );
}
