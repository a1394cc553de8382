// The cloud lane: which providers have a working key and which models they
// offer (remembered per provider), the operator's one explicit model choice,
// and one cloud request: checked against the pause state, redacted on this
// computer first, sent, logged in the usage log, and droppable by Cancel.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import { codePointLength } from '../cut';
import type { ReportError } from './errorReports';
import { logUsage, runLocalTask, USAGE_PURPOSE } from './usage';
import { realClock, type Clock } from '../queue/clock';

export const CLOUD_PROVIDERS = ['anthropic', 'openai', 'custom'] as const;
export type CloudProvider = (typeof CLOUD_PROVIDERS)[number];

export const CHOICE_KEY = 'connected_cloud_model';
export const modelsKey = (p: CloudProvider) => `cloud_models_${p}`;
export const validationKey = (p: CloudProvider) => `cloud_validation_${p}`;

/** The core's own refusal while everything is stopped; the interface refuses with the same words first. */
export const CLOUD_PAUSED = 'cloud-model: paused (panic-stop). Cloud egress refused; nothing was sent';

export interface CloudModelEntry {
  id: string;
  display_name?: string;
  max_input_tokens?: number;
  max_tokens?: number;
}

/** The models a provider listed the last time its key was checked. */
export interface RememberedModels {
  models: CloudModelEntry[];
  listed_ms: number;
}

/** The outcome of the last key check: a failed listing means the key does not work. */
export interface KeyValidation {
  ok: boolean;
  checked_ms: number;
  error?: string;
}

export interface CloudChoice {
  provider: CloudProvider;
  model: string;
}

export const isProvider = (v: unknown): v is CloudProvider => typeof v === 'string' && (CLOUD_PROVIDERS as readonly string[]).includes(v);

function parseJson(text: string | null | undefined): unknown {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const obj = (v: unknown): Record<string, unknown> | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export function parseChoice(text: string | null | undefined): CloudChoice | null {
  const o = obj(parseJson(text));
  if (!o || !isProvider(o.provider) || typeof o.model !== 'string' || o.model.trim() === '') return null;
  return { provider: o.provider, model: o.model };
}

export function parseRemembered(text: string | null | undefined): RememberedModels | null {
  const o = obj(parseJson(text));
  if (!o || !Array.isArray(o.models)) return null;
  const models: CloudModelEntry[] = [];
  for (const m of o.models) {
    const e = obj(m);
    if (!e || typeof e.id !== 'string' || e.id === '') continue;
    models.push({ id: e.id, ...(typeof e.display_name === 'string' ? { display_name: e.display_name } : {}) });
  }
  return { models, listed_ms: typeof o.listed_ms === 'number' ? o.listed_ms : 0 };
}

export function parseValidation(text: string | null | undefined): KeyValidation | null {
  const o = obj(parseJson(text));
  if (!o || typeof o.ok !== 'boolean') return null;
  return { ok: o.ok, checked_ms: typeof o.checked_ms === 'number' ? o.checked_ms : 0, ...(typeof o.error === 'string' ? { error: o.error } : {}) };
}

/** What the model picker may offer: the models of providers whose last key check passed. */
export interface CloudCatalog {
  choice: CloudChoice | null;
  remembered: Partial<Record<CloudProvider, RememberedModels>>;
  validation: Partial<Record<CloudProvider, KeyValidation>>;
}

/** The choice, when its provider's key last worked and that provider listed the model. */
export function usableChoice(c: CloudCatalog): CloudChoice | null {
  const ch = c.choice;
  if (!ch || c.validation[ch.provider]?.ok !== true) return null;
  return c.remembered[ch.provider]?.models.some((m) => m.id === ch.model) ? ch : null;
}

export async function loadCatalog(invoke: Invoke): Promise<CloudCatalog> {
  const get = (key: string) => invoke<string | null>('db_get_setting', { key });
  const out: CloudCatalog = { choice: parseChoice(await get(CHOICE_KEY)), remembered: {}, validation: {} };
  for (const p of CLOUD_PROVIDERS) {
    const r = parseRemembered(await get(modelsKey(p)));
    if (r) out.remembered[p] = r;
    const v = parseValidation(await get(validationKey(p)));
    if (v) out.validation[p] = v;
  }
  return out;
}

/**
 * Lists a provider's models (the zero-cost key check), remembers the list and
 * the outcome, and answers the list; a failed listing is remembered as a key
 * that does not work, and its error is thrown on.
 */
export async function listAndRemember(invoke: Invoke, provider: CloudProvider, clock: Pick<Clock, 'now'> = realClock): Promise<CloudModelEntry[]> {
  const save = (key: string, value: unknown) => invoke('db_set_setting', { key, valueJson: JSON.stringify(value) });
  let models: CloudModelEntry[];
  try {
    models = await invoke<CloudModelEntry[]>('cloud_models_list', { provider });
  } catch (err) {
    await save(validationKey(provider), { ok: false, checked_ms: clock.now(), error: errorText(err) }).catch(() => {});
    throw err;
  }
  await save(modelsKey(provider), { models, listed_ms: clock.now() });
  await save(validationKey(provider), { ok: true, checked_ms: clock.now() });
  return models;
}

/** Stores the operator's pick (null clears it). Only a pick from a listing is ever stored. */
export function saveChoice(invoke: Invoke, choice: CloudChoice | null): Promise<unknown> {
  if (!choice) return invoke('db_delete_setting', { key: CHOICE_KEY });
  return invoke('db_set_setting', { key: CHOICE_KEY, valueJson: JSON.stringify(choice) });
}

/** A key removed: its provider's remembered models and check go with it, and so does a pick of them. */
export async function forgetProvider(invoke: Invoke, provider: CloudProvider, choice: CloudChoice | null): Promise<void> {
  await invoke('db_delete_setting', { key: modelsKey(provider) });
  await invoke('db_delete_setting', { key: validationKey(provider) });
  if (choice?.provider === provider) await saveChoice(invoke, null);
}

// ---- one request ----------------------------------------------------------

export interface CloudMessage {
  role: string;
  content: string;
}

/** A tool the model may call: a name the provider accepts, what it does, and its arguments' JSON schema. */
export interface CloudToolDef {
  name: string;
  description: string;
  input_schema: unknown;
}

export interface CloudCompletion {
  text: string;
  stop_reason?: string;
  tool_calls: { id: string; name: string; input_json: string }[];
}

/** Thrown when the operator cancelled: the answer, if one comes, is dropped. */
export class CloudCancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

/** Thrown when a text could not be redacted: nothing was sent. */
export class RedactionRefused extends Error {
  constructor(readonly cause: string) {
    super(cause);
  }
}

export interface CloudAskDeps {
  invoke: Invoke;
  isPaused: () => boolean;
  /** The text as it may leave this computer (the local redaction), or a refusal. */
  redact: (text: string) => Promise<string>;
  /** Files a usage row that could not be written. */
  report?: ReportError;
  clock?: Pick<Clock, 'now'>;
}

export interface CloudAsk {
  choice: CloudChoice;
  /** System texts first, then the user and assistant turns, oldest first. */
  messages: CloudMessage[];
  /** What the usage row says it was for; "cloud ask" when not given. */
  purpose?: string;
  /** Tools the model may call; none when absent or empty. */
  tools?: CloudToolDef[];
}

/** The request as cloud_complete takes it: system texts joined into `system`, the turns as messages, the tools if any. */
export function cloudPayload(messages: CloudMessage[], tools: readonly CloudToolDef[] = []): { system?: string; messages: CloudMessage[]; tools?: CloudToolDef[] } {
  const system = messages.filter((m) => m.role === 'system').map((m) => m.content);
  const turns = messages.filter((m) => m.role === 'user' || m.role === 'assistant');
  return {
    ...(system.length ? { system: system.join('\n\n') } : {}),
    messages: turns,
    ...(tools.length ? { tools: [...tools] } : {}),
  };
}

export function createCloudLane(deps: CloudAskDeps) {
  const { invoke, isPaused, redact } = deps;
  const clock = deps.clock ?? realClock;
  const running = new Set<{ cancelled: boolean }>();

  async function redactAll(messages: CloudMessage[]): Promise<CloudMessage[]> {
    const out: CloudMessage[] = [];
    for (const m of messages) {
      try {
        out.push({ role: m.role, content: await redact(m.content) });
      } catch (err) {
        throw new RedactionRefused(errorText(err));
      }
    }
    return out;
  }

  return {
    /**
     * One completion at the chosen model. The returned `cancel` drops the
     * request: before it is sent nothing leaves; once sent, its answer is
     * thrown away when it comes (the provider cannot be told to stop).
     */
    ask(req: CloudAsk): { done: Promise<CloudCompletion>; cancel: () => void } {
      const job = { cancelled: false };
      running.add(job);
      const check = () => {
        if (job.cancelled) throw new CloudCancelled();
        if (isPaused()) throw CLOUD_PAUSED;
      };
      const done = (async () => {
        check();
        const sent = cloudPayload(await redactAll(req.messages), req.tools);
        check();
        const started = clock.now();
        const out = await invoke<CloudCompletion>('cloud_complete', {
          provider: req.choice.provider,
          model: req.choice.model,
          redactedPayload: sent,
        });
        const promptChars = sent.messages.reduce((n, m) => n + codePointLength(m.content), sent.system ? codePointLength(sent.system) : 0);
        logUsage(invoke, deps.report, {
          ts: started,
          lane: 'cloud',
          purpose: req.purpose ?? USAGE_PURPOSE.cloud,
          provider: req.choice.provider,
          model_id: req.choice.model,
          prompt_chars: promptChars,
          completion_chars: codePointLength(out?.text ?? ''),
          prompt_tokens: null,
          completion_tokens: null,
          took_ms: clock.now() - started,
        });
        if (job.cancelled) throw new CloudCancelled();
        return out;
      })().finally(() => running.delete(job));
      return {
        done,
        cancel: () => {
          job.cancelled = true;
        },
      };
    },
    /** The STOP hotkey's pause hook: every cloud request in progress is dropped. */
    cancelAll(): void {
      for (const job of running) job.cancelled = true;
    },
    busy: () => running.size > 0,
  };
}

export type CloudLane = ReturnType<typeof createCloudLane>;

/**
 * The local redaction a cloud request goes through: the PII floor and the
 * local model's redaction task. A locked redaction (the start-up canary
 * failed) refuses, so nothing leaves unredacted. Texts already redacted
 * this session are not redacted again.
 */
export function createRedactor(deps: {
  invoke: Invoke;
  ensureModel: () => Promise<void>;
  locked: () => boolean;
  lockedText: string;
  cacheMax?: number;
  /** Files a usage row that could not be written. */
  report?: ReportError;
}) {
  const cache = new Map<string, string>();
  const max = deps.cacheMax ?? 200;
  return async (text: string): Promise<string> => {
    if (text.trim() === '') return text;
    const hit = cache.get(text);
    if (hit !== undefined) return hit;
    if (deps.locked()) throw deps.lockedText;
    await deps.ensureModel();
    const r = await runLocalTask(deps.invoke, deps.report, 'redact_pii', text);
    if (typeof r?.raw !== 'string') throw 'the redaction answered nothing';
    if (cache.size >= max) cache.delete(cache.keys().next().value as string);
    cache.set(text, r.raw);
    return r.raw;
  };
}
