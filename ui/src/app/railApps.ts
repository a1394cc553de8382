// The automations that bring a page of their own, as the rail lists them
// under "Apps": only mods that act (acknowledged for their content and
// enabled), in file-name order, at most a few on the rail.

import type { ModEntry } from '../mods/engine';
import { MAX_APPS_ON_RAIL } from '../views/rail';

export interface RailApp {
  /** The mod's id; its view is "mod:" and the id. */
  id: string;
  /** The page's rail label. */
  label: string;
}

export function railApps(entries: readonly ModEntry[]): RailApp[] {
  const out: RailApp[] = [];
  for (const e of entries) {
    if (e.state === 'active' && e.mod.surface) out.push({ id: e.mod.id, label: e.mod.surface.label });
  }
  return out.slice(0, MAX_APPS_ON_RAIL);
}
