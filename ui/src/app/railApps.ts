// The automations that bring a page of their own, as the rail lists them
// under "Apps": read from the mod files, first file wins for an id, at most
// a few on the rail.

import { MAX_APPS_ON_RAIL } from './views';

export interface RailApp {
  /** The mod's id; its view is "mod:" and the id. */
  id: string;
  /** The page's rail label. */
  label: string;
}

const MOD_ID = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const MAX_LABEL = 24;

/** One mod file's page, or null when the file is not a mod with a page. */
export function modSurface(contents: string): RailApp | null {
  let v: unknown;
  try {
    v = JSON.parse(contents);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const surface = o.surface as Record<string, unknown> | undefined;
  if (typeof o.id !== 'string' || !MOD_ID.test(o.id) || typeof o.name !== 'string' || !o.name.trim()) return null;
  if (!surface || typeof surface !== 'object' || Array.isArray(surface)) return null;
  const label = typeof surface.label === 'string' ? surface.label.trim() : '';
  if (!label || [...label].length > MAX_LABEL) return null;
  return { id: o.id, label };
}

/** The apps for the rail, in file-name order; of two files with one id the first counts. */
export function railApps(files: readonly { name: string; contents: string }[]): RailApp[] {
  const seen = new Set<string>();
  const out: RailApp[] = [];
  for (const f of [...files].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    let id: string | null = null;
    try {
      const v = JSON.parse(f.contents) as { id?: unknown };
      id = typeof v?.id === 'string' ? v.id : null;
    } catch {
      id = null;
    }
    if (id === null || seen.has(id)) continue;
    seen.add(id);
    const app = modSurface(f.contents);
    if (app) out.push(app);
  }
  return out.slice(0, MAX_APPS_ON_RAIL);
}
