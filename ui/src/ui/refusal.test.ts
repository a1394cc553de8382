import { describe, expect, it } from 'vitest';
import { readRefusal } from './refusal';

describe('a rejection as the operator reads it', () => {
  it.each([
    // [core text, sentence starts with, detail kept, retry]
    ['db: sqlite: UNIQUE constraint failed: shifts.staff_id, shifts.date', 'This person already has a shift on that day', true, false],
    ['db: db not initialized', 'Korvane’s data file did not open', true, false],
    ['db: sqlite: database is locked', 'The data file is busy', true, true],
    ['db: alias refused: this handle already belongs to another customer', 'This chat handle already belongs', true, false],
    ['db: alias refused: NRIC-shaped tokens are never stored as identity', 'An identity card number', true, false],
    ['db: merge refused: a customer cannot merge into itself', 'Choose two different customers', true, false],
    ['db: merge refused: loser is already merged (tombstone)', 'One of the two customers was already merged', true, false],
    ['db: link refused: no such booking row', 'That record is no longer there', true, false],
    ['invalid args `shift` for command `db_save_shift`: missing field `date`', 'Korvane sent this request in a form', true, false],
    ['Command list_mods not found', 'This part of Korvane is not in this version yet', true, false],
    ['shell not available: db_list_staff', 'This works only inside the Korvane window', true, false],
    // Texts without a sentence of their own are shown as the core wrote them, kind word left out.
    ['web: send refused: the contact is on the operator\'s blocklist (live re-read at fire time). Nothing was sent', 'Send refused: the contact is on', true, false],
    ['local-model: connection refused', 'Connection refused', true, true],
    ['mail-auth: the server refused the password', 'The server refused the password', true, false],
    ['db: customer refused: empty display name', 'Give the customer a name', true, false],
    ['unreadable reply from the core to db_list_staff', 'Unreadable reply from the core', false, true],
    ['timed out waiting for the core', 'Timed out waiting for the core', false, true],
  ])('%s', (text, starts, hasDetail, retry) => {
    const r = readRefusal(text);
    expect(r.sentence.startsWith(starts)).toBe(true);
    expect(r.detail !== null).toBe(hasDetail);
    if (r.detail !== null) expect(r.detail).toBe(text);
    expect(r.retry).toBe(retry);
  });

  it('never shows a blank sentence', () => {
    expect(readRefusal('db: ').sentence).not.toBe('');
    expect(readRefusal({ message: '' }).sentence).not.toBe('');
  });
});
