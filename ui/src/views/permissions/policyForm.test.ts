import { describe, expect, it } from 'vitest';
import { checkSendPolicy, parseSendPolicy } from '../../sends/sendPolicy';
import { policyFromForm, policyToForm } from './policyForm';

describe('the send policy as the operator edits it', () => {
  it.each([
    ['no row', null, { mode: 'open', allowlist: '', blocklist: '' }],
    ['unreadable row', '{nope', { mode: 'open', allowlist: '', blocklist: '' }],
    ['allowlist mode with non-text entries', '{"mode":"allowlist","allowlist":["Bob",42,null],"blocklist":"x"}', { mode: 'allowlist', allowlist: 'Bob', blocklist: '' }],
    ['a mode written otherwise is open', '{"mode":"Allowlist","blocklist":["ann","lee"]}', { mode: 'open', allowlist: '', blocklist: 'ann\nlee' }],
  ] as const)('reads %s', (_, text, form) => {
    expect(policyToForm(text)).toEqual(form);
  });

  it('stores trimmed entries once, without blank lines', () => {
    expect(policyFromForm({ mode: 'allowlist', allowlist: ' Bob Smith \n\nbob smith\nBob Smith\n', blocklist: '  \n' })).toEqual({
      mode: 'allowlist',
      allowlist: ['Bob Smith', 'bob smith'],
      blocklist: [],
    });
  });

  it.each([
    ['a blocked name inside the contact', { mode: 'open', allowlist: '', blocklist: 'ann' }, 'Joanna', 'blocklist'],
    ['anyone else under an open policy', { mode: 'open', allowlist: '', blocklist: 'ann' }, 'Bob', null],
    ['a listed contact, case and marks aside', { mode: 'allowlist', allowlist: 'Bob Smith', blocklist: '' }, '  bob   SMITH ✓ ', null],
    ['an unlisted contact in allowlist mode', { mode: 'allowlist', allowlist: 'Bob Smith', blocklist: '' }, 'Bob Smith Jr', 'policy'],
    ['a contact on both lists', { mode: 'allowlist', allowlist: 'Ann Lee', blocklist: 'ann' }, 'Ann Lee', 'blocklist'],
  ] as const)('what is saved is what the send check applies: %s', (_, form, contact, want) => {
    const stored = JSON.stringify(policyFromForm(form));
    expect(checkSendPolicy(parseSendPolicy(stored), contact)).toBe(want);
    expect(policyToForm(stored)).toEqual(form);
  });
});
