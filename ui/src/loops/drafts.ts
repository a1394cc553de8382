// Unsent texts per conversation, mail or thread, kept across runs: one JSON
// object keyed "t:" + the item's id, at most 50 entries, the oldest dropped first.

import type { KeyValueStore } from './storage';

export const DRAFTS_MAX = 50;

export interface DraftStore {
  get(id: string): string;
  set(id: string, text: string): void;
}

export function createDraftStore(store: KeyValueStore, key: string, opts: { refuseCommands?: boolean } = {}): DraftStore {
  const read = (): Record<string, string> => {
    try {
      const v = JSON.parse(store.getItem(key) ?? '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch {
      return {};
    }
  };
  return {
    get(id) {
      const v = read()[`t:${id}`];
      return typeof v === 'string' ? v : '';
    },
    set(id, text) {
      const all = read();
      const k = `t:${id}`;
      delete all[k];
      // A chat text that starts with "/" is a command to the interface, not a draft.
      if (text !== '' && !(opts.refuseCommands && text.startsWith('/'))) all[k] = text;
      const keys = Object.keys(all);
      for (const old of keys.slice(0, Math.max(0, keys.length - DRAFTS_MAX))) delete all[old];
      try {
        store.setItem(key, JSON.stringify(all));
      } catch {
        // Storage full or refused: the draft lives only on screen.
      }
    },
  };
}
