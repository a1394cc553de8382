// React glue for the logic modules: command reads, language changes, stores.

import { useCallback, useContext, useEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { ServicesContext } from './context';
import { invoke, type Args } from '../bridge';
import { errorText } from '../bridge/errors';
import { currentLang, onLanguageChange } from '../i18n';

/**
 * Files a failure a page shows as an error report of the page it met it on;
 * outside the services (unit tests) it does nothing.
 */
export function useReportShown(): (err: unknown) => void {
  const s = useContext(ServicesContext);
  return useCallback((err: unknown) => s?.reportShown(err), [s]);
}

export interface CommandState<T> {
  loading: boolean;
  value: T | undefined;
  error: string | null;
  reload: () => void;
}

/** Runs one command when the view shows (and again on reload or when args change). */
export function useCommand<T>(cmd: string | null, args: Args = {}, opts: { everyMs?: number } = {}): CommandState<T> {
  const key = cmd === null ? null : `${cmd}|${JSON.stringify(args)}`;
  const [state, setState] = useState<{ key: string | null; value?: T; error: string | null; loading: boolean }>({ key, error: null, loading: cmd !== null });
  const [tick, setTick] = useState(0);
  const argsRef = useRef(args);
  argsRef.current = args;
  const reportShown = useReportShown();

  useEffect(() => {
    if (cmd === null) return;
    let alive = true;
    setState((s) => ({ ...s, key, loading: s.key !== key || s.value === undefined }));
    invoke<T>(cmd, argsRef.current).then(
      (value) => alive && setState({ key, value, error: null, loading: false }),
      (err) => {
        if (!alive) return;
        reportShown(err);
        setState({ key, value: undefined, error: errorText(err), loading: false });
      },
    );
    return () => {
      alive = false;
    };
  }, [key, tick]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!opts.everyMs || cmd === null) return;
    const h = setInterval(() => setTick((n) => n + 1), opts.everyMs);
    return () => clearInterval(h);
  }, [opts.everyMs, cmd]);

  const reload = useCallback(() => setTick((n) => n + 1), []);
  const fresh = state.key === key;
  return { loading: cmd !== null && (state.loading || !fresh), value: fresh ? state.value : undefined, error: fresh ? state.error : null, reload };
}

/** Re-renders when the interface language or clock style changes. */
export function useLang(): string {
  const [v, setV] = useState(0);
  useEffect(() => onLanguageChange(() => setV((n) => n + 1)), []);
  return `${currentLang()}:${v}`;
}

export function useStore<T>(subscribe: (fn: () => void) => () => void, get: () => T): T {
  return useSyncExternalStore(subscribe, get, get);
}

/** A value kept in local storage. */
export function useLocal(key: string, fallback: string, store: Pick<Storage, 'getItem' | 'setItem'>): [string, (v: string) => void] {
  const [v, setV] = useState(() => store.getItem(key) ?? fallback);
  const set = useCallback(
    (next: string) => {
      setV(next);
      try {
        store.setItem(key, next);
      } catch {
        /* storage refused: keep it on screen only */
      }
    },
    [key, store],
  );
  return [v, set];
}

const STOP_FOLLOWING = ['wheel', 'pointerdown', 'keydown', 'touchstart'] as const;

/**
 * The element a link to one part of a long page leads to (`nav.go(view, name)`):
 * brought into sight when the link is followed, and kept there while the parts
 * above it are still loading and push it down, until the operator scrolls.
 */
export function useAnchor<T extends HTMLElement>(name: string): RefObject<T | null> {
  const s = useContext(ServicesContext);
  const ref = useRef<T>(null);
  // The following outlives the render that started it (taking the anchor renders again).
  const following = useRef<(() => void) | null>(null);
  const noop = useCallback(() => () => {}, []);
  const pending = useSyncExternalStore(s?.nav.subscribe ?? noop, () => s?.nav.anchorPending(name) ?? false);
  useEffect(() => {
    const el = ref.current;
    if (!pending || !el || !s?.nav.takeAnchor(name)) return;
    following.current?.();
    const pane = el.closest('.content');
    const place = () => el.scrollIntoView({ block: 'start' });
    place();
    const grows = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    grows?.observe(el.closest('.view') ?? el);
    const stop = () => {
      grows?.disconnect();
      for (const e of STOP_FOLLOWING) pane?.removeEventListener(e, stop);
      if (following.current === stop) following.current = null;
    };
    for (const e of STOP_FOLLOWING) pane?.addEventListener(e, stop, { passive: true });
    following.current = stop;
  }, [pending, name, s]);
  useEffect(() => () => following.current?.(), []);
  return ref;
}

export interface QuietText<M> {
  /** Spread on the text box: it keeps its own text. */
  props: { ref: RefObject<HTMLInputElement | null>; defaultValue: string; onChange: (e: { currentTarget: HTMLInputElement }) => void };
  /** What the view shows of the text (empty or not, edited or not). */
  mark: M;
  /** The text as it stands. */
  value(): string;
  /** Puts a text in the box (after a save, say). */
  set(text: string): void;
}

/**
 * A text box the view does not draw again on every keystroke. A controlled
 * box renders its whole view each time a key lands, and on a busy computer
 * typing then trails behind the keys. This box keeps its own text, read when
 * it is needed; the view renders again only when `mark` of the text changes.
 */
export function useQuietText<M>(initial: string, mark: (text: string) => M): QuietText<M> {
  const ref = useRef<HTMLInputElement | null>(null);
  const markOf = useRef(mark);
  markOf.current = mark;
  const [shown, setShown] = useState<M>(() => mark(initial));
  const onChange = useCallback((e: { currentTarget: HTMLInputElement }) => setShown(markOf.current(e.currentTarget.value)), []);
  const value = useCallback(() => ref.current?.value ?? initial, [initial]);
  const set = useCallback((text: string) => {
    if (ref.current) ref.current.value = text;
    setShown(markOf.current(text));
  }, []);
  return { props: { ref, defaultValue: initial, onChange }, mark: shown, value, set };
}
