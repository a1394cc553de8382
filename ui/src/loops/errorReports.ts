// The one door for failures the interface reports to the store. Per source and
// kind at most five reports go out in a minute; the rest are counted and the
// count rides on the next report that is written.

import type { Invoke } from '../bridge';
import { errorKind, errorText } from '../bridge/errors';
import { cutText } from '../cut';
import { realClock, type Clock } from '../queue/clock';

export const REPORT_WINDOW_MS = 60_000;
export const REPORTS_PER_WINDOW = 5;
export const REPORT_MESSAGE_MAX = 500;

interface Window {
  start: number;
  written: number;
  dropped: number;
}

export type ReportError = (source: string, err: unknown) => void;

export function createErrorReporter(invoke: Invoke, clock: Pick<Clock, 'now'> = realClock): ReportError {
  const windows = new Map<string, Window>();
  return (source, err) => {
    const kind = errorKind(err) ?? 'unknown';
    const now = clock.now();
    const key = `${source}\u0000${kind}`;
    let w = windows.get(key);
    if (!w || now - w.start >= REPORT_WINDOW_MS) {
      w = { start: now, written: 0, dropped: w?.dropped ?? 0 };
      windows.set(key, w);
    }
    if (w.written >= REPORTS_PER_WINDOW) {
      w.dropped++;
      return;
    }
    w.written++;
    const droppedSinceLast = w.dropped;
    w.dropped = 0;
    invoke('db_report_error', {
      source,
      kind,
      message: cutText(errorText(err), REPORT_MESSAGE_MAX),
      droppedSinceLast,
      ts: now,
    }).catch(() => {
      // A report that cannot be stored is not reported again.
    });
  };
}
