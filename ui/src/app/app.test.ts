import { describe, expect, it } from 'vitest';
import { RAIL, restoreView, remembered, viewLabel } from '../views/rail';
import { createDraftStore, DRAFTS_MAX } from '../loops/drafts';
import { memoryStore, handOver, takeHandOver } from '../loops/storage';

describe('navigation rail', () => {
  it('lists every view in order under its section', () => {
    expect(RAIL.map((s) => [s.section, s.views.map((v) => `${v.key}:${v.label}`)])).toEqual([
      [null, ['today:Today', 'console:Approvals', 'chats:Chats', 'email:Email', 'calendar:Calendar', 'assistant:AI Assistant']],
      ['Workspace', ['mods:Automations', 'agents:Agents', 'forms:Forms', 'calc:Calculator', 'redact:Redact', 'compare:Compare Docs', 'screens:Screens']],
      ['Library', ['records:Records', 'files:Files', 'memory:Memory']],
      ['System', ['permissions:Permissions', 'history:History', 'reports:Reports', 'apikeys:API keys', 'connections:MCP Connections', 'settings:Settings', 'about:About']],
    ]);
    expect(viewLabel('customer')).toBe('Customer');
    expect(viewLabel('lab')).toBe('Router Lab');
  });
});

describe('last view', () => {
  it.each([
    ['nothing stored', null, false, 'today'],
    ['a rail view', 'history', false, 'history'],
    ['an automation view', 'mod:invoices', false, 'mod:invoices'],
    ['an unknown view', 'nowhere', false, 'today'],
    ['the customer view', 'customer', false, 'today'],
    ['the lab without console mode', 'lab', false, 'today'],
    ['the lab in console mode', 'lab', true, 'lab'],
    ['a bare automation prefix', 'mod:', false, 'today'],
  ])('%s', (_name, stored, consoleMode, want) => {
    expect(restoreView(stored, consoleMode)).toBe(want);
  });

  it('never remembers the customer view', () => {
    expect(remembered('customer')).toBe(false);
    expect(remembered('chats')).toBe(true);
  });
});

describe('draft stores', () => {
  it('keeps one text per item and removes it when emptied', () => {
    const s = memoryStore();
    const d = createDraftStore(s, 'kh-mail-drafts-v1');
    d.set('m1', 'Hello');
    expect(d.get('m1')).toBe('Hello');
    expect(JSON.parse(s.getItem('kh-mail-drafts-v1')!)).toEqual({ 't:m1': 'Hello' });
    d.set('m1', '');
    expect(d.get('m1')).toBe('');
    expect(JSON.parse(s.getItem('kh-mail-drafts-v1')!)).toEqual({});
  });

  it('keeps at most 50, dropping the oldest first', () => {
    const s = memoryStore();
    const d = createDraftStore(s, 'kh-chat-drafts-v1');
    for (let i = 0; i < DRAFTS_MAX + 2; i++) d.set(`c${i}`, `text ${i}`);
    let keys = Object.keys(JSON.parse(s.getItem('kh-chat-drafts-v1')!));
    expect(keys).toHaveLength(DRAFTS_MAX);
    expect(keys).not.toContain('t:c0');
    expect(keys).not.toContain('t:c1');
    // saving again makes an entry the newest, so the next one to go is c3
    d.set('c2', 'touched again');
    d.set('extra', 'one more');
    keys = Object.keys(JSON.parse(s.getItem('kh-chat-drafts-v1')!));
    expect(keys).toHaveLength(DRAFTS_MAX);
    expect(keys).toContain('t:c2');
    expect(keys).not.toContain('t:c3');
  });

  it('the chat store keeps no text that begins with "/"', () => {
    const d = createDraftStore(memoryStore(), 'kh-chat-drafts-v1', { refuseCommands: true });
    d.set('c', '/remind me');
    expect(d.get('c')).toBe('');
  });
});

describe('hand-overs between views', () => {
  it('are taken once', () => {
    const s = memoryStore();
    handOver('kh-card-jump', 'card-1', s);
    expect(takeHandOver('kh-card-jump', s)).toBe('card-1');
    expect(takeHandOver('kh-card-jump', s)).toBeNull();
  });
});
