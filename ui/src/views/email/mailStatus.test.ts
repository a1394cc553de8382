import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { mailStatusLine } from './mailStatus';

describe('the mailbox status line', () => {
  it.each([
    [
      'set up',
      { configured: true, has_password: true, password_unknown: false, detail: "your mailbox is set up; the password is kept in this computer's own credential store, so it never rides a backup" },
      { text: 'Your mailbox is set up. The password is kept in this computer’s own credential store, so it never goes into a backup.', tone: 'ok', passwordMissing: false },
    ],
    [
      'the credential store does not answer',
      { configured: true, has_password: false, password_unknown: true, detail: 'the OS credential store did not answer, so whether a password is saved is unknown' },
      { text: 'This computer’s credential store did not answer, so whether a password is saved is unknown.', tone: 'warn', passwordMissing: false },
    ],
    [
      'no password stored',
      { configured: true, has_password: false, password_unknown: false, detail: 'the mailbox details are saved, but no password is stored yet' },
      { text: 'The mailbox details are saved, but no password is stored yet.', tone: 'warn', passwordMissing: true },
    ],
    [
      'an account that must be entered again',
      { configured: false, has_password: false, password_unknown: false, detail: 'the stored mail account could not be read. Re-enter it' },
      { text: 'The saved mailbox details could not be read. Enter them again.', tone: 'warn', passwordMissing: false },
    ],
    [
      'a sentence the page does not know shows as it came',
      { configured: true, has_password: true, password_unknown: false, detail: 'the mailbox rests' },
      { text: 'The mailbox rests.', tone: 'ok', passwordMissing: false },
    ],
    ['no sentence', { configured: false, has_password: false, password_unknown: false, detail: '  ' }, { text: '', tone: 'warn', passwordMissing: false }],
  ])('%s', (_case, st, line) => {
    expect(mailStatusLine(st)).toEqual(line);
  });
});

// The sentence is the operator's language's, whatever the core's words.
describe('the mailbox status line in the chosen language', () => {
  afterEach(() => setLanguage('en'));
  it.each(['ms', 'ta'] as const)('%s', async (lang) => {
    const details = [
      "your mailbox is set up; the password is kept in this computer's own credential store, so it never rides a backup",
      'the OS credential store did not answer, so whether a password is saved is unknown',
      'the mailbox details are saved, but no password is stored yet',
      'no mailbox is set up yet',
      'the stored mail account is not usable. Re-enter it',
    ];
    const line = (detail: string) => mailStatusLine({ configured: true, has_password: true, password_unknown: false, detail }).text;
    const english = details.map(line);
    await setLanguage(lang);
    details.forEach((d, i) => expect(line(d)).not.toBe(english[i]));
  });
});
