// The first-run steps: whether they show, what the business step stores, the
// machine check in plain words, and the consent record of what the operator
// agreed to bring in. Pure, so the flow only renders it.

import { msg, t } from '../../i18n';
import { modelName, type AssetPresence, type HardwareFit } from '../../loops/modelFiles';

export const FIRST_RUN_DONE_KEY = 'first_run_done';
export const BUSINESS_NAME_KEY = 'business_name_v1';
export const FLOW_CONSENT_KEY = 'flow_consent';
/** The hard fact that drafting prompts read as the business's currency. */
export const CURRENCY_FACT = 'currency';

/**
 * Whether the first-run steps open at start: only when the setting could be
 * read and is not true. A store that cannot be read shows nothing (the steps
 * would have nowhere to keep their answers).
 */
export function firstRunPending(read: { ok: true; value: string | null } | { ok: false }): boolean {
  if (!read.ok) return false;
  if (read.value === null) return true;
  try {
    return JSON.parse(read.value) !== true;
  } catch {
    return true;
  }
}

/** Currencies offered first; any other three-letter code may be typed. */
export const COMMON_CURRENCIES = ['SGD', 'MYR', 'IDR', 'VND', 'PHP', 'THB', 'INR', 'CNY', 'TWD', 'HKD', 'AUD', 'USD', 'EUR', 'GBP'] as const;

/** The currency code as stored: three letters, upper case; null when it is not one. */
export function currencyCode(input: string): string | null {
  const c = input.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(c) ? c : null;
}

export type BusinessStep =
  | { ok: true; writes: { cmd: string; args: Record<string, unknown> }[] }
  | { ok: false; problem: string };

/**
 * The calls that keep the business step's answers. An empty name or currency
 * is simply not stored (the step may be left blank); a currency that is not a
 * three-letter code is refused before anything is written.
 */
export function businessStepWrites(name: string, currency: string): BusinessStep {
  const writes: { cmd: string; args: Record<string, unknown> }[] = [];
  const n = name.trim();
  if (n) writes.push({ cmd: 'db_set_setting', args: { key: BUSINESS_NAME_KEY, valueJson: JSON.stringify(n) } });
  if (currency.trim()) {
    const code = currencyCode(currency);
    if (!code) return { ok: false, problem: t('A currency is written as its three-letter code, such as SGD or USD. Nothing was saved.') };
    writes.push({ cmd: 'db_set_hard_fact', args: { key: CURRENCY_FACT, value: code, source: 'user_command' } });
  }
  return { ok: true, writes };
}

export interface MachineCheck {
  tone: 'ok' | 'warn';
  /** One sentence per line: what it means, then memory, disk and the AI files. */
  lines: string[];
}

const MEANS: Record<HardwareFit['verdict'], string> = {
  fits: msg('Enough memory and disk: Korvane can run its AI on this computer.'),
  'low-ram': msg('Not enough memory: the local AI may not start, or may be slow. Close other programs, or connect a cloud model under API keys.'),
  'over-budget': msg('The local AI would need more memory than Korvane allows itself. Connect a cloud model under API keys instead.'),
  'low-disk': msg('Not enough disk space: free some space, then download the AI files.'),
};

/** The machine check, said in words a shop owner reads without a manual. */
export function machineCheck(fit: HardwareFit, assets: AssetPresence[] | null, size: (n: number) => string): MachineCheck {
  const lines = [t(MEANS[fit.verdict]), t('Memory: {free} MB free; {min} MB needed.', { free: fit.free_ram_mb, min: fit.min_ram_mb })];
  if (!fit.disk_known) lines.push(t('Disk: the free space could not be read.'));
  else if (fit.need_bytes === 0) lines.push(t('Disk: {free} free; nothing more to download.', { free: size(fit.free_disk_bytes) }));
  else lines.push(t('Disk: {free} free; {need} needed.', { free: size(fit.free_disk_bytes), need: size(fit.need_bytes) }));
  if (assets) {
    const missing = assets.filter((a) => a.base && !a.present);
    lines.push(
      missing.length === 0
        ? t('AI files: all are on this computer.')
        : t('AI files still to download: {names}.', { names: missing.map((a) => modelName(a)).join('; ') }),
    );
  }
  return { tone: fit.verdict === 'fits' ? 'ok' : 'warn', lines };
}

/**
 * The consent record after the operator agreed to one import: the earlier
 * record kept, this flow's entry stamped with the time. An unreadable earlier
 * record is replaced rather than lost silently in a merge.
 */
export function withConsent(previous: string | null, flow: string, now: number): string {
  let base: Record<string, unknown> = {};
  if (previous !== null) {
    try {
      const p = JSON.parse(previous);
      if (p && typeof p === 'object' && !Array.isArray(p)) base = p as Record<string, unknown>;
    } catch {
      base = {};
    }
  }
  return JSON.stringify({ ...base, [flow]: { agreed_ms: now } });
}

/** A tiny store of whether the first-run steps are open, so Settings can open them again. */
export interface FirstRunState {
  open(): boolean;
  subscribe(fn: () => void): () => void;
  show(): void;
  hide(): void;
}

export function createFirstRunState(): FirstRunState {
  let shown = false;
  const subs = new Set<() => void>();
  const set = (v: boolean) => {
    if (shown === v) return;
    shown = v;
    subs.forEach((fn) => fn());
  };
  return {
    open: () => shown,
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    show: () => set(true),
    hide: () => set(false),
  };
}

/** The one instance the window uses. */
export const firstRun = createFirstRunState();
