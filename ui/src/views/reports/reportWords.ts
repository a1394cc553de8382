// An error report in the operator's words: where it happened and what kind
// of trouble it was. The stored source and kind words stay for support.

import { KIND_WORDS, type ErrorKind } from '../../bridge/errors';
import { msg, t } from '../../i18n';
import { ARCHETYPE_INFO, HANDLER_ARCHETYPE } from '../../queue/archetype';
import { isAutomationView, isRailView, OFF_RAIL, viewLabel } from '../rail';

const SOURCES: Record<string, string> = {
  boot: msg('Start-up'),
  card: msg('Approvals'),
  practice: msg('Practice cards'),
  send: msg('Sending'),
  screen: msg('Screen watch'),
  webchat: msg('Web chat'),
  mail: msg('Email'),
  provider: msg('Agents'),
  assistant: msg('AI Assistant'),
  calc: msg('Calculator'),
  models: msg('Model files'),
  pause: msg('Stop and Resume'),
  feed: msg('History'),
  scheduler: msg('Background work'),
  usage: msg('Model usage'),
  sweep: msg('Backups'),
  db: msg('Backups'),
  ui: msg('Korvane'),
};

const KINDS: Record<ErrorKind | 'unknown', string> = {
  db: msg('Data file'),
  'local-model': msg('Local model'),
  grammar: msg('Local model'),
  'action-token': msg('Approval'),
  act: msg('Approved action'),
  kitchen: msg('Local model'),
  embedding: msg('Search'),
  mcp: msg('Connected service'),
  'mcp-offline': msg('Connected service'),
  'mcp-signin-timeout': msg('Connected service'),
  'mcp-signin-declined': msg('Connected service'),
  'mcp-throttled': msg('Connected service'),
  web: msg('Web chat'),
  window: msg('Window'),
  'window-not-found': msg('Window'),
  ocr: msg('Reading text'),
  uia: msg('Form fill'),
  'cloud-model': msg('Cloud model'),
  export: msg('Saving a file'),
  mod: msg('Automations'),
  download: msg('Download'),
  integrity: msg('Checking the file'),
  import: msg('Older memories'),
  restore: msg('Restore'),
  mail: msg('Email'),
  'mail-auth': msg('Email sign-in'),
  'mail-unreachable': msg('Email'),
  'mail-throttled': msg('Email'),
  provider: msg('Coding agent'),
  unknown: msg('Other'),
};

/** Where a report was met, in words. */
export function sourceWords(source: string): string {
  if (source in SOURCES) return t(SOURCES[source]);
  if (isRailView(source) || source in OFF_RAIL) return t(viewLabel(source as Parameters<typeof viewLabel>[0]));
  if (isAutomationView(source)) return t('Automations');
  return t('Korvane');
}

/** The kind of trouble, in words. */
export function kindWords(kind: string): string {
  return t((KINDS as Record<string, string>)[kind] ?? KINDS.unknown);
}

/** The report's message as the refusal reader wants it: with its kind word in front. */
export function reportedError(kind: string, message: string): string {
  return (KIND_WORDS as readonly string[]).includes(kind) && !message.startsWith(`${kind}: `) && !/^[a-z-]+: /.test(message) ? `${kind}: ${message}` : message;
}

/** Which models a usage row counts, in words; an unknown lane shows as written. */
export function laneWords(lane: string): string {
  switch (lane) {
    case 'local':
      return t('On this computer');
    case 'embed':
      return t('Search');
    case 'cloud':
      return t('Cloud');
    default:
      return lane;
  }
}

// The local model's tasks (the usage rows' "bullet " purposes), in words.
const TASKS: Record<string, string> = {
  classify: msg('Sorting what is on screen'),
  redact_pii: msg('Taking out personal details'),
  extract_conversation: msg('Reading a chat on screen'),
  draft_reply: msg('Drafting a reply'),
  extract_identity_spans: msg('Finding names and numbers'),
  classify_identity_term: msg('Finding names and numbers'),
  redact_residue: msg('Taking out personal details'),
  triage_message: msg('Sorting a message'),
  extract_commitment: msg('Spotting a booking in a chat'),
  classify_card: msg('Sorting a card'),
  classify_document: msg('Sorting a document'),
  price_extract: msg('Reading prices'),
  canary: msg('Checking the local model'),
};

/**
 * What a model request was for, in words. Rows written by earlier versions
 * (plain "chat", tasks spaced out instead of joined) read the same; a purpose
 * nobody knows reads as a request of its lane, never as its stored word.
 */
export function purposeWords(purpose: string, lane = ''): string {
  const p = purpose.trim().toLowerCase();
  switch (p) {
    case 'assistant':
      return t('AI Assistant');
    case 'chat':
      return t('Answers from the local model');
    case 'mod ask':
      return t('A question from an automation');
    case 'embed query':
      return t('Finding what is relevant');
    case 'embed document':
      return t('Making things findable');
    case 'cloud ask':
      return t('A question to the cloud model');
  }
  const task = /^bullet\s+(.+)$/.exec(p);
  if (task) {
    const key = task[1].trim().replace(/[\s-]+/g, '_');
    return TASKS[key] ? t(TASKS[key]) : t('Other work of the local model');
  }
  if (p.startsWith('embed')) return t('Making things findable');
  return lane === 'cloud' ? t('Other work of the cloud model') : lane === 'embed' ? t('Making things findable') : t('Other work of the local model');
}

/** The actions that are not an archetype of their own, in the words Settings and Approvals use for them. */
const CAPABILITIES: Record<string, string> = {
  'mail-send': msg('Email replies'),
  'web-send': msg('Chat replies'),
  'form-fill': msg('Form fills'),
  'act-noop': msg('Practice cards'),
  'mcp-call': msg('Connected service'),
  'mcp-escalate': msg('Connected service'),
  'mcp-approval-check': msg('Connected service'),
  'thinker-deepen': msg('AI Assistant'),
  'mod-create': msg('Automations'),
  'compose-draft': msg('Replies'),
  card: msg('Other'),
};

/** The kind of card a decision row counts (its action, else its archetype), in words; an unknown one shows spaced out. */
export function capabilityWords(capability: string): string {
  if (capability in CAPABILITIES) return t(CAPABILITIES[capability]);
  if (capability in ARCHETYPE_INFO) return t(ARCHETYPE_INFO[capability as keyof typeof ARCHETYPE_INFO].label);
  const archetype = HANDLER_ARCHETYPE.find(([handler]) => handler === capability)?.[1];
  if (archetype) return t(ARCHETYPE_INFO[archetype].label);
  return capability.replace(/[_-]+/g, ' ').trim();
}
