// Every key the interface keeps in the web view's storage. Local storage lasts
// between runs; session storage lasts for one run.

export const LOCAL = {
  lastView: 'kh-last-view',
  zoom: 'kh-zoom',
  console: 'kh-console',
  lang: 'ui-lang',
  clock: 'ui-clock',
  todayTasks: 'kh-today-tasks',
  assistantThread: 'kh-assistant-thread',
  assistantDrawer: 'kh-assistant-drawer',
  chatDrafts: 'kh-chat-drafts-v1',
  mailDrafts: 'kh-mail-drafts-v1',
  mailSubjects: 'kh-mail-subjects-v1',
  assistantDrafts: 'kh-assistant-drafts-v1',
} as const;

/** One-shot hand-overs from one view to another, and scroll positions. */
export const SESSION = {
  cardJump: 'kh-card-jump',
  chatJump: 'kh-chat-jump',
  customerJump: 'kh-customer-jump',
  calJump: 'kh-cal-jump',
  calBookCustomer: 'kh-cal-book-customer',
  scrollPrefix: 'kh-scroll-',
} as const;

export type KeyValueStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

/** A store that forgets everything, for when the web view refuses storage. */
export function memoryStore(): KeyValueStore {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, String(v)),
    removeItem: (k) => void m.delete(k),
  };
}

function safe(get: () => Storage): KeyValueStore {
  try {
    const s = get();
    s.getItem('kh-probe');
    return s;
  } catch {
    return memoryStore();
  }
}

export const local: KeyValueStore = typeof localStorage !== 'undefined' ? safe(() => localStorage) : memoryStore();
export const session: KeyValueStore = typeof sessionStorage !== 'undefined' ? safe(() => sessionStorage) : memoryStore();

/** Leaves a value for another view to pick up once. */
export function handOver(key: string, value: string, store: KeyValueStore = session): void {
  store.setItem(key, value);
}

/** Takes a hand-over value and removes it. */
export function takeHandOver(key: string, store: KeyValueStore = session): string | null {
  const v = store.getItem(key);
  if (v !== null) store.removeItem(key);
  return v;
}

export function readJson<T>(store: KeyValueStore, key: string, fallback: T): T {
  const raw = store.getItem(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}
