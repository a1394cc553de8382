// The views of the interface and the navigation rail's order, sections and labels.

import { msg } from '../i18n';

export const RAIL = [
  {
    section: null,
    views: [
      { key: 'today', label: msg('Today') },
      { key: 'console', label: msg('Approvals') },
      { key: 'chats', label: msg('Chats') },
      { key: 'email', label: msg('Email') },
      { key: 'calendar', label: msg('Calendar') },
      { key: 'assistant', label: msg('AI Assistant') },
    ],
  },
  {
    section: msg('Workspace'),
    views: [
      { key: 'mods', label: msg('Automations') },
      { key: 'agents', label: msg('Agents') },
      { key: 'forms', label: msg('Forms') },
      { key: 'calc', label: msg('Calculator') },
      { key: 'redact', label: msg('Redact') },
      { key: 'compare', label: msg('Compare Docs') },
      { key: 'screens', label: msg('Screens') },
    ],
  },
  {
    section: msg('Library'),
    views: [
      { key: 'records', label: msg('Records') },
      { key: 'files', label: msg('Files') },
      { key: 'memory', label: msg('Memory') },
    ],
  },
  {
    section: msg('System'),
    views: [
      { key: 'permissions', label: msg('Permissions') },
      { key: 'history', label: msg('History') },
      { key: 'reports', label: msg('Reports') },
      { key: 'apikeys', label: msg('API keys') },
      { key: 'connections', label: msg('MCP Connections') },
      { key: 'settings', label: msg('Settings') },
      { key: 'about', label: msg('About') },
    ],
  },
] as const;

export type RailViewKey = (typeof RAIL)[number]['views'][number]['key'];
export type ViewKey = RailViewKey | 'customer' | 'lab' | `mod:${string}`;

export const OFF_RAIL = { customer: msg('Customer'), lab: msg('Router Lab') } as const;
export const APPS_SECTION = msg('Apps');
export const MAX_APPS_ON_RAIL = 3;

const RAIL_KEYS = new Set<string>(RAIL.flatMap((s) => s.views.map((v) => v.key)));

export function isRailView(key: string): key is RailViewKey {
  return RAIL_KEYS.has(key);
}

export function isAutomationView(key: string): key is `mod:${string}` {
  return key.startsWith('mod:') && key.length > 4;
}

/** The English label of a view (translate it where shown). */
export function viewLabel(key: ViewKey, appName?: string): string {
  for (const s of RAIL) for (const v of s.views) if (v.key === key) return v.label;
  if (key === 'customer' || key === 'lab') return OFF_RAIL[key];
  return appName ?? key.slice(4);
}

/** The view to open at start, from the stored last view. */
export function restoreView(stored: string | null, consoleMode: boolean): ViewKey {
  if (!stored) return 'today';
  if (stored === 'lab') return consoleMode ? 'lab' : 'today';
  if (isRailView(stored) || isAutomationView(stored)) return stored;
  return 'today';
}

/** Whether a view is remembered as the last one (the customer view never is). */
export function remembered(view: ViewKey): boolean {
  return view !== 'customer';
}
