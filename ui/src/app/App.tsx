import { useEffect, useLayoutEffect, useRef } from 'react';
import { t } from '../i18n';
import { waitingCount } from '../queue/waiting';
import { useLang, useStore } from '../ui/hooks';
import { ServicesContext } from '../ui/context';
import { PausedBanner, Rail, TopBar } from './Frame';
import { savedScroll, saveScroll } from './nav';
import type { Services } from './services';
import { isAutomationView, viewLabel } from '../views/rail';
import { ViewSwitch } from '../views';
import { FirstRunFlow, useFirstRunAtStart } from '../views/firstRun/FirstRunFlow';
import { HoldStrip } from '../ui/HoldStrip';

export function App({ s }: { s: Services }) {
  useLang();
  const view = useStore(s.nav.subscribe, s.nav.view);
  const cards = useStore(s.cards.subscribe, s.cards.state);
  const paused = useStore(s.pause.subscribe, s.pause.paused);
  const dropTitle = useStore(s.dropTitle.subscribe, s.dropTitle.get);
  const pending = waitingCount(cards);
  const mods = useStore(s.mods.subscribe, s.mods.get);
  // A mod's page is titled with its own rail label, as written in its file.
  const modLabel = isAutomationView(view) ? mods.mods.find((e) => `mod:${e.mod.id}` === view)?.mod.surface?.label : undefined;
  const label = modLabel ?? t(viewLabel(view));
  const contentRef = useRef<HTMLDivElement>(null);
  useFirstRunAtStart(s.invoke);

  useEffect(() => {
    document.title = `${label} · Korvane`;
  }, [label]);

  useLayoutEffect(() => {
    const el = contentRef.current;
    if (!el) return;
    el.scrollTop = savedScroll(view);
    const onScroll = () => saveScroll(view, el.scrollTop);
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => el.removeEventListener('scroll', onScroll);
  }, [view]);

  return (
    <ServicesContext.Provider value={s}>
      <div className="app">
        <Rail s={s} view={view} pending={pending} />
        <div className="main">
          <TopBar s={s} title={label} />
          <div className="content" ref={contentRef} style={{ display: 'flex', flexDirection: 'column' }}>
            {paused ? <PausedBanner /> : null}
            <div style={{ flex: 1, minHeight: 0 }}>
              <ViewSwitch view={view} />
            </div>
          </div>
          <HoldStrip s={s} />
        </div>
      </div>
      <FirstRunFlow />
      {dropTitle !== null ? (
        <div className="drop-target">{t('Drop “{title}” here', { title: dropTitle })}</div>
      ) : null}
    </ServicesContext.Provider>
  );
}
