import { describe, expect, it } from 'vitest';
import { accountProblems, type AccountForm } from './accountForm';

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
});
