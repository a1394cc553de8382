// Whether the coding-agent tool can run a task, read from its status, and
// what the operator has to do in a terminal when it cannot.

export interface ToolStatus {
  installed: boolean;
  runnable: boolean;
  path: string | null;
  version: string | null;
  signedIn: boolean | null;
  email: string | null;
  plan: string | null;
}

/** What the operator does next: install, replace a tool Korvane cannot start, update, or sign in. */
export type ToolAdvice = 'install' | 'reinstall' | 'update' | 'signin';

export interface Readiness {
  /** null: cannot be told (the probes did not answer, or everything is stopped). */
  ready: boolean | null;
  advice: ToolAdvice | null;
}

/** Terminal commands for each piece of advice, shown as they are (never translated). */
export const ADVICE_COMMANDS: Record<ToolAdvice, string[]> = {
  install: ['npm install -g @anthropic-ai/claude-code', 'claude install', 'claude auth login'],
  reinstall: ['claude install', 'claude auth login'],
  update: ['claude update'],
  signin: ['claude auth login'],
};

function majorOf(version: string): number | null {
  const m = /^(\d+)\./.exec(version);
  return m ? Number(m[1]) : null;
}

export function readiness(st: ToolStatus): Readiness {
  if (!st.installed) return { ready: false, advice: 'install' };
  if (!st.runnable) return { ready: false, advice: 'reinstall' };
  if (st.version === null) return { ready: null, advice: null };
  const major = majorOf(st.version);
  if (major === null || major < 2) return { ready: false, advice: 'update' };
  if (st.signedIn === false) return { ready: false, advice: 'signin' };
  if (st.signedIn === null) return { ready: null, advice: null };
  return { ready: true, advice: null };
}
