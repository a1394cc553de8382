import { describe, expect, it } from 'vitest';
import { formatDateTime } from '../../i18n';
import { consentLines, trustLines } from './grantWords';

// What Permissions shows of the stored grants: words and a date, never the
// settings' JSON, flow names, millisecond stamps or server ids.
describe('consents in words', () => {
  const at = Date.UTC(2026, 11, 18, 9, 30);
  it.each([
    ['nothing stored', null, []],
    ['an unreadable record', '{nope', []],
    [
      'the imports agreed at first run; the automation grants are listed apart',
      JSON.stringify({ import_older_install: { agreed_ms: at }, import_openclaw: { agreed_ms: at }, autofire: { x: ['when:0'] } }),
      [
        { what: 'Bring in the memory of your old Korvane app', when: `agreed ${formatDateTime(at)}` },
        { what: 'Bring in the notes another assistant keeps in the folder .openclaw', when: `agreed ${formatDateTime(at)}` },
      ],
    ],
    ['a flow without a time', JSON.stringify({ import_hermes: {} }), [{ what: 'Bring in the notes another assistant keeps in the folder .hermes', when: null }]],
  ])('%s', (_name, text, lines) => {
    const got = consentLines(text);
    expect(got).toEqual(lines);
    for (const l of got) expect(`${l.what} ${l.when}`).not.toMatch(/agreed_ms|import_|\{|\d{13}/);
  });
});

describe('trusted tools by the name of their connection', () => {
  const servers = JSON.stringify([
    { id: 'srv-1712345678901', name: 'Shop books', url: 'https://books.example/mcp' },
    { id: 'srv-1712345678902', url: 'https://cal.example/mcp' },
  ]);
  it('names each connection as the MCP Connections page does', () => {
    const trust = JSON.stringify({ 'srv-1712345678901': ['list_invoices'], 'srv-1712345678902': ['free_slots'], 'srv-gone': ['x'], 'srv-empty': [] });
    expect(trustLines(trust, servers)).toEqual([
      { server: 'Shop books', tools: ['list_invoices'] },
      { server: 'https://cal.example/mcp', tools: ['free_slots'] },
      { server: 'A connection that was removed', tools: ['x'] },
    ]);
  });
});
