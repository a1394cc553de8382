// The shared building blocks of every view.

import type { CSSProperties, HTMLAttributes, ReactNode } from 'react';
import { AlertTriangle, Inbox, RefreshCw, XCircle } from 'lucide-react';
import { cutText } from '../cut';
import { formatNumber, t } from '../i18n';
import type { CommandState } from './hooks';
import { readRefusal } from '../loops/refusal';

export function ViewHeader({ title, sub, actions }: { title: string; sub?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="view-head">
      <div>
        <h1>{title}</h1>
        {sub ? <p>{sub}</p> : null}
      </div>
      {actions ? <div className="actions">{actions}</div> : null}
    </header>
  );
}

export function Panel(props: { title?: ReactNode; sub?: ReactNode; actions?: ReactNode; flush?: boolean; children: ReactNode; className?: string }) {
  return (
    <section className={`panel ${props.className ?? ''}`}>
      {props.title !== undefined ? (
        <div className="panel-head">
          <h2>{props.title}</h2>
          {props.sub ? <span className="sub">{props.sub}</span> : null}
          {props.actions ? <div className="actions">{props.actions}</div> : null}
        </div>
      ) : null}
      <div className={props.flush ? 'panel-body flush' : 'panel-body'}>{props.children}</div>
    </section>
  );
}

/** The core's own text and the command, folded away: for support, never the first thing read. */
export function RefusalDetails({ detail, cmd }: { detail: string; cmd?: string }) {
  return (
    <details className="notice-details" data-refusal-details>
      <summary>{t('Details')}</summary>
      <div className="notice-detail" data-selectable>
        {detail}
        {cmd ? <div className="notice-cmd">{cmd}</div> : null}
      </div>
    </details>
  );
}

/**
 * A rejection as the operator reads it: what happened and what to do in their
 * language, Retry only where trying again can help, and the core's text behind
 * Details. Every page shows refusals through this one component; `inline`
 * drops the box for a line inside a row.
 */
export function RefusalNotice({
  error,
  cmd,
  onRetry,
  retryLabel,
  inline,
  sentence,
  hint,
}: {
  error: unknown;
  cmd?: string;
  onRetry?: () => void;
  retryLabel?: string;
  inline?: boolean;
  /** A page's own sentence for what happened, where it knows better than the kind alone. */
  sentence?: string;
  /** A page's own line on what to do, in place of the kind's; null says nothing more (the page says it beside). */
  hint?: string | null;
}) {
  const read = readRefusal(error);
  const refusal = { ...read, ...(sentence ? { sentence } : {}), ...(hint !== undefined ? { hint } : {}) };
  const body = (
    <div style={{ flex: 1, minWidth: 0 }}>
      <div className="notice-title">{refusal.sentence}</div>
      {refusal.hint ? <div className="notice-text">{refusal.hint}</div> : null}
      <div className="notice-foot">
        {onRetry && refusal.retry ? (
          <button className="notice-action" data-act="retry" onClick={onRetry}>
            <RefreshCw size={12} /> {retryLabel ?? t('Retry')}
          </button>
        ) : null}
        <RefusalDetails detail={refusal.detail} cmd={cmd} />
      </div>
    </div>
  );
  return inline ? (
    <div className="refusal-inline" role="alert" data-command={cmd} data-refusal>
      {body}
    </div>
  ) : (
    <div className="notice error" role="alert" data-command={cmd} data-refusal>
      <XCircle size={16} />
      {body}
    </div>
  );
}

/** A command's rejection, naming the command for support. */
export function CommandError({ cmd, error, onRetry }: { cmd: string; error: string; onRetry?: () => void }) {
  return <RefusalNotice cmd={cmd} error={error} onRetry={onRetry} />;
}

export function Notice({ tone = 'info', title, children }: { tone?: 'info' | 'warn' | 'error'; title: ReactNode; children?: ReactNode }) {
  return (
    <div className={`notice ${tone === 'info' ? '' : tone}`}>
      <AlertTriangle size={16} />
      <div>
        <div className="notice-title">{title}</div>
        {children ? <div className="notice-text">{children}</div> : null}
      </div>
    </div>
  );
}

export function Loading({ rows = 3 }: { rows?: number }) {
  return (
    <div className="loading" aria-busy="true" aria-label={t('Loading')}>
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="skeleton" style={{ width: `${90 - i * 17}%` }} />
      ))}
    </div>
  );
}

export function Empty({ title, children, icon }: { title: string; children?: ReactNode; icon?: ReactNode }) {
  return (
    <div className="empty">
      {icon ?? <Inbox size={28} />}
      <div className="empty-title">{title}</div>
      {children ? <div style={{ marginTop: 4 }}>{children}</div> : null}
    </div>
  );
}

/** Loading, the command's error, an empty state or the data. */
export function Result<T>({
  cmd,
  state,
  empty,
  isEmpty = (v) => Array.isArray(v) && v.length === 0,
  children,
  rows,
}: {
  cmd: string;
  state: CommandState<T>;
  empty?: ReactNode;
  isEmpty?: (v: T) => boolean;
  children: (value: T) => ReactNode;
  rows?: number;
}) {
  if (state.loading && state.value === undefined) return <Loading rows={rows} />;
  if (state.error !== null) return <CommandError cmd={cmd} error={state.error} onRetry={state.reload} />;
  if (state.value === undefined) return <Loading rows={rows} />;
  if (empty !== undefined && isEmpty(state.value)) return <>{empty}</>;
  return <>{children(state.value)}</>;
}

/** One column of a `Table`: its heading, how a row fills its cell, and the cell's look. */
export interface Column<T> {
  /** The header row is shown when any column has a heading. */
  head?: ReactNode;
  /** A number column: right-aligned heading and cells. */
  num?: boolean;
  className?: string;
  style?: CSSProperties;
  /** The operator can select and copy the cell's text. */
  selectable?: boolean;
  /** The cell's tooltip. */
  title?: (row: T) => string | undefined;
  cell: (row: T) => ReactNode;
}

interface TableProps<T> {
  rows: readonly T[];
  columns: Column<T>[];
  rowKey: (row: T, index: number) => string | number;
  /** Attributes of a row's <tr>: a click, a class, data-* marks. */
  rowProps?: (row: T) => HTMLAttributes<HTMLTableRowElement> & { [data: `data-${string}`]: string };
}

export function Table<T>({ rows, columns, rowKey, rowProps }: TableProps<T>) {
  return (
    <table className="table">
      {columns.some((c) => c.head !== undefined) ? (
        <thead>
          <tr>
            {columns.map((c, i) => (
              <th key={i} className={c.num ? 'num' : undefined}>
                {c.head}
              </th>
            ))}
          </tr>
        </thead>
      ) : null}
      <tbody>
        {rows.map((r, i) => (
          <tr key={rowKey(r, i)} {...rowProps?.(r)}>
            {columns.map((c, j) => (
              <td
                key={j}
                className={[c.className, c.num ? 'num' : ''].filter(Boolean).join(' ') || undefined}
                style={c.style}
                title={c.title?.(r)}
                data-selectable={c.selectable || undefined}
              >
                {c.cell(r)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** A panel holding one command's rows as a table, with its loading, error and empty states. */
export function TablePanel<T>({
  title,
  sub,
  cmd,
  state,
  empty,
  children,
  ...table
}: {
  title?: ReactNode;
  sub?: ReactNode;
  cmd: string;
  state: CommandState<T[]>;
  empty: ReactNode;
  /** Shown under the table, in the same panel. */
  children?: ReactNode;
} & Omit<TableProps<T>, 'rows'>) {
  return (
    <Panel title={title} sub={sub} flush>
      <Result cmd={cmd} state={state} empty={empty}>
        {(rows) => <Table rows={rows} {...table} />}
      </Result>
      {children}
    </Panel>
  );
}

/** A figure tile: a label, a number (a dash while it is not known) and a line under it. */
export function Stat({ label, value, note, faintNote }: { label: ReactNode; value: number | null | undefined; note?: ReactNode; faintNote?: boolean }) {
  return (
    <div className="panel stat">
      <div className="stat-label">{label}</div>
      <div className="stat-value">{value === null || value === undefined ? '—' : formatNumber(value)}</div>
      <div className={faintNote ? 'stat-note faint' : 'stat-note'}>{note}</div>
    </div>
  );
}

export function Pill({ tone, children }: { tone?: 'ok' | 'warn' | 'danger' | 'accent'; children: ReactNode }) {
  return <span className={`pill ${tone ?? ''}`}>{children}</span>;
}

export function Switch({ checked, onChange, label }: { checked: boolean; onChange: (v: boolean) => void; label: string }) {
  return <button className="switch" role="switch" aria-checked={checked} aria-label={label} onClick={() => onChange(!checked)} />;
}

export function Segmented<T extends string>({ value, options, onChange }: { value: T; options: { value: T; label: string }[]; onChange: (v: T) => void }) {
  return (
    <div className="segmented" role="group">
      {options.map((o) => (
        <button key={o.value} type="button" aria-pressed={o.value === value} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Tabs<T extends string>({ value, tabs, onChange }: { value: T; tabs: { value: T; label: string; count?: number }[]; onChange: (v: T) => void }) {
  return (
    <div className="tabs" role="tablist">
      {tabs.map((tb) => (
        <button key={tb.value} className="tab" role="tab" aria-selected={tb.value === value} onClick={() => onChange(tb.value)}>
          {tb.label}
          {tb.count !== undefined ? <span className="count">{tb.count}</span> : null}
        </button>
      ))}
    </div>
  );
}

export function KeyValues({ items }: { items: [string, ReactNode][] }) {
  return (
    <dl className="kv">
      {items.map(([k, v]) => (
        <div key={k} style={{ display: 'contents' }}>
          <dt>{k}</dt>
          <dd>{v ?? <span className="faint">—</span>}</dd>
        </div>
      ))}
    </dl>
  );
}

export function RefreshButton({ onClick, busy }: { onClick: () => void; busy?: boolean }) {
  return (
    <button className="btn small ghost" onClick={onClick} disabled={busy} title={t('Refresh')}>
      <RefreshCw size={13} /> {t('Refresh')}
    </button>
  );
}

/** Initials for an avatar. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  const letters = words.slice(0, 2).map((w) => cutText(w, 1));
  return letters.join('').toUpperCase() || '?';
}
