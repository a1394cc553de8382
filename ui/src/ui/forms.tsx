// Small pieces for the record editors: labelled fields, a command runner that
// keeps the core's refusal on screen, a delete button that asks twice, and the
// form, panel and action row every editor is built from.

import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { Trash2 } from 'lucide-react';
import { useServices } from './context';
import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { t } from '../i18n';
import { CommandError, Panel } from './components';
import { useReportShown } from './hooks';

export function Field({ label, hint, children, wide }: { label: string; hint?: string; children: ReactNode; wide?: boolean }) {
  return (
    <label className={`ed-field ${wide ? 'wide' : ''}`}>
      <span className="ed-label">{label}</span>
      {children}
      {hint ? <span className="ed-hint">{hint}</span> : null}
    </label>
  );
}

/** Runs commands for an editor; the last refusal stays shown until the next run. */
export function useRun() {
  const s = useServices();
  const [error, setError] = useState<{ cmd: string; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const reportShown = useReportShown();
  async function run<T>(cmd: string, args: Record<string, unknown> = {}): Promise<{ ok: true; value: T } | { ok: false; error: string }> {
    setError(null);
    setBusy(true);
    try {
      return { ok: true, value: await s.invoke<T>(cmd, args) };
    } catch (err) {
      const text = errorText(err);
      reportShown(err);
      setError({ cmd, text });
      return { ok: false, error: text };
    } finally {
      setBusy(false);
    }
  }
  /** A handler that runs `cmd` and calls `after` once the core has accepted it. */
  const runThen = (cmd: string, args: Record<string, unknown>, after: () => void) => async () => {
    if ((await run(cmd, args)).ok) after();
  };
  /** `invoke` for helpers that make several calls: each goes through `run`, a refusal stays shown and is thrown on. */
  const call = (async <T,>(cmd: string, args: Record<string, unknown> = {}) => {
    const r = await run<T>(cmd, args);
    if (!r.ok) throw r.error;
    return r.value;
  }) as Invoke;
  return { run, runThen, call, busy, error, shown: error ? <CommandError cmd={error.cmd} error={error.text} /> : null, clear: () => setError(null) };
}

/** A button's first click arms it; it disarms itself after a few seconds. */
export function useArmed(): [boolean, (armed: boolean) => void] {
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const h = setTimeout(() => setArmed(false), 4000);
    return () => clearTimeout(h);
  }, [armed]);
  return [armed, setArmed];
}

/** A delete that needs a second click within a few seconds. */
export function DeleteButton({ onConfirm, disabled, label }: { onConfirm: () => void; disabled?: boolean; label?: string }) {
  const [armed, setArmed] = useArmed();
  return (
    <button
      type="button"
      className={`btn ${armed ? 'danger-solid' : 'danger'}`}
      disabled={disabled}
      onClick={() => {
        if (armed) {
          setArmed(false);
          onConfirm();
        } else {
          setArmed(true);
        }
      }}
    >
      <Trash2 size={13} /> {armed ? t('Click again to delete') : (label ?? t('Delete'))}
    </button>
  );
}

interface EditorFormProps {
  onSubmit: () => unknown;
  /** Added to the "editor" class, e.g. "cols-3". */
  className?: string;
  style?: CSSProperties;
  /** The last refusal (useRun's `shown`), across the whole form under the fields. */
  error: ReactNode;
  children: ReactNode;
}

/**
 * An editor's form: submitting stays on the page, and the last refusal shows under the fields.
 * The browser's own checks are off: their messages come in the engine's language, not the
 * operator's, so every editor checks its fields itself.
 */
export function EditorForm({ onSubmit, className, style, error, children }: EditorFormProps) {
  return (
    <form
      noValidate
      className={className ? `editor ${className}` : 'editor'}
      style={style}
      onSubmit={(e) => {
        e.preventDefault();
        void onSubmit();
      }}
    >
      {children}
      {error ? <div style={{ gridColumn: '1 / -1' }}>{error}</div> : null}
    </form>
  );
}

/** An editor form in its own panel above a view's list. */
export function EditorPanel({ title, sub, ...form }: { title: string; sub?: ReactNode } & EditorFormProps) {
  return (
    <Panel className="editor-panel" title={title} sub={sub}>
      <EditorForm {...form} />
    </Panel>
  );
}

/**
 * The row under an editor's fields: Save, Cancel, the reason the editor
 * refused to save, `left`, then `right` and Delete (given only for a stored
 * row) at the far end.
 */
export function EditorActions({
  busy,
  saveDisabled,
  onCancel,
  problem,
  left,
  right,
  onDelete,
}: {
  busy: boolean;
  saveDisabled?: boolean;
  onCancel?: () => void;
  problem?: string | null;
  left?: ReactNode;
  right?: ReactNode;
  onDelete?: () => void;
}) {
  return (
    <div className="ed-actions">
      <button className="btn primary" type="submit" disabled={busy || saveDisabled}>
        {t('Save')}
      </button>
      {onCancel ? (
        <button className="btn ghost" type="button" onClick={onCancel}>
          {t('Cancel')}
        </button>
      ) : null}
      {problem ? <span style={{ color: 'var(--danger)' }}>{problem}</span> : null}
      {left}
      {right || onDelete ? <span className="spacer" /> : null}
      {right}
      {onDelete ? <DeleteButton disabled={busy} onConfirm={onDelete} /> : null}
    </div>
  );
}

/** Minutes after midnight from an "HH:MM" input, or null. */
export function minutesFromTime(v: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(v);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h < 24 && min < 60 ? h * 60 + min : null;
}

export function timeFromMinutes(min: number): string {
  const h = Math.floor(min / 60) % 24;
  return `${String(h).padStart(2, '0')}:${String(min % 60).padStart(2, '0')}`;
}
