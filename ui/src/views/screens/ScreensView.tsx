import { useEffect, useState } from 'react';
import { Monitor, MousePointerClick } from 'lucide-react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { t } from '../../i18n';
import { CADENCES_MS, DRAFT_MODES, READERS, type DraftMode, type Patch, type Reader, type ScreenSource } from '../../loops/screenDefs';
import type { LoopView } from '../../loops/screenLoops';
import { CommandError, Empty, Notice, Panel, Pill, RefreshButton, Table, TablePanel, ViewHeader } from '../../ui/components';
import { DeleteButton } from '../../ui/forms';
import { useCommand, useStore } from '../../ui/hooks';
import { whenLabel } from '../../ui/format';

interface OsWindow {
  id: number;
  title: string;
  app_name?: string;
  is_minimized?: boolean;
}

interface PickedWindow {
  window_id: number;
  title: string;
  app_name: string;
  is_minimized: boolean;
}

/** How long a pick waits for the operator's click. */
const PICK_TIMEOUT_MS = 30_000;

function cadenceLabel(ms: number): string {
  if (ms >= 3_600_000) return t('every hour');
  if (ms >= 300_000) return t('every 5 minutes');
  return t('every minute');
}

/** A loop is watching when it is on and was not paused after failures. */
const watching = (v: LoopView) => v.def.enabled && !v.autoPaused;

const readerLabel = (r: Reader) => (r === 'uia-rich' ? t('Accessibility') : t('Text recognition'));

function draftLabel(m: DraftMode): string {
  if (m === 'auto') return t('Draft automatically');
  if (m === 'on-demand') return t('Draft when asked');
  return t('Mirror only');
}

function outcomeLabel(outcome: string): string {
  switch (outcome) {
    case 'carded':
      return t('Card made');
    case 'unchanged-pixels':
      return t('No change');
    case 'unchanged-text':
      return t('Same text');
    case 'mirrored':
    case 'conversation':
      return t('Chat saved');
    case 'dropped':
      return t('Nothing to do');
    case 'throttled':
      return t('Stood down');
    case 'skipped-minimized':
      return t('Minimized');
    case 'window-gone':
      return t('Window gone');
    default:
      return t('Could not read');
  }
}

function Picture({ src }: { src: string | null | undefined }) {
  if (!src) return <span className="faint">—</span>;
  return <img src={src} alt="" width={96} style={{ borderRadius: 4, display: 'block' }} />;
}

// A thumbnail is a capture of the window: they are taken one after another,
// so opening the page does not ask for every window's picture at once.
let thumbnails: Promise<unknown> = Promise.resolve();

function Thumbnail({ id }: { id: number }) {
  const s = useServices();
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let shown = true;
    const run = thumbnails.then(() => (shown ? s.invoke<{ thumbnail: string }>('window_thumbnail', { id }) : null));
    thumbnails = run.catch(() => {});
    run.then(
      (r) => shown && r && setSrc(r.thumbnail),
      () => {}, // a window that went or cannot be captured shows no picture
    );
    return () => {
      shown = false;
    };
  }, [id, s]);
  return <Picture src={src} />;
}

function Choice<T extends string | number>({ value, options, onChange, label }: { value: T; options: [T, string][]; onChange: (v: T) => void; label: string }) {
  return (
    <select className="select" aria-label={label} value={String(value)} onChange={(e) => onChange(options.find(([v]) => String(v) === e.target.value)![0])}>
      {options.map(([v, text]) => (
        <option key={String(v)} value={String(v)}>
          {text}
        </option>
      ))}
    </select>
  );
}

function LastPassCell({ view }: { view: LoopView }) {
  const last = view.last;
  if (!last) return <span className="faint">{t('Not checked yet')}</span>;
  return (
    <span title={last.detail}>
      {outcomeLabel(last.outcome)} <span className="faint">· {whenLabel(last.ts)}</span>
    </span>
  );
}

export function ScreensView() {
  const s = useServices();
  const views = useStore(s.screenLoops.subscribe, s.screenLoops.views);
  const windows = useCommand<OsWindow[]>('list_os_windows');
  const [error, setError] = useState<{ cmd: string; text: string } | null>(null);
  const [picking, setPicking] = useState(false);
  const [pickNote, setPickNote] = useState<string | null>(null);

  /** Runs a change of the definitions; its refusal stays shown under the command that refused. */
  const act = async (cmd: string, fn: () => Promise<unknown>) => {
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError({ cmd, text: errorText(err) });
    }
  };
  const load = () => act('db_get_setting', () => s.screens.load());
  const watch = (source: ScreenSource) => act('db_set_setting', () => s.screens.create({ source }));
  const patch = (id: string, p: Patch) => act('db_set_setting', () => s.screens.patch(id, p));

  useEffect(() => {
    void load();
    // Reads the definitions once when the view opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  async function pick() {
    setPicking(true);
    setPickNote(null);
    setError(null);
    try {
      const w = await s.invoke<PickedWindow>('uia_pick_window', { timeoutMs: PICK_TIMEOUT_MS });
      await watch({ appName: w.app_name, title: w.title });
    } catch (err) {
      if (errorText(err).includes('pick timed out')) setPickNote(t('No window was clicked in time. Press the button and try again.'));
      else setError({ cmd: 'uia_pick_window', text: errorText(err) });
    } finally {
      setPicking(false);
    }
  }

  return (
    <div className="view">
      <ViewHeader
        title={t('Screens')}
        sub={t('Windows of other programs that Korvane watches and reads.')}
        actions={
          <>
            <button className="btn" onClick={() => void pick()} disabled={picking}>
              <MousePointerClick size={15} /> {t('Pick a window by clicking')}
            </button>
            <RefreshButton
              onClick={() => {
                void load();
                windows.reload();
              }}
            />
          </>
        }
      />
      <div className="stack">
        {picking ? <Notice title={t('Click the window you want to watch. Waiting up to 30 seconds.')} /> : null}
        {pickNote ? <Notice tone="warn" title={pickNote} /> : null}
        {error ? <CommandError cmd={error.cmd} error={error.text} /> : null}
        <Panel title={t('Watched screens')} flush>
          {views.length === 0 ? (
            <Empty title={t('No screens watched yet')} icon={<Monitor size={28} />} />
          ) : (
            <Table
              rows={views}
              rowKey={(v) => v.def.id}
              rowProps={(v) => ({ 'data-loop': v.def.id })}
              columns={[
                // What the last capture saw.
                { cell: (v) => <Picture src={v.picture} /> },
                { head: t('Program'), style: { fontWeight: 560 }, cell: (v) => v.def.source.appName },
                { head: t('Window'), className: 'muted', cell: (v) => v.def.source.title },
                {
                  head: t('Checks'),
                  cell: (v) => (
                    <Choice
                      label={t('Checks')}
                      value={v.def.cadenceMs}
                      options={CADENCES_MS.map((ms) => [ms, cadenceLabel(ms)] as [number, string])}
                      onChange={(cadenceMs) => void patch(v.def.id, { cadenceMs })}
                    />
                  ),
                },
                {
                  head: t('Reads by'),
                  cell: (v) => (
                    <Choice<Reader>
                      label={t('Reads by')}
                      value={v.def.reader}
                      options={READERS.map((r) => [r, readerLabel(r)])}
                      onChange={(reader) => void patch(v.def.id, { reader })}
                    />
                  ),
                },
                {
                  head: t('Drafting'),
                  cell: (v) => (
                    <Choice<DraftMode>
                      label={t('Drafting')}
                      value={v.def.draftMode}
                      options={DRAFT_MODES.map((m) => [m, draftLabel(m)])}
                      onChange={(draftMode) => void patch(v.def.id, { draftMode })}
                    />
                  ),
                },
                { head: t('Last check'), cell: (v) => <LastPassCell view={v} /> },
                {
                  head: t('State'),
                  cell: (v) =>
                    watching(v) ? (
                      <Pill tone="ok">{t('On')}</Pill>
                    ) : v.autoPaused ? (
                      <Pill tone="warn">{t('Paused automatically')}</Pill>
                    ) : (
                      <Pill>{t('Paused')}</Pill>
                    ),
                },
                {
                  cell: (v) => (
                    <span style={{ display: 'flex', gap: 6, justifyContent: 'flex-end' }}>
                      <button className="btn small" onClick={() => void patch(v.def.id, { enabled: !watching(v) })}>
                        {watching(v) ? t('Pause') : t('Watch')}
                      </button>
                      <DeleteButton onConfirm={() => void act('db_set_setting', () => s.screens.remove(v.def.id))} />
                    </span>
                  ),
                },
              ]}
            />
          )}
        </Panel>
        <TablePanel
          title={t('Open windows')}
          cmd="list_os_windows"
          state={windows}
          empty={<Empty title={t('No windows found')} />}
          rowKey={(w) => w.id}
          columns={[
            { cell: (w) => <Thumbnail id={w.id} /> },
            { style: { fontWeight: 520 }, cell: (w) => w.title },
            { className: 'muted', cell: (w) => w.app_name ?? '' },
            { cell: (w) => (w.is_minimized ? <Pill>{t('Minimized')}</Pill> : null) },
            {
              cell: (w) => (
                <button className="btn small" onClick={() => void watch({ appName: w.app_name ?? '', title: w.title })}>
                  {t('Watch')}
                </button>
              ),
            },
          ]}
        />
      </div>
    </div>
  );
}
