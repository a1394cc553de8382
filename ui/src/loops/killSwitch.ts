// The interface's own pause state, kept in step with the core's panic stop.
// Stop takes effect in the interface at once, before the core has answered.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';

export interface KillSwitchEvent {
  paused: boolean;
  origin: 'command' | 'hotkey' | string;
}

export interface PauseTexts {
  haltedByHotkey: string;
  resumedByHotkey: string;
  stopFailed: (error: string) => string;
  resumeFailed: (error: string) => string;
}

export interface PauseState {
  paused(): boolean;
  subscribe(fn: () => void): () => void;
  /** Reads the core's state at start; a failure counts as not paused. */
  init(): Promise<void>;
  onEvent(ev: KillSwitchEvent): void;
  /** Registers work to cancel when STOP (the button or the hotkey) pauses everything. */
  addPauseHook(fn: () => void): () => void;
  /** Registers work to take up again once the core has resumed (Resume, or the hotkey). */
  addResumeHook(fn: () => void): () => void;
  stop(): Promise<void>;
  resume(): Promise<void>;
}

export interface PauseDeps {
  invoke: Invoke;
  /** Adds a status line; the id it answers lets the halted line be taken back. */
  status: (tone: 'info' | 'warn' | 'error', text: string) => number | void;
  /** Takes a status line back once what it says is no longer true. */
  withdraw?: (id: number) => void;
  texts: () => PauseTexts;
  /** A failed Stop or Resume, for the error reports. */
  onFailure?: (err: unknown) => void;
  /** Each change the core announced, once (for History). */
  record?: (paused: boolean, origin: string) => void;
}

export function createPauseState({ invoke, status, withdraw, texts, onFailure, record }: PauseDeps): PauseState {
  let paused = false;
  // The "everything is halted" line: it must not outlive the halt.
  let haltedLine: number | null = null;
  // The core's state as last recorded: Stop shows at once, before the core's event.
  let recorded: boolean | null = null;
  const subs = new Set<() => void>();
  const hooks = new Set<() => void>();
  const resumeHooks = new Set<() => void>();
  const set = (p: boolean) => {
    if (p === paused) return;
    paused = p;
    if (!p && haltedLine !== null) {
      withdraw?.(haltedLine);
      haltedLine = null;
    }
    subs.forEach((fn) => fn());
  };
  const runHooks = (which = hooks) => {
    for (const h of [...which]) {
      try {
        h();
      } catch (err) {
        console.error('[pause] hook failed', err);
      }
    }
  };

  return {
    paused: () => paused,
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    async init() {
      try {
        set((await invoke<boolean>('kill_switch_status')) === true);
        recorded = paused;
      } catch {
        set(false);
      }
    },
    onEvent(ev) {
      set(ev.paused === true);
      if (recorded !== paused) {
        recorded = paused;
        record?.(paused, ev.origin);
      }
      if (ev.origin === 'hotkey') {
        const line = status(ev.paused ? 'warn' : 'info', ev.paused ? texts().haltedByHotkey : texts().resumedByHotkey);
        if (ev.paused && typeof line === 'number') haltedLine = line;
        runHooks(ev.paused ? hooks : resumeHooks);
      }
    },
    addPauseHook(fn) {
      hooks.add(fn);
      return () => hooks.delete(fn);
    },
    addResumeHook(fn) {
      resumeHooks.add(fn);
      return () => resumeHooks.delete(fn);
    },
    async stop() {
      set(true);
      // The button is the same panic stop as the hotkey: held sends, cloud
      // work and standing grants go at once, whatever the core answers.
      runHooks(hooks);
      try {
        await invoke('pause_all');
      } catch (err) {
        status('error', texts().stopFailed(errorText(err)));
        onFailure?.(err);
      }
    },
    async resume() {
      set(false);
      try {
        await invoke('resume_all');
      } catch (err) {
        status('error', texts().resumeFailed(errorText(err)));
        onFailure?.(err);
        return;
      }
      runHooks(resumeHooks);
    },
  };
}
