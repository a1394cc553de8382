// Interface zoom: Ctrl/Cmd with "+"/"=" and "-" step by 0.1 within 0.6–2,
// Ctrl/Cmd with "0" resets; the factor is stored as text under "kh-zoom".

export const ZOOM_MIN = 0.6;
export const ZOOM_MAX = 2;
export const ZOOM_STEP = 0.1;
export const ZOOM_KEY = 'kh-zoom';

const round1 = (x: number) => Math.round(x * 10) / 10;

/** A stored factor, or 1 when it is missing or out of range. */
export function parseZoom(text: string | null): number {
  if (text === null || text.trim() === '') return 1;
  const z = Number(text);
  return Number.isFinite(z) && z >= ZOOM_MIN && z <= ZOOM_MAX ? z : 1;
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey?: boolean;
}

/** The factor after a key press, or null when the key is not a zoom key. */
export function zoomAfterKey(current: number, e: KeyLike): number | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  switch (e.key) {
    case '+':
    case '=':
      return Math.min(ZOOM_MAX, round1(current + ZOOM_STEP));
    case '-':
    case '_':
      return Math.max(ZOOM_MIN, round1(current - ZOOM_STEP));
    case '0':
      return 1;
    default:
      return null;
  }
}

export interface ZoomDeps {
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  apply: (factor: number) => unknown;
}

export type Zoom = ReturnType<typeof createZoom>;

export function createZoom({ storage, apply }: ZoomDeps) {
  let factor = parseZoom(storage.getItem(ZOOM_KEY));
  const subs = new Set<() => void>();
  return {
    factor: () => factor,
    subscribe(fn: () => void) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    /** At start a stored factor other than 1 is applied. */
    init() {
      if (factor !== 1) void apply(factor);
    },
    /** Handles a key press; true when it was a zoom key. */
    handleKey(e: KeyLike): boolean {
      const next = zoomAfterKey(factor, e);
      if (next === null) return false;
      factor = next;
      try {
        storage.setItem(ZOOM_KEY, String(factor));
      } catch {
        /* storage refused: the factor holds for this run */
      }
      void apply(factor);
      subs.forEach((fn) => fn());
      return true;
    },
  };
}
