// The words the Automations page uses for a mod: why a file was skipped,
// what a rule matches and what each step does, in the operator's language,
// never as the file's JSON.

import { msg, t } from '../../i18n';
import { appLabel } from '../../loops/webChat';
import { ARCHETYPE_INFO } from '../../queue/archetype';
import type { Note } from '../../mods/engine';
import type { Refusal, Schedule, Step, When } from '../../mods/modFile';
import type { ModState } from '../../mods/vouch';

const mb = (bytes: number) => String(Math.round(bytes / 1_048_576));

/** Where in the file: "step 2", "block 3, step 1". */
function place(where: string): string {
  const m = /^(?:block (\d+)(?:, step (\d+))?|step(?: (\d+))?|surface)$/.exec(where);
  if (!m) return where;
  if (m[1] && m[2]) return t('block {block}, action {n}', { block: m[1], n: m[2] });
  if (m[1]) return t('block {block}', { block: m[1] });
  if (m[3]) return t('action {n} of "do"', { n: m[3] });
  if (where === 'surface') return '"surface"';
  return '"do"';
}

export function refusalText(r: Refusal): string {
  switch (r.code) {
    case 'too-large':
      return t('The file is bigger than {mb} MB. A mod is a small file; this one was not read.', { mb: mb(r.limit) });
    case 'too-deep':
      return t('The file nests brackets more than {limit} deep, so it was not read.', { limit: r.limit });
    case 'not-json':
      return t('This is not valid JSON. Check the quotation marks, brackets and commas (no comma after the last item).');
    case 'not-object':
      return t('The file must hold one JSON object, in curly brackets.');
    case 'id':
      return t('The "id" must be lower-case words joined by hyphens, like "thank-reviews".');
    case 'name':
      return t('The automation needs a "name".');
    case 'shape':
      return t('An automation needs "when" together with "do", or a "surface", or both.');
    case 'when-empty':
      return t('"when" needs at least one field, for example "archetype" or "titleContains".');
    case 'when-field':
      return t('"when" has a field Korvane does not know: "{field}". Check its spelling against the guide.', { field: r.field });
    case 'when-value':
      return t('The value of "{field}" in "when" is not one the guide allows.', { field: r.field });
    case 'do-empty':
      return t('{where} must be a list with at least one action.', { where: place(r.where) });
    case 'too-many-steps':
      return t('The automation has more than {limit} actions in all.', { limit: r.limit });
    case 'step-kind':
      return t('{where} has no known "kind": use mcp, send-text, fill-form or ask.', { where: place(r.where) });
    case 'step-field':
      return t('{where} is missing its "{field}", or it has the wrong form.', { where: place(r.where), field: r.field });
    case 'surface':
      return t('"surface" must be an object with a "label" and a "panel".');
    case 'label':
      return t('The label of {where} must be 1 to {limit} characters.', { where: place(r.where), limit: r.limit });
    case 'panel':
      return t('"panel" must hold 1 to {limit} blocks.', { limit: r.limit });
    case 'block':
      return t('{where} must be exactly one of "note", "fields" or "trigger".', { where: place(r.where) });
    case 'rows':
      return t('The "fields" of {where} must be 1 to {limit} rows, each with a "label" and a "value".', { where: place(r.where), limit: r.limit });
    case 'trigger-template':
      return t('The button of {where} uses a card template; a button has no card, so remove "{{card.…}}".', { where: place(r.where) });
    case 'schedule':
      return t('The schedule of {where} is not one of the three shapes: every day, week (weekday 0 to 6) or month (dayOfMonth 1 to 28), "at" as HH:MM.', {
        where: place(r.where),
      });
    case 'duplicate-id':
      return t('Another file, {winner}, already uses the id "{id}"; the first file by name wins. Give this one its own id.', {
        winner: r.winner,
        id: r.id,
      });
  }
}

export function stateText(s: ModState): string {
  switch (s) {
    case 'active':
      return t('Acting');
    case 'unacknowledged':
      return t('Not acknowledged');
    case 'changed':
      return t('Changed since you acknowledged it');
    case 'disabled':
      return t('Disabled');
  }
}

export function whenText(w: When): string {
  const parts: string[] = [];
  if (w.cardBadge !== undefined) parts.push(t('badge “{v}”', { v: w.cardBadge }));
  if (w.cardKind !== undefined) parts.push(t('kind “{v}”', { v: w.cardKind }));
  if (w.archetype !== undefined) {
    parts.push(t('type “{v}”', { v: t(ARCHETYPE_INFO[w.archetype].label) }));
  }
  if (w.titleContains !== undefined) parts.push(t('title containing “{v}”', { v: w.titleContains }));
  if (w.sourceKind !== undefined) parts.push(t('from “{v}”', { v: w.sourceKind }));
  return t('When a card arrives with {parts}', { parts: parts.join(' · ') });
}

// What a step's "{{card.…}}" fields stand for; shown in words, never as the file's template.
const CARD_FIELDS: Record<string, string> = {
  contact: msg('the card’s contact'),
  title: msg('the card’s title'),
  subtitle: msg('the card’s second line'),
  badge: msg('the card’s badge'),
  body: msg('the card’s text'),
  id: msg('the card’s number'),
  archetype: msg('the card’s type'),
};

/** A step's text with its card fields in words: whole, or in brackets inside a longer text. */
export function templateWords(text: string): string {
  const whole = /^\s*\{\{card\.([A-Za-z]+)\}\}\s*$/.exec(text);
  if (whole && CARD_FIELDS[whole[1]]) return t(CARD_FIELDS[whole[1]]);
  return text.replace(/\{\{card\.([A-Za-z]+)\}\}/g, (all, field: string) => (CARD_FIELDS[field] ? `[${t(CARD_FIELDS[field])}]` : all));
}

/** What one step does; `serverName` names a connected service as the MCP Connections page does. */
export function stepText(s: Step, serverName: (id: string) => string = (id) => id): string {
  switch (s.kind) {
    case 'mcp':
      return t('Propose running {tool} on the connected service {server}', { tool: s.tool, server: serverName(s.serverId) });
    case 'send-text':
      return t('Propose a message to {contact} in {app}: “{text}”', { contact: templateWords(s.contact), app: appLabel(s.app), text: templateWords(s.text) });
    case 'fill-form':
      return t('Propose filling {n} fields of “{title}” in {app}', { n: s.fields.length, title: templateWords(s.title), app: s.appName });
    case 'ask':
      return t('Ask the local AI: “{prompt}”', { prompt: templateWords(s.prompt) });
  }
}

const pad = (n: number) => String(n).padStart(2, '0');

export function scheduleText(s: Schedule): string {
  const at = `${pad(s.at.hour)}:${pad(s.at.minute)}`;
  switch (s.every) {
    case 'day':
      return t('Every day at {at}', { at });
    case 'week':
      return t('Every week on day {weekday} (0 is Sunday) at {at}', { weekday: s.weekday, at });
    case 'month':
      return t('Every month on day {day} at {at}', { day: s.dayOfMonth, at });
  }
}

export function noteText(n: Note, when: (ms: number) => string): string {
  switch (n.code) {
    case 'no-conversation':
      return t('A message was blocked: no conversation matches {who}. Korvane never guesses a recipient.', { who: n.detail });
    case 'ambiguous-conversation':
      return t('A message was blocked: two chats match {who}, so Korvane cannot tell which one.', { who: n.detail });
    case 'unknown-server':
      return t('A tool call was blocked: no connected service has the id “{server}”.', { server: n.detail });
    case 'rate':
      return t('A question to the local AI was held back: the per-minute limit was reached.');
    case 'ask-failed':
      return t('The local AI did not answer: {error}', { error: n.detail });
    case 'not-admitted':
      return t('A proposal was not admitted: {reason}', { reason: n.detail });
    case 'skipped-late':
      return t('The run planned for {time} was skipped: Korvane was not running within two hours of it.', { time: when(Number(n.detail)) });
    case 'skipped-paused':
      return t('The run planned for {time} was skipped: everything was halted.', { time: when(Number(n.detail)) });
    case 'state-unsaved':
      return t('The run planned for {time} did not start: its record could not be saved, so it might have run twice.', { time: when(Number(n.detail)) });
    case 'autofire-ran':
      return t('Ran without a card, as you granted: {what}', { what: n.detail });
    case 'autofire-failed':
      return t('A step granted to run without a card failed: {error}', { error: n.detail });
  }
}

/** Why the card that adds a pasted automation waits: the file is listed at once and acts only once acknowledged. */
export function modCreateWhy(): string {
  return t('Approving saves the file and lists it under Automations. It acts only after you acknowledge it there.');
}

/** The line once an approved automation file is written. */
export function modSavedText(file: string): string {
  return t('{file} is in your automations folder and listed under Automations. It acts only after you acknowledge it there.', { file });
}
