// A new automation goes into the automations folder only through an approved
// card: the file is checked for the shape of a mod here, proposed, and
// written by the core once the operator approves it.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import type { Admit, CardQueue } from '../queue/queue';
import { cardHash } from '../queue/record';
import type { ReportError } from './errorReports';

export const MOD_CREATE = 'mod-create';

const MOD_ID = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;

export type ModProblem = 'json' | 'id' | 'name' | 'shape';

/** The mod's id and name, or what is wrong with the text. */
export function checkModText(text: string): { id: string; name: string } | { problem: ModProblem } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return { problem: 'json' };
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { problem: 'json' };
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || !MOD_ID.test(o.id)) return { problem: 'id' };
  if (typeof o.name !== 'string' || !o.name.trim()) return { problem: 'name' };
  // A reactive rule has both "when" and "do"; a page has "surface"; a mod is one or both.
  const rule = 'when' in o || 'do' in o;
  if ((rule && !('when' in o && 'do' in o)) || (!rule && !('surface' in o))) return { problem: 'shape' };
  return { id: o.id, name: o.name.trim() };
}

export interface ModCardTexts {
  title: string;
  subtitle: string;
  body: string[];
  stakes: string[];
}

export function proposeModCreate(admit: Admit, mod: { id: string; contents: string }, texts: ModCardTexts) {
  return admit({
    kind: 'decision',
    title: texts.title,
    subtitle: texts.subtitle,
    body: texts.body,
    source: { kind: 'manual', ref: `modcreate-${mod.id}` },
    hash: `mod-create:${mod.id}:${cardHash(mod.contents)}`,
    handler: MOD_CREATE,
    handlerPayload: { fileName: `${mod.id}.json`, contents: mod.contents },
    stakes: texts.stakes,
    stakesTone: 'attention',
  });
}

export function registerModCreate(deps: {
  queue: Pick<CardQueue, 'registerHandler'>;
  invoke: Invoke;
  report: ReportError;
  onWritten?: (fileName: string, contents: string) => void;
  failed?: (error: string) => void;
}): void {
  deps.queue.registerHandler(MOD_CREATE, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      const p = card.handlerPayload as { fileName?: unknown; contents?: unknown } | undefined;
      if (!p || typeof p.fileName !== 'string' || typeof p.contents !== 'string') {
        deps.report('mod', `automation card ${card.id} carries no file; nothing was written`);
        return;
      }
      try {
        await deps.invoke('write_mod', { fileName: p.fileName, contents: p.contents });
        deps.onWritten?.(p.fileName, p.contents);
      } catch (err) {
        deps.report('mod', err);
        deps.failed?.(errorText(err));
      }
    },
  });
}
