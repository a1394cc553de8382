// Small display helpers shared by the views.

import { formatDate, formatTime, plural, t } from '../i18n';

/** Local calendar day as YYYY-MM-DD. */
export function isoDate(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function dayFromIso(iso: string): Date {
  const [y, m, d] = iso.split('-').map(Number);
  return new Date(y, (m ?? 1) - 1, d ?? 1);
}

/** A calendar day given as YYYY-MM-DD, written as the operator's language writes a day ("Tue, Dec 22, 2026"). */
export function dayLabel(iso: string): string {
  return formatDate(dayFromIso(iso).getTime(), { weekday: 'short', day: 'numeric', month: 'short', year: 'numeric' });
}

/** The day after `iso`: the lists of days leave out the day given as their end. */
export function nextDay(iso: string): string {
  const d = dayFromIso(iso);
  return isoDate(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime());
}

/** A time of day given as minutes after midnight. */
export function minutesLabel(min: number): string {
  const d = new Date(2000, 0, 1, Math.floor(min / 60), min % 60);
  return formatTime(d.getTime());
}

/** "just now", "5 min ago", a time today, or a date. */
export function whenLabel(ms: number, now = Date.now()): string {
  const diff = now - ms;
  if (diff >= 0 && diff < 60_000) return t('just now');
  if (diff >= 0 && diff < 3_600_000) return plural('1 min ago', '{n} min ago', Math.floor(diff / 60_000));
  if (isoDate(ms) === isoDate(now)) return formatTime(ms);
  return formatDate(ms, { day: 'numeric', month: 'short' });
}

export function bytesLabel(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

/** A settings value (JSON text) read back; null when absent or unreadable. */
export function parseSetting<T>(text: unknown): T | null {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    return null;
  }
}

export function newId(prefix: string): string {
  const rnd = crypto.getRandomValues(new Uint32Array(2));
  return `${prefix}-${Date.now().toString(36)}-${rnd[0].toString(36)}${rnd[1].toString(36)}`;
}
