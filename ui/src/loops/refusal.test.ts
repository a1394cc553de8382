import { afterEach, describe, expect, it } from 'vitest';
import { KIND_WORDS } from '../bridge/errors';
import { setLanguage } from '../i18n';
import { readRefusal } from './refusal';

describe('a rejection as the operator reads it', () => {
  it.each([
    // [core text, sentence starts with, retry]
    ['db: sqlite: UNIQUE constraint failed: shifts.staff_id, shifts.date', 'This person already has a shift on that day', false],
    ['db: db not initialized', 'Korvane’s data file did not open', false],
    ['db: sqlite: database is locked', 'The data file is busy', true],
    ['db: sqlite: no such table: shifts', 'Korvane could not read or save its data', false],
    ['db: alias refused: this handle already belongs to another customer', 'This chat handle already belongs', false],
    ['db: alias refused: NRIC-shaped tokens are never stored as identity', 'An identity card number', false],
    ['db: merge refused: a customer cannot merge into itself', 'Choose two different customers', false],
    ['db: merge refused: loser is already merged (tombstone)', 'One of the two customers was already merged', false],
    ['db: link refused: no such booking row', 'That record is no longer there', false],
    ['db: customer refused: empty display name', 'Give the customer a name', false],
    ['invalid args `limit` for command `db_list_calc`: invalid type: string "x", expected u32', 'Korvane sent this request in a form', false],
    ['Command list_mods not found', 'This part of Korvane is not in this version yet', false],
    ['shell not available: the command db_list_staff runs only inside the Korvane window (preview mode)', 'This works only inside the Korvane window', false],
    ['local-model: model file not found on disk: gemma-4-E2B_q4_0-it.gguf. Download it first.', 'The local model is not downloaded yet', false],
    ['local-model: local model server is not running', 'The local model did not answer', true],
    ['local model did not become ready within 35s: local-model: connection refused', 'The local model did not get ready in time', true],
    ['local model stopped before it was ready: local-model: local model server is not running', 'The local model stopped before it answered', true],
    ['local-model: local model stream closed before completion (truncated/crashed)', 'The local model stopped before it answered', true],
    ['local-model: paused (panic-stop)', 'Everything is halted', false],
    ['mcp-offline: resource metadata fetch: the answer is larger than 256 KiB (reading stopped there)', 'The server sent a far larger answer than expected', false],
    ['mcp: registration: the answer is larger than 1 MiB (reading stopped there)', 'The server sent a far larger answer than expected', false],
    ['embedding: embedding model file not found on disk: nomic-embed-text-v1.5.Q8_0.gguf', 'The search model is not downloaded yet', false],
    ['web: send refused: the contact is on the operator\'s blocklist (live re-read at fire time). Nothing was sent', 'This contact is on your do-not-send list', false],
    ['mail-unreachable: bad-host: that mail server name could not be found', 'The mail server cannot be reached', true],
    ['mail-auth: bad-credentials: the server refused the password', 'The mail server refused the sign-in', false],
    ['download: request failed: Could not resolve host: huggingface.co (attempts exhausted, the partial file is kept and resumes next time)', 'No internet connection: the download can resume later', true],
    ['request failed: Could not resolve host: huggingface.co (attempts exhausted, the partial file is kept and resumes next time)', 'No internet connection', true],
    ['download: paused (panic-stop). Download halted; the partial file is kept and resumes after you resume', 'The download is halted by Stop', false],
    ['download: Not enough disk space for Gemma: need ~3.6 GB free, have ~1.2 GB.', 'There is not enough free disk space', true],
    ['download: server answered HTTP 503. Will retry (attempts exhausted, the partial file is kept and resumes next time)', 'The download server is busy or down', true],
    ['integrity: integrity check failed. The downloaded file did not match its pinned fingerprint and was quarantined (/m/a.gguf.quarantine), never loaded', 'The downloaded file did not match', true],
    ['cloud-model: 401 unauthorized', 'The cloud model did not answer', true],
    ["cloud-model: custom base URL refused. Plain http:// is accepted only for this computer or the shop's own network (10.x); use https://", 'Plain http:// is accepted only', false],
    ['cloud-model: custom base URL refused. Userinfo credentials are not accepted', 'Leave the user name and password out', false],
    ['cloud-model: custom base URL refused. Must be a single http:// or https:// URL', 'Type one address', false],
    ["web: no browser for web chat: 'chromium' was not found on PATH. Install Debian's chromium package (apt install chromium), or set web_browser_executable to the browser's path", 'Web chat needs the Chromium browser, and it is not installed. Install it (on Debian: sudo apt install chromium)', false],
    ['web: web chat needs Korvane run as a normal user: the browser refuses to start for the root account. Start Korvane from your own login, not as root (the browser closed its pipe)', 'Web chat cannot start while Korvane runs as the administrator (root)', false],
    ['mail: not-configured: the mailbox password could not be read from the OS credential store. Mail is unavailable until it answers', 'The mailbox password could not be read from this computer’s credential store', true],
    ["mail: not-configured: no mailbox password is stored. Enter it in Settings (it is kept in this computer's own credential store, so it never rides a backup)", 'No mailbox password is stored yet', false],
    ['mail: not-configured: the stored mail account could not be read. Re-enter it in Settings', 'The saved mailbox details cannot be used', false],
    ['mail: not-configured: no mailbox is set up yet', 'No mailbox is set up yet', false],
    ['unreadable reply from the core to db_list_staff', 'Korvane could not do this', true],
  ])('%s', (text, starts, retry) => {
    const r = readRefusal(text);
    expect(r.sentence.startsWith(starts)).toBe(true);
    expect(r.detail).toBe(text);
    expect(r.retry).toBe(retry);
  });

  // Whatever the core said, the operator's lines never carry its kind words or command names.
  it.each([...KIND_WORDS.map((k) => `${k}: something_internal failed: expected u32`), 'Command db_list_cards not found', 'x_y: z'])(
    'no internal text on screen for %s',
    (text) => {
      const r = readRefusal(text);
      for (const line of [r.sentence, r.hint ?? '']) {
        expect(line).not.toMatch(/[a-z]+_[a-z_]+/);
        expect(line).not.toMatch(/^[a-z-]+: /);
        expect(line).not.toContain('u32');
      }
    },
  );

  // A file chosen on this computer was refused before anything was copied: Reports and the
  // Model files panel must not call it a download, nor offer a Retry that would fetch one.
  it.each([
    ['download: that file is not one this app can use. Nothing was copied', 'The model file you chose is not the one Korvane runs'],
    ['integrity: that file is not the verified build this app runs (other-variant). Nothing was copied', 'The model file you chose is not the one Korvane runs'],
    ['integrity: that file is a model of the same family but not the verified build this app runs. Nothing was copied', 'The model file you chose is not the one Korvane runs'],
    ['download: that file is empty. There is nothing in it to use', 'The model file you chose is empty'],
    ['download: that file is not on this computer any more', 'The model file you chose is no longer on this computer'],
    ['integrity: the copy did not arrive intact. It was removed and nothing was changed', 'The copy of the model file you chose did not arrive intact'],
  ])('a chosen model file refused: %s', (text, starts) => {
    const r = readRefusal(text);
    expect(r.sentence.startsWith(starts)).toBe(true);
    for (const line of [r.sentence, r.hint ?? '']) expect(line).not.toMatch(/download(ed)? file|Press Retry/);
    expect(r.retry).toBe(false);
  });

  // A connected service that needs the operator again says so, never only that the call failed.
  it.each([
    ['mcp: sign-in cancelled', 'The sign-in was cancelled', 'Sign in again'],
    [
      'mcp: the sign-in of srv-1 was given for https://a.example, not for https://b.example. Nothing was sent; sign in again or paste the token again on the MCP Connections page',
      'This connection’s sign-in was given for another address',
      'Sign in again, or paste the token again',
    ],
    [
      'mcp: the token of srv-1 was pasted for https://a.example, not for https://b.example. Nothing was sent; paste the token again or sign in on the MCP Connections page',
      'This connection’s token was pasted for another address',
      'Paste the token again, or sign in',
    ],
    [
      'mcp: the token of srv-1 was saved without the address it belongs to, so it is not sent anywhere. Nothing was sent; paste it again or sign in again on the MCP Connections page',
      'This connection’s token was pasted for another address',
      'Paste the token again, or sign in',
    ],
  ])('%s', (text, sentence, hint) => {
    const r = readRefusal(text);
    expect(r.sentence.startsWith(sentence)).toBe(true);
    expect(r.hint?.startsWith(hint)).toBe(true);
    expect(r.sentence).not.toContain('refused or failed the call');
    expect(r.retry).toBe(false);
  });

  it('offline, the way on names both Retry and a file already on this computer', () => {
    const r = readRefusal('download: request failed: Could not resolve host: models.example');
    expect(r.hint).toBe('What was already fetched is kept. Press Retry once the computer is online, or use a copy of the model file you already have.');
  });

  it('never shows a blank sentence', () => {
    expect(readRefusal('db: ').sentence).not.toBe('');
    expect(readRefusal({ message: '' }).sentence).not.toBe('');
  });

  describe('in the chosen language', () => {
    afterEach(() => setLanguage('en'));
    it('speaks Malay', async () => {
      await setLanguage('ms');
      const r = readRefusal('download: request failed: Could not resolve host: huggingface.co');
      expect(r.sentence).not.toBe('No internet connection: the download can resume later.');
      expect(r.detail).toContain('huggingface.co');
    });
  });
});
