// The previous app's memory file: found at start, it is offered as a card, and
// approving the card (or the Memory page's button) brings it in as a durable
// job, so an import cut short by a crash runs again at the next start. The
// imported rows then get their search vectors from the re-embedding sweep.

import type { Invoke } from '../bridge';
import type { Admit, CardQueue } from '../queue/queue';
import type { ReportError } from './errorReports';
import type { Jobs } from './jobs';

export const V1_IMPORT = 'v1-import';
export const V1_IMPORT_JOB = { key: 'v1-import', kind: 'v1-import' } as const;

export interface V1Probe {
  found: boolean;
  path: string;
  facts: number;
  episodes: number;
  records: number;
  hard_facts: number;
}

export interface V1Report {
  facts_imported: number;
  facts_already: number;
  episodes_imported: number;
  episodes_already: number;
  records_imported: number;
  records_already: number;
  hard_facts_imported: number;
  hard_facts_already: number;
  failed: number;
  first_failure: string | null;
}

export interface V1CardTexts {
  title: string;
  body: (probe: V1Probe) => string[];
  stakes: string;
}

export const V1_CARD_TEXTS: V1CardTexts = {
  title: 'Bring in the memory of your old Korvane app?',
  body: (p) => [`It holds ${p.facts + p.episodes} facts, ${p.records} files and ${p.hard_facts} fixed facts.`, 'They are copied; the old file is left as it is.'],
  stakes: 'Bringing them in twice copies nothing twice.',
};

export interface V1ImportDeps {
  invoke: Invoke;
  admit: Admit;
  queue: Pick<CardQueue, 'registerHandler' | 'getAll'>;
  jobs: Pick<Jobs, 'register' | 'run'>;
  report: ReportError;
  /** The re-embedding sweep that gives imported rows their vectors. */
  sweep: () => Promise<void>;
  texts?: () => V1CardTexts;
  refused?: (cardId: string, err: unknown) => void;
}

export function createV1Import(deps: V1ImportDeps) {
  const { invoke, report } = deps;
  const texts = deps.texts ?? (() => V1_CARD_TEXTS);
  let last: V1Report | null = null;
  // The page runs the import through its own call, which shows a refusal where it was asked for.
  let via: Invoke = invoke;

  deps.jobs.register(V1_IMPORT_JOB.kind, async () => {
    last = await via<V1Report>('v1_import_run');
    await deps.sweep();
  });

  /** Runs the import under its job row; the report of this run. */
  async function run(call: Invoke = invoke): Promise<V1Report> {
    last = null;
    via = call;
    try {
      await deps.jobs.run(V1_IMPORT_JOB.key, V1_IMPORT_JOB.kind, null);
    } finally {
      via = invoke;
    }
    if (!last) throw 'import: the import ended without a report';
    return last;
  }

  deps.queue.registerHandler(V1_IMPORT, {
    async onDecision(card, status) {
      if (status !== 'approved') return;
      try {
        await run();
      } catch (err) {
        report('memory', err);
        deps.refused?.(card.id, err);
      }
    },
  });

  return {
    run,
    /** At start: an old memory file with something in it is offered once as a card. */
    async offer(): Promise<string | null> {
      let probe: V1Probe;
      try {
        probe = await invoke<V1Probe>('v1_import_probe');
      } catch (err) {
        report('memory', err);
        return null;
      }
      if (!probe.found || probe.facts + probe.episodes + probe.records + probe.hard_facts === 0) return null;
      const hash = `${V1_IMPORT}:${probe.path}`;
      if (deps.queue.getAll().some((c) => c.hash === hash)) return null;
      const x = texts();
      const r = deps.admit({
        kind: 'decision',
        title: x.title,
        body: x.body(probe),
        source: { kind: 'system', ref: 'v1-import' },
        hash,
        handler: V1_IMPORT,
        handlerPayload: { path: probe.path },
        stakes: [x.stakes],
        stakesTone: 'calm',
      });
      return r.admitted ? r.id : null;
    },
  };
}

export type V1Import = ReturnType<typeof createV1Import>;
