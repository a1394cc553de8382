// Fixtures shared by the tests of the mods: the guide's own examples, and a
// local zone with a daylight-saving gap.

import { readFileSync } from 'node:fs';
import type { LocalZone } from './schedule';

// The complete examples of the folder's guide, cut out of the guide text the
// core writes, so the tests follow the guide as operators copy from it.
const GUIDE = readFileSync(new URL('../../../src/desktop/mods_guide.cpp', import.meta.url), 'utf8');

function isMod(text: string): boolean {
  try {
    return typeof (JSON.parse(text) as { id?: unknown }).id === 'string';
  } catch {
    return false;
  }
}

/** Each whole mod among the guide's JSON blocks, by its id. */
export const GUIDE_EXAMPLES: Record<string, string> = Object.fromEntries(
  [...GUIDE.matchAll(/```json\n([\s\S]*?)\n```/g)]
    .map((m) => m[1])
    .filter(isMod)
    .map((text) => [(JSON.parse(text) as { id: string }).id, text]),
);

// A zone one hour ahead of UTC that moves to two hours at 2027-03-28 01:00 UTC:
// local 02:00 to 03:00 that night does not exist.
export const GAP_UTC = Date.UTC(2027, 2, 28, 1, 0);
const H = 3_600_000;
export const gapZone: LocalZone = {
  date(ms) {
    const local = new Date(ms + (ms < GAP_UTC ? H : 2 * H));
    return { year: local.getUTCFullYear(), month: local.getUTCMonth(), day: local.getUTCDate() };
  },
  instant(y, mo, d, h, mi) {
    const wall = Date.UTC(y, mo, d, h, mi);
    if (wall - H < GAP_UTC) return wall - H;
    if (wall - 2 * H >= GAP_UTC) return wall - 2 * H;
    return wall - H; // inside the gap: read with the offset before it, which lands after the gap
  },
};
