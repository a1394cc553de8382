// What the operator agreed to and which connected tools run without a card,
// in words: the stored settings are JSON keyed by internal names and
// millisecond stamps, which never reach the page as written.

import { formatDateTime, t } from '../../i18n';
import { addressOf, parseServers } from '../../loops/mcp';
import { parseTrust } from '../../sends/mcpLane';

export interface ConsentLine {
  what: string;
  /** When it was agreed, in the operator's words; null when the record has no time. */
  when: string | null;
}

/** One agreed flow in words. */
function flowWords(flow: string): string {
  if (flow === 'import_older_install') return t('Bring in the memory of your old Korvane app');
  const other = /^import_([a-z0-9._-]+)$/.exec(flow);
  if (other) return t('Bring in the notes another assistant keeps in the folder .{folder}', { folder: other[1] });
  return t('Another agreement ({name})', { name: flow.replace(/[_-]+/g, ' ').trim() });
}

/** The consent record (the steps granted to automations are listed apart, so left out). */
export function consentLines(text: string | null | undefined): ConsentLine[] {
  let v: unknown;
  try {
    v = typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    return [];
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return [];
  return Object.entries(v as Record<string, unknown>)
    .filter(([flow]) => flow !== 'autofire')
    .map(([flow, rec]) => {
      const ms = rec && typeof rec === 'object' ? (rec as { agreed_ms?: unknown }).agreed_ms : undefined;
      return { what: flowWords(flow), when: typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? t('agreed {when}', { when: formatDateTime(ms) }) : null };
    });
}

export interface TrustLine {
  /** The connection as the operator named it, else its address. */
  server: string;
  tools: string[];
}

/** The trusted tools per connection, named as the MCP Connections page names them. */
export function trustLines(trust: string | null | undefined, servers: string | null | undefined): TrustLine[] {
  const known = parseServers(servers);
  return Object.entries(parseTrust(trust))
    .filter(([, tools]) => tools.length > 0)
    .map(([id, tools]) => {
      const m = known.find((s) => s.id === id);
      return { server: m?.name?.trim() || (m ? addressOf(m) : '') || t('A connection that was removed'), tools };
    });
}
