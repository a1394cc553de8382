// The frame around every view: navigation rail, own title bar with window
// controls and drag regions, pause control and status lamps.

import { useEffect, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { AppWindow, Copy, Minus, OctagonX, Play, Square, X } from 'lucide-react';
import { isShell, watchWindowMaximized, windowClose, windowMinimize, windowStartDragging, windowToggleMaximize } from '../bridge';
import { railBadgeText } from '../bridge/badge';
import { t } from '../i18n';
import { useStore } from '../ui/hooks';
import { lineWords } from '../loops/status';
import { railApps } from './railApps';
import { viewIcon } from './icons';
import type { Services } from './services';
import { APPS_SECTION, RAIL, type ViewKey } from '../views/rail';

/** Press-and-drag on a drag region moves the window (not when pressing a control). */
function dragRegion(e: ReactMouseEvent) {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest('button, a, input, select, textarea, [data-no-drag]')) return;
  void windowStartDragging().catch(() => {});
}

export function Rail({ s, view, pending }: { s: Services; view: ViewKey; pending: number | null }) {
  const unread = useStore(s.unreadChats.subscribe, s.unreadChats.get);
  // A page of a mod that is not acknowledged or is disabled stays off the rail.
  const mods = useStore(s.mods.subscribe, s.mods.get);
  const apps = railApps(mods.mods);
  const badges: Record<string, string | null> = {
    console: pending === null ? null : railBadgeText(pending),
    chats: unread === null ? null : railBadgeText(unread),
  };
  return (
    <nav className="rail" aria-label={t('Navigation')}>
      <div className="brand" data-drag-region onMouseDown={dragRegion}>
        <div className="brand-mark" aria-hidden>
          K
        </div>
        <span className="brand-name">Korvane</span>
        <span className="brand-ver">0.5.0</span>
      </div>
      <div className="rail-nav">
        {RAIL.map((section, i) => (
          <div key={i} className={section.section ? 'rail-section' : undefined}>
            {section.section ? <div className="rail-heading">{t(section.section)}</div> : null}
            {section.views.map((v) => {
              const Icon = viewIcon(v.key);
              const badge = badges[v.key] ?? null;
              return (
                <button
                  key={v.key}
                  className="rail-item"
                  data-view={v.key}
                  aria-current={view === v.key ? 'page' : undefined}
                  onClick={() => s.nav.go(v.key)}
                >
                  <Icon size={16} strokeWidth={1.8} />
                  <span className="rail-label">{t(v.label)}</span>
                  {badge ? <span className="rail-badge">{badge}</span> : null}
                </button>
              );
            })}
          </div>
        ))}
        {apps.length > 0 ? (
          <div className="rail-section" data-rail-apps>
            <div className="rail-heading">{t(APPS_SECTION)}</div>
            {apps.map((a) => (
              <button
                key={a.id}
                className="rail-item"
                data-view={`mod:${a.id}`}
                aria-current={view === `mod:${a.id}` ? 'page' : undefined}
                onClick={() => s.nav.go(`mod:${a.id}`)}
              >
                <AppWindow size={16} strokeWidth={1.8} />
                <span className="rail-label">{a.label}</span>
              </button>
            ))}
          </div>
        ) : null}
      </div>
    </nav>
  );
}

function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => watchWindowMaximized(setMaximized), []);
  return (
    <div className="win-controls">
      <button className="win-btn" onClick={() => void windowMinimize()} title={t('Minimize')} aria-label={t('Minimize')}>
        <Minus size={15} />
      </button>
      <button
        className="win-btn"
        onClick={() => void windowToggleMaximize()}
        title={maximized ? t('Restore') : t('Maximize')}
        aria-label={maximized ? t('Restore') : t('Maximize')}
      >
        {maximized ? <Copy size={13} style={{ transform: 'scaleX(-1)' }} /> : <Square size={12} />}
      </button>
      <button className="win-btn close" onClick={() => void windowClose()} title={t('Close')} aria-label={t('Close')}>
        <X size={16} />
      </button>
    </div>
  );
}

export function TopBar({ s, title }: { s: Services; title: string }) {
  const paused = useStore(s.pause.subscribe, s.pause.paused);
  const lines = useStore(s.status.subscribe, s.status.list);
  const latest = lines[0];
  const said = latest ? lineWords(latest) : null;
  const shell = isShell();
  return (
    <header className="topbar" data-drag-region onMouseDown={dragRegion}>
      <div className="topbar-title">{title}</div>
      <div className="lamps" data-drag-region>
        {shell ? (
          <span className="lamp">
            <span className={`lamp-dot ${paused ? 'error' : ''}`} />
            {paused ? t('Halted') : t('Running')}
          </span>
        ) : (
          <span className="lamp" title={t('This page is not inside the Korvane window: every command is refused.')}>
            <span className="lamp-dot idle" />
            {t('Preview: not connected to the Korvane core')}
          </span>
        )}
        {latest && said ? (
          <span
            className={`status-line ${latest.tone}`}
            role="status"
            aria-live="polite"
            title={`${said.text}${said.detail ? `\n${said.detail}` : ''}${latest.support ? `\n${latest.support}` : ''}\n${t('Click to dismiss')}`}
            data-no-drag
            onClick={() => s.status.dismiss(latest.id)}
          >
            {said.text}
            {said.detail ? <span className="status-detail"> · {said.detail}</span> : null}
          </span>
        ) : null}
      </div>
      {paused ? (
        <button className="stop-btn resume" onClick={() => void s.pause.resume()}>
          <Play size={13} /> {t('Resume')}
        </button>
      ) : (
        <button className="stop-btn" onClick={() => void s.pause.stop()} title={t('Halt every outward action now')}>
          <OctagonX size={14} /> {t('Stop')}
        </button>
      )}
      <WindowControls />
    </header>
  );
}

export function PausedBanner() {
  return (
    <div className="paused-banner" role="status">
      <OctagonX size={15} />
      {t('Everything is halted. Nothing is sent, typed or filled until you resume.')}
    </div>
  );
}
