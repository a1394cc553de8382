// One action-log row said in words: what happened and to which card, and who
// did it. The raw watcher id and classification stay for the detail line.

import { t } from '../../i18n';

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
  const prefix = id.slice(0, id.indexOf(':') + 1);
  switch (prefix) {
    case 'screen:':
      return t('Screen watch');
    case 'webchat:':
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
      return t('You');
    case 'system:':
    default:
      return t('Korvane');
  }
}

/** Sentences for the card's life and its action; `title` is the card's title when it is known. */
export function describeEntry(classification: string | null, watcherId: string | null, title: string | null): Described {
  const c = classification ?? '';
  const who = watcherLabel(watcherId);
  switch (c) {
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
    case 'card_requeued':
      return { what: title ? t('“{title}” is back for your review', { title }) : t('A card is back for your review'), who, tone: 'accent' };
    case 'customer_forget_cascade':
      return { what: t('A customer was forgotten with everything kept about them'), who };
  }
  if (c.startsWith('act_fired_') || (c.startsWith('act_') && !/_(failed|blocked)$/.test(c) && !c.startsWith('act_failed_'))) {
    const practice = c === 'act_fired_noop' || c === 'act_noop';
    return {
      what: practice ? title ? t('Practice run of “{title}”: nothing was sent', { title }) : t('A practice run: nothing was sent') : title ? t('Carried out “{title}”', { title }) : t('Carried out an approved action'),
      who,
      tone: 'ok',
    };
  }
  if (c.startsWith('act_failed_') || (c.startsWith('act_') && c.endsWith('_failed')))
    return { what: title ? t('Could not carry out “{title}”', { title }) : t('Could not carry out an approved action'), who, tone: 'danger' };
  if (c.startsWith('act_') && c.endsWith('_blocked'))
    return { what: title ? t('Held back “{title}”: nothing was done', { title }) : t('Held back an approved action: nothing was done'), who, tone: 'warn' };
  if (['error', 'offline', 'throttled', 'window-gone'].includes(c) || c.endsWith('_failed'))
    return { what: t('Something went wrong: {what}', { what: c.replace(/[_-]+/g, ' ') }), who, tone: 'danger' };
  // A watcher's own word for what it saw, spaced out.
  return { what: c ? c.replace(/[_-]+/g, ' ').replace(/^./, (x) => x.toUpperCase()) : t('Something happened'), who };
}
