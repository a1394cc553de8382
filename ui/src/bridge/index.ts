// The call bridge: the only way the interface reaches the core. Commands,
// events, per-call channels and the window operations granted to the page.

import { installPageHooks, isShell, send } from './transport';
import { windowIsMaximized } from './window';

export { isShell } from './transport';
export { errorKind, errorText, KIND_WORDS, type ErrorKind } from './errors';
export { setReviewBadge } from './badge';

export type Args = Record<string, unknown>;
export type Invoke = <T = unknown>(cmd: string, args?: Args) => Promise<T>;
export type Unlisten = () => void;

/** The rejection of every call in a plain browser; it names the command. */
export function previewRejection(cmd: string): string {
  return `shell not available: the command ${cmd} runs only inside the Korvane window (preview mode)`;
}

// ---- channels -------------------------------------------------------------

const channels = new Map<number, Channel<unknown>>();
let nextChannelId = 1;

/** A per-call stream from the core; pass it as one argument of a command. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor() {
    this.id = nextChannelId++;
    channels.set(this.id, this as Channel<unknown>);
  }

  /** How the channel travels inside a command's arguments. */
  toJSON(): { __channel: number } {
    channels.set(this.id, this as Channel<unknown>); // passing it again reopens it
    return { __channel: this.id };
  }

  close(): void {
    channels.delete(this.id);
  }
}

export function newChannel<T = unknown>(): Channel<T> {
  return new Channel<T>();
}

// ---- events ---------------------------------------------------------------

const listeners = new Map<string, Set<(payload: unknown) => void>>();

installPageHooks({
  event(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(payload);
      } catch (err) {
        console.error(`[bridge] handler of "${name}" failed`, err);
      }
    }
  },
  channel(id, message) {
    const ch = channels.get(id);
    if (!ch) return;
    try {
      ch.onmessage(message);
    } catch (err) {
      console.error(`[bridge] channel ${id} handler failed`, err);
    }
  },
});

/** Subscribes to a core event; returns the unsubscribe function. Outside the shell: nothing. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): Unlisten {
  if (!isShell()) return () => {};
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const fn = cb as (payload: unknown) => void;
  const first = set.size === 0;
  set.add(fn);
  if (first) {
    send('plugin:event|listen', { event }).catch((err) => console.warn(`[bridge] listen ${event}: ${err}`));
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const s = listeners.get(event);
    if (!s) return;
    s.delete(fn);
    if (s.size === 0) {
      listeners.delete(event);
      send('plugin:event|unlisten', { event }).catch((err) => console.warn(`[bridge] unlisten ${event}: ${err}`));
    }
  };
}

// ---- commands -------------------------------------------------------------

let previewModule: Promise<typeof import('./preview')> | undefined;

/**
 * Calls one command of the core. Resolves with its JSON reply; rejects with the
 * error text itself (a string).
 */
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  if (!isShell()) {
    previewModule ??= import('./preview');
    const answer = (await previewModule).previewAnswer(cmd, args);
    if (answer) return answer.value as T;
    throw previewRejection(cmd);
  }
  try {
    return (await send(cmd, args)) as T;
  } finally {
    for (const v of Object.values(args)) if (v instanceof Channel) v.close();
  }
}

// ---- window ---------------------------------------------------------------

export {
  windowClose,
  windowInnerSize,
  windowIsMaximized,
  windowMinimize,
  windowSetOverlayIcon,
  windowSetZoom,
  windowStartDragging,
  windowToggleMaximize,
  type InnerSize,
} from './window';

/** Calls `cb` after every resize of the window. */
export function onResized(cb: (size: unknown) => void): Unlisten {
  return listen('window-resized', cb);
}

/** Reports the maximized state at once and again after every resize. */
export function watchWindowMaximized(cb: (maximized: boolean) => void): Unlisten {
  let alive = true;
  const check = () =>
    windowIsMaximized().then(
      (m) => alive && cb(m),
      () => alive && cb(false),
    );
  void check();
  const off = onResized(() => void check());
  return () => {
    alive = false;
    off();
  };
}
