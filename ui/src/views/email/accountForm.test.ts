import { describe, expect, it } from 'vitest';
import { accountProblems, keepsSavedPassword, type AccountForm } from './accountForm';

const good: AccountForm = {
  address: ' Ann@Shop.test ',
  username: '',
  imap_host: 'imap.shop.test',
  imap_port: '993',
  imap_security: 'tls',
  smtp_host: 'smtp.shop.test',
  smtp_port: ' 587 ',
  smtp_security: 'starttls',
  sent_mailbox: 'Sent Items',
  password: 'pw',
};

describe('mailbox form', () => {
  it('a complete form has nothing to say', () => expect(accountProblems(good, false)).toEqual({}));

  it.each([
    ['address', { address: 'ann' }],
    ['address', { address: 'ann lee@shop.test' }],
    ['address', { address: 'ännå@shop.test' }],
    ['imap_host', { imap_host: '' }],
    ['smtp_host', { smtp_host: 'smtp_shop.test' }],
    ['imap_port', { imap_port: 'abc' }],
    ['imap_port', { imap_port: '0' }],
    ['smtp_port', { smtp_port: '65536' }],
    ['smtp_port', { smtp_port: '5 87' }],
    ['sent_mailbox', { sent_mailbox: 'Sent "old"' }],
    ['password', { password: '' }],
  ])('names the field %s', (field, over) => {
    expect(Object.keys(accountProblems({ ...good, ...over }, false))).toEqual([field]);
  });

  it('an empty password is fine while a saved one is kept', () => {
    expect(accountProblems({ ...good, password: '' }, true)).toEqual({});
  });

  it('a port problem says what a port is', () => {
    expect(accountProblems({ ...good, imap_port: 'x' }, false).imap_port).toBe('A port is a number from 1 to 65535 (often 993).');
  });

  it.each([
    ['nothing changed', {}, true],
    ['the Sent folder and the sign-in name changed', { sent_mailbox: 'Sent', username: 'ann' }, true],
    ['the address written in capitals', { address: ' ANN@shop.test' }, true],
    ['another address', { address: 'bob@shop.test' }, false],
    ['another incoming server', { imap_host: 'imap.other.test' }, false],
    ['another incoming port', { imap_port: '143' }, false],
    ['another outgoing server', { smtp_host: 'mail.shop.test' }, false],
    ['another outgoing port', { smtp_port: '465' }, false],
  ])('the saved password stays when the field is empty only for the same address and servers: %s', (_case, over, keeps) => {
    const saved = { has_password: true, address: 'ann@shop.test', imap_host: 'imap.shop.test', imap_port: 993, smtp_host: 'smtp.shop.test', smtp_port: 587 };
    expect(keepsSavedPassword(saved, { ...good, ...over })).toBe(keeps);
    expect(keepsSavedPassword({ ...saved, has_password: false }, { ...good, ...over })).toBe(false);
  });
});
