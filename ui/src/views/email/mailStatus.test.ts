import { describe, expect, it } from 'vitest';
import { mailStatusLine } from './mailStatus';

describe('the mailbox status line', () => {
  it.each([
    [
      'set up',
      { configured: true, has_password: true, password_unknown: false, detail: "your mailbox is set up; the password is kept in this computer's own credential store, so it never rides a backup" },
      { text: "Your mailbox is set up; the password is kept in this computer's own credential store, so it never rides a backup.", tone: 'ok', passwordMissing: false },
    ],
    [
      'the credential store does not answer',
      { configured: true, has_password: false, password_unknown: true, detail: 'the OS credential store did not answer, so whether a password is saved is unknown' },
      { text: 'The OS credential store did not answer, so whether a password is saved is unknown.', tone: 'warn', passwordMissing: false },
    ],
    [
      'no password stored',
      { configured: true, has_password: false, password_unknown: false, detail: 'the mailbox details are saved, but no password is stored yet' },
      { text: 'The mailbox details are saved, but no password is stored yet.', tone: 'warn', passwordMissing: true },
    ],
    [
      'an account that must be entered again',
      { configured: false, has_password: false, password_unknown: false, detail: 'the stored mail account could not be read. Re-enter it' },
      { text: 'The stored mail account could not be read. Re-enter it.', tone: 'warn', passwordMissing: false },
    ],
    ['no sentence', { configured: false, has_password: false, password_unknown: false, detail: '  ' }, { text: '', tone: 'warn', passwordMissing: false }],
  ])('%s', (_case, st, line) => {
    expect(mailStatusLine(st)).toEqual(line);
  });
});
