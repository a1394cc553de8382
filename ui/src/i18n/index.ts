// Interface languages. English is built in; every other language is one chunk,
// loaded when chosen, that maps text ids (see text-id.mjs) to translations.

import { textId } from './text-id.mjs';

export { textId } from './text-id.mjs';

export const LANGUAGES = [
  { code: 'en', name: 'English', locale: 'en-US' },
  { code: 'ms', name: 'Bahasa Melayu', locale: 'ms-SG' },
  { code: 'id', name: 'Bahasa Indonesia', locale: 'id-ID' },
  { code: 'vi', name: 'Tiếng Việt', locale: 'vi-VN' },
  { code: 'fil', name: 'Filipino', locale: 'fil-PH' },
  { code: 'th', name: 'ไทย', locale: 'th-TH-u-ca-gregory-nu-latn' },
  { code: 'ta', name: 'தமிழ்', locale: 'ta-SG' },
  { code: 'zh-Hans', name: '简体中文', locale: 'zh-Hans-SG' },
  { code: 'zh-Hant', name: '繁體中文', locale: 'zh-Hant-TW' },
] as const;

export type Lang = (typeof LANGUAGES)[number]['code'];

type Chunk = { default: Record<string, string> };

const chunkLoaders: Record<Exclude<Lang, 'en'>, () => Promise<Chunk>> = {
  ms: () => import('virtual:lang/ms'),
  id: () => import('virtual:lang/id'),
  vi: () => import('virtual:lang/vi'),
  fil: () => import('virtual:lang/fil'),
  th: () => import('virtual:lang/th'),
  ta: () => import('virtual:lang/ta'),
  'zh-Hans': () => import('virtual:lang/zh-Hans'),
  'zh-Hant': () => import('virtual:lang/zh-Hant'),
};

export function isLang(code: unknown): code is Lang {
  return typeof code === 'string' && LANGUAGES.some((l) => l.code === code);
}

let current: Lang = 'en';
let dict: Record<string, string> = {};
const idCache = new Map<string, string>();
const subscribers = new Set<() => void>();

export function currentLang(): Lang {
  return current;
}

/** The locale tag used for dates and numbers in the current language. */
export function localeTag(lang: Lang = current): string {
  return LANGUAGES.find((l) => l.code === lang)!.locale;
}

/** Loads the language's chunk (if any) and makes it current. */
export async function setLanguage(lang: Lang): Promise<void> {
  const next = lang === 'en' ? {} : (await chunkLoaders[lang]()).default;
  current = lang;
  dict = next;
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
  for (const fn of [...subscribers]) fn();
}

export function onLanguageChange(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

export type Vars = Record<string, string | number>;

function idOf(text: string): string {
  let id = idCache.get(text);
  if (id === undefined) {
    id = textId(text);
    idCache.set(text, id);
  }
  return id;
}

function fill(text: string, vars?: Vars): string {
  if (!vars) return text;
  return text.replace(/\{([a-z][a-z0-9_]*)\}/g, (whole, name: string) =>
    name in vars ? formatVar(vars[name]) : whole,
  );
}

function formatVar(v: string | number): string {
  return typeof v === 'number' ? formatNumber(v) : v;
}

/** Translates an English interface text and fills its {placeholders}. */
export function t(text: string, vars?: Vars): string {
  return fill(dict[idOf(text)] ?? text, vars);
}

/**
 * A counted text: the singular form only when the language's plural rule says
 * "one" and the count is 1. The count fills {n}.
 */
export function plural(one: string, other: string, n: number, vars?: Vars): string {
  const rule = new Intl.PluralRules(localeTag()).select(n);
  const form = rule === 'one' && n === 1 ? one : other;
  return t(form, { n, ...vars });
}

/** Marks a text for translation where it is defined; translate it with t() where shown. */
export function msg<T extends string>(text: T): T {
  return text;
}

// Building a formatter is far dearer than using one (a list re-rendered on
// every keystroke would build dozens), so each locale and option set keeps
// the one it built.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();

function numberFormat(): Intl.NumberFormat {
  const key = `n|${localeTag()}`;
  let f = formatters.get(key) as Intl.NumberFormat | undefined;
  if (!f) formatters.set(key, (f = new Intl.NumberFormat(localeTag())));
  return f;
}

function dateFormat(opts: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `d|${localeTag()}|${JSON.stringify(opts)}`;
  let f = formatters.get(key) as Intl.DateTimeFormat | undefined;
  if (!f) formatters.set(key, (f = new Intl.DateTimeFormat(localeTag(), opts)));
  return f;
}

export function formatNumber(n: number): string {
  return numberFormat().format(n);
}

export type Clock = '12' | '24';
let clock: Clock | null = null;

/** Sets the clock style; null follows the language's habit. */
export function setClock(c: Clock | null): void {
  clock = c;
  for (const fn of [...subscribers]) fn();
}

export function formatTime(ms: number): string {
  const opts: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
  if (clock) opts.hour12 = clock === '12';
  return dateFormat(opts).format(new Date(ms));
}

export function formatDate(ms: number, opts: Intl.DateTimeFormatOptions = { dateStyle: 'medium' }): string {
  return dateFormat(opts).format(new Date(ms));
}

export function formatDateTime(ms: number): string {
  return `${formatDate(ms)} ${formatTime(ms)}`;
}
