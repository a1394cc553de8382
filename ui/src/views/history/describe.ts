// One action-log row said in words: what happened and to which card, and who
// did it. The raw watcher id and classification stay out of sight, for support.

import { formatNumber, t } from '../../i18n';
import type { FeedRow } from '../../loops/feed';
import type { Card } from '../../queue/record';
import { readActionRow, type ActionLine } from '../../sends/actionOutcome';
import { bookingOf, shownCard } from '../console/cardCopy';

export interface Described {
  /** What happened, naming the card when it is known. */
  what: string;
  /** Who or what did it. */
  who: string;
  tone?: 'ok' | 'warn' | 'danger' | 'accent';
}

/** The part of the program a watcher id names, by its prefix. */
export function watcherLabel(id: string | null): string {
  if (!id) return t('Korvane');
  // A card's source as the core writes it: its kind, then the watcher that made it.
  const rest = id.startsWith('watcher:') ? id.slice('watcher:'.length) : id;
  const prefix = rest.slice(0, rest.indexOf(':') + 1);
  switch (prefix) {
    case 'screen:':
      return t('Screen watch');
    case 'webchat:':
    case 'web-dive:':
    case 'web-recycle:':
      return t('Web chat');
    case 'mail:':
      return t('Email');
    case 'conv:':
      return t('Chats');
    case 'mcp:':
      return t('MCP Connections');
    case 'mod:':
      return t('Automations');
    case 'autofire:':
      return t('Automatic send');
    case 'synergy:':
      return t('AI Assistant');
    case 'selfchat:':
      return t('Notes to yourself');
    case 'ui:':
    case 'spine:':
      return t('You');
    case 'card:':
    case 'practice:':
      return t('Approvals');
    case 'system:':
    default:
      return t('Korvane');
  }
}

type Lane = 'practice' | 'type' | 'clear-typed' | 'chat' | 'mail' | 'fill' | 'clear-fill' | 'mcp' | 'other';

/** The lane of an action row, by the words the core and the interface write. */
function laneOf(word: string): Lane {
  switch (word) {
    case 'noop':
      return 'practice';
    case 'web-composer':
    case 'web-compose':
      return 'type';
    case 'web-compose-clear':
      return 'clear-typed';
    case 'web-send':
      return 'chat';
    case 'mail-send':
      return 'mail';
    case 'uia-fill':
      return 'fill';
    case 'uia-fill-clear':
      return 'clear-fill';
    case 'mcp':
      return 'mcp';
    default:
      return 'other';
  }
}

function carriedOut(lane: Lane, title: string | null): string {
  const n = { title: title ?? '' };
  switch (lane) {
    case 'practice':
      return title ? t('Practice run of “{title}”: nothing was sent', n) : t('A practice run: nothing was sent');
    case 'type':
      return title ? t('Typed the approved reply of “{title}” into the chat, not sent yet', n) : t('Typed an approved reply into the chat, not sent yet');
    case 'clear-typed':
      return t('Took a typed reply back out of the chat');
    case 'chat':
      return title ? t('Sent “{title}” in the chat', n) : t('Sent an approved reply in the chat');
    case 'mail':
      return title ? t('Sent “{title}” by email', n) : t('Sent an approved email');
    case 'fill':
      return title ? t('Filled in the form for “{title}”', n) : t('Filled in an approved form');
    case 'clear-fill':
      return t('Emptied the fields of a filled form again');
    case 'mcp':
      return t('Called a connected service you approved');
    default:
      return title ? t('Carried out “{title}”', n) : t('Carried out an approved action');
  }
}

/** What a watcher's pass found, by its outcome word. */
function passOutcome(c: string): Described['what'] | null {
  switch (c) {
    case 'throttled':
      return t('Stood down for now: halted, busy or short of memory');
    case 'skipped-minimized':
      return t('Skipped: the window is minimized');
    case 'skipped-disabled':
      return t('Skipped: it is turned off');
    case 'skipped-unsupported':
      return t('Skipped: this app cannot be read');
    case 'window-gone':
      return t('The watched window is gone');
    case 'error':
      return t('Something went wrong while checking');
    case 'unchanged-pixels':
    case 'unchanged-text':
    case 'unchanged':
      return t('Checked: nothing new');
    case 'conversation':
      return t('Read a chat and drafted a reply');
    case 'mirrored':
      return t('Checked and brought the messages up to date');
    case 'dived':
      return t('Read new messages');
    case 'dropped':
      return t('Checked: nothing that needs you');
    case 'carded':
      return t('Made a card for you to review');
    case 'offline':
      return t('Could not be reached');
    case 'signed-out':
      return t('Signed out: sign in again to go on');
    case 'rate-limited':
      return t('The server asked Korvane to slow down');
    default:
      return null;
  }
}

/** Rows the core writes about its own upkeep. */
function upkeep(c: string): Described | null {
  switch (c) {
    case 'customer_forget_cascade':
      return { what: t('A customer was forgotten with everything kept about them'), who: t('You') };
    case 'web_dive_deferred_compose_hold':
    case 'web_dive_reload_deferred_compose_hold':
      return { what: t('Waited with reading a chat: a typed reply is still in its box'), who: t('Web chat') };
    case 'web_recycle_deferred_compose_hold':
      return { what: t('Waited with refreshing the chat page: a typed reply is still in its box'), who: t('Web chat') };
    case 'provider_write_allowed':
      return { what: t('The coding agent ran a step you approved'), who: t('Agents'), tone: 'ok' };
    case 'memory_retired_superseded':
      return { what: t('Retired a memory that a newer one replaced'), who: t('Memory') };
    case 'memory_retired_unused':
      return { what: t('Retired a memory not used for a long time'), who: t('Memory') };
    case 'restore_completed':
      return { what: t('Your data was restored from a backup'), who: t('Korvane'), tone: 'ok' };
    case 'restore_refused':
      return { what: t('A restore did not happen; nothing was changed'), who: t('Korvane'), tone: 'warn' };
    case 'restore_rolled_back':
      return { what: t('A restore did not happen; what was here before was put back'), who: t('Korvane'), tone: 'warn' };
    case 'restore_put_back_older':
      return { what: t('A restore did not happen; an older copy of your data was put back'), who: t('Korvane'), tone: 'warn' };
    case 'form_targets_migration_dropped':
      return { what: t('Saved form targets were moved over; some unreadable ones were left out'), who: t('Korvane'), tone: 'warn' };
    case 'form_targets_migration_failed':
      return { what: t('Saved form targets could not be moved over; they are kept as they were'), who: t('Korvane'), tone: 'danger' };
    case 'cloud_key_moved_to_keychain':
      return { what: t('Cloud keys were moved into the system keyring'), who: t('Korvane') };
    case 'cloud_key_keychain_migration_failed':
      return { what: t('Cloud keys could not be moved into the system keyring'), who: t('Korvane'), tone: 'danger' };
    default:
      return null;
  }
}

/** Who an action row is about: an email is Email's, whichever watcher the card came from. */
function laneWho(lane: Lane, who: string): string {
  return lane === 'mail' ? t('Email') : who;
}

/** How long a step took, in tenths of seconds; nothing for a step too quick to matter (or not timed). */
export function tookLabel(ms: number | null): string {
  if (ms === null || ms < 100) return '';
  return t('{n} s', { n: formatNumber(Math.round(ms / 100) / 10) });
}

/** A feed row in words, naming its card as the screen shows it (the practice card in today's language); an action by all its rows. */
export function describeRow(r: Pick<FeedRow, 'classification' | 'watcher_id'>, card: Card | undefined, action: ActionLine | null = null): Described {
  const shown = card ? shownCard(card) : undefined;
  if (action) return describeAction(action, r.watcher_id, shown?.title ?? null, shown?.handler ?? null);
  const booked = r.classification === 'booking_confirmed' && card ? bookingOf(card) : null;
  if (booked) return { what: t('Booked {name} on {date} at {time}', booked), who: t('Calendar'), tone: 'ok' };
  return describeEntry(r.classification, r.watcher_id, shown?.title ?? null, shown?.handler ?? null);
}

/**
 * Sentences for the card's life and its action; `title` is the card's title
 * and `handler` its action when they are known.
 */
export function describeEntry(classification: string | null, watcherId: string | null, title: string | null, handler: string | null = null): Described {
  const c = classification ?? '';
  // A card that sends an email belongs to Email, even when its conversation's watcher wrote the row.
  const who = handler === 'mail-send' ? t('Email') : watcherLabel(watcherId);
  switch (c) {
    case 'panic_stop':
      return { what: t('Everything was stopped: nothing goes out until Resume'), who: t('You'), tone: 'danger' };
    case 'panic_resume':
      return { what: t('Everything runs again'), who: t('You'), tone: 'ok' };
    case 'card_proposed':
      return { what: title ? t('New card to approve: “{title}”', { title }) : t('A new card to approve'), who, tone: 'accent' };
    case 'card_approved':
      return { what: title ? t('You approved “{title}”', { title }) : t('You approved a card'), who: t('You'), tone: 'ok' };
    case 'card_rejected':
      return { what: title ? t('You rejected “{title}”', { title }) : t('You rejected a card'), who: t('You') };
    case 'card_snoozed':
      return { what: title ? t('You snoozed “{title}”', { title }) : t('You snoozed a card'), who: t('You') };
    case 'card_retired':
      return { what: title ? t('“{title}” was withdrawn: its step was refused', { title }) : t('A card was withdrawn: its step was refused'), who, tone: 'warn' };
    case 'booking_confirmed':
      return { what: t('A booking was put in the calendar'), who: t('Calendar'), tone: 'ok' };
    case 'booking_failed':
      return { what: t('A booking could not be saved in the calendar'), who: t('Calendar'), tone: 'danger' };
    case 'mod_proposed':
      return { what: title ? t('An automation proposed “{title}”', { title }) : t('An automation proposed a card for you to approve'), who, tone: 'accent' };
    case 'mod_blocked':
      return { what: t('An automation step was blocked: nothing was proposed'), who, tone: 'warn' };
    case 'mod_ask':
      return { what: t('An automation handed a card to the local AI'), who };
    case 'card_requeued':
      return { what: title ? t('“{title}” is back for your review', { title }) : t('A card is back for your review'), who, tone: 'accent' };
  }
  const kept = upkeep(c);
  if (kept) return kept;

  // An action's row read alone: a start row says only that it started.
  const read = readActionRow({ classification: c });
  if (read) {
    const row = { classification: c, card_id: null, ts: 0 };
    const state = read.role === 'start' ? 'under-way' : read.state;
    return describeAction({ kind: read.kind, state, row, outcome: null, rows: [row], cutOff: false }, watcherId, title, handler);
  }

  const pass = passOutcome(c);
  if (pass) return { what: pass, who, tone: ['error', 'offline', 'signed-out', 'window-gone'].includes(c) ? 'danger' : c === 'carded' ? 'accent' : undefined };
  if (c.endsWith('_failed')) return { what: t('Something went wrong'), who, tone: 'danger' };
  // An automation's own word for what it saw, spaced out.
  return { what: c ? c.replace(/[_-]+/g, ' ').trim().replace(/^./, (x) => x.toUpperCase()) : t('Something happened'), who };
}

/** One action in words: what became of it, from all of its rows. */
export function describeAction(line: ActionLine, watcherId: string | null, title: string | null, handler: string | null = null): Described {
  const lane = laneOf(line.kind);
  const who = laneWho(lane, handler === 'mail-send' ? t('Email') : watcherLabel(watcherId));
  const n = { title: title ?? '' };
  switch (line.state) {
    case 'done':
      return { what: carriedOut(lane, title), who, tone: 'ok' };
    case 'partial':
      return {
        what: lane === 'mail' ? t('Sent an approved email, but no copy could be filed in Sent') : t('Sent an approved reply, but could not confirm that it arrived'),
        who,
        tone: 'warn',
      };
    case 'failed':
      return { what: title ? t('Could not carry out “{title}”', n) : t('Could not carry out an approved action'), who, tone: 'danger' };
    case 'held-back':
      return { what: title ? t('Held back “{title}”: nothing was done', n) : t('Held back an approved action: nothing was done'), who, tone: 'warn' };
    case 'proposed':
      return {
        what: title ? t('“{title}” waits as a card for your approval: nothing ran yet', n) : t('A request to a connected service waits as a card for your approval: nothing ran yet'),
        who,
        tone: 'accent',
      };
    case 'under-way':
      if (lane === 'chat' || lane === 'mail') return { what: title ? t('Sending “{title}”…', n) : t('Sending an approved message…'), who };
      return { what: title ? t('Carrying out “{title}”…', n) : t('Carrying out an approved action…'), who };
    case 'unsure':
      if (lane === 'mail') {
        return {
          what: title
            ? t('“{title}” may have gone out: ask the recipient whether the email arrived before sending it again', n)
            : t('An approved email may have gone out: ask the recipient whether it arrived before sending it again'),
          who,
          tone: 'warn',
        };
      }
      if (lane === 'chat') {
        return {
          what: title ? t('“{title}” may have gone out: look at the chat before sending it again', n) : t('An approved reply may have gone out: look at the chat before sending it again'),
          who,
          tone: 'warn',
        };
      }
      return {
        what: title ? t('“{title}” was interrupted: it may or may not have been carried out', n) : t('An approved action was interrupted: it may or may not have been carried out'),
        who,
        tone: 'warn',
      };
  }
}
