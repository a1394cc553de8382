// How a command's rejection reads to the operator: a sentence in the
// operator's language saying what happened, a second line saying what to do
// where there is something to do, and whether trying again can help. The
// core's own text never reaches the screen except behind a Details toggle:
// it names commands and carries kind words the operator cannot act on.

import { errorKind, errorText, type ErrorKind } from '../bridge/errors';
import { t } from '../i18n';

export interface Refusal {
  /** What happened, in the operator's words. */
  sentence: string;
  /** What to do about it; null when there is nothing to add. */
  hint: string | null;
  /** The rejection as it came, for support. */
  detail: string;
  /** True when the same call may succeed later unchanged (a peer that is down, a busy store). */
  retry: boolean;
}

// Kinds whose failures come from something outside that may come back.
const PASSING: ReadonlySet<ErrorKind> = new Set<ErrorKind>([
  'local-model', 'cloud-model', 'kitchen', 'embedding', 'mcp', 'mcp-offline', 'mcp-throttled',
  'mcp-signin-timeout', 'web', 'window', 'ocr', 'uia', 'download', 'mail-unreachable', 'mail-throttled', 'provider',
]);

interface Said {
  sentence: string;
  hint?: string | null;
  retry?: boolean;
}

type Rule = { test: RegExp; say: (m: RegExpExecArray) => Said };

const HALTED = (): Said => ({ sentence: t('Everything is halted, so this did not run.'), hint: t('Press Resume at the top, then try again.'), retry: false });
const OFFLINE_DOWNLOAD = (): Said => ({
  sentence: t('No internet connection: the download can resume later.'),
  hint: t('What was already fetched is kept. Press Retry once the computer is online, or use a copy of the model file you already have.'),
  retry: true,
});
// A file the operator chose was refused before anything was copied: nothing was downloaded.
const NOT_ADOPTED = (): Said => ({ sentence: t('The model file you chose is not the one Korvane runs, so it was not used. Nothing was copied.'), hint: t('Choose another file, or download the model.'), retry: false });

/**
 * Texts of the core with a sentence of their own, looked for in the text
 * after its kind word; the first match wins.
 */
const RULES: Rule[] = [
  // A server that answers far more than such an answer can be: no connection trouble, so no advice about one.
  { test: /the answer is larger than [\d.]+ (MiB|KiB|bytes) \(reading stopped there\)/, say: () => ({ sentence: t('The server sent a far larger answer than expected, so Korvane stopped reading it and nothing was saved.'), hint: t('Check the server’s address. If it is right, the server may be set up wrongly; ask whoever runs it.'), retry: false }) },
  // Connected services: what to do is sign in or paste again, not a failed call.
  { test: /^sign-in cancelled/, say: () => ({ sentence: t('The sign-in was cancelled, so the service is not connected.'), hint: t('Sign in again when you are ready, or paste an access key instead.'), retry: false }) },
  {
    test: /^the sign-in of .* was given for .*Nothing was sent/,
    say: () => ({ sentence: t('This connection’s sign-in was given for another address, so nothing was sent.'), hint: t('Sign in again, or paste the token again, on the MCP Connections page.'), retry: false }),
  },
  {
    test: /^the token of .* was (pasted for .*|saved without the address it belongs to).*Nothing was sent/,
    say: () => ({ sentence: t('This connection’s token was pasted for another address, so nothing was sent.'), hint: t('Paste the token again, or sign in, on the MCP Connections page.'), retry: false }),
  },
  { test: /^paused \(panic-stop\)\. Download halted/, say: () => ({ sentence: t('The download is halted by Stop.'), hint: t('It goes on by itself when you press Resume.'), retry: false }) },
  { test: /^paused \(panic-stop\)|^the appliance is paused/, say: HALTED },
  { test: /UNIQUE constraint failed: shifts\.staff_id, shifts\.date/, say: () => ({ sentence: t('This person already has a shift on that day. Open that shift to change it.') }) },
  { test: /database is (locked|busy)|SQLITE_BUSY/i, say: () => ({ sentence: t('The data file is busy. Try again in a moment.'), retry: true }) },
  { test: /^db not initialized/, say: () => ({ sentence: t('Korvane’s data file did not open when it started, so nothing can be read or saved. Close Korvane and start it again.') }) },
  { test: /^customer refused: empty display name/, say: () => ({ sentence: t('Give the customer a name.') }) },
  { test: /^alias refused: empty canonical value/, say: () => ({ sentence: t('Type a phone number, chat handle or name.') }) },
  { test: /^alias refused: NRIC-shaped/, say: () => ({ sentence: t('An identity card number is never kept as a way to know a customer.') }) },
  { test: /^alias refused: this (phone|handle|name) already belongs/, say: (m) => ({ sentence: aliasTaken(m[1]) }) },
  { test: /^alias refused: customer is merged|^link refused: customer is merged/, say: () => ({ sentence: t('This customer was merged into another one. Use that customer instead.') }) },
  { test: /^alias refused: no such customer|^no such customer: it was forgotten|^link refused: no such customer|^merge refused: (winner|loser) does not exist/, say: () => ({ sentence: t('This customer is no longer on record.') }) },
  { test: /^merge refused: a customer cannot merge into itself|^decline refused: a pair needs two distinct/, say: () => ({ sentence: t('Choose two different customers.') }) },
  { test: /^merge refused: (winner|loser) is already merged/, say: () => ({ sentence: t('One of the two customers was already merged into another one.') }) },
  { test: /^link refused: no such \w+ row/, say: () => ({ sentence: t('That record is no longer there.') }) },
  { test: /^link refused: this \w+ is linked to another customer/, say: () => ({ sentence: t('This is filed under another customer, so it was left there.'), retry: false }) },
  { test: /^booking refused: already in the calendar/, say: () => ({ sentence: t('This booking is in the calendar already and may have been changed there since, so nothing was overwritten.'), retry: false }) },
  { test: /^custom base URL refused\. Plain http:\/\//, say: () => ({ sentence: t('Plain http:// is accepted only for this computer or your shop’s own network. Use https:// so the key does not cross the internet in the clear.'), retry: false }) },
  { test: /^custom base URL refused\. Userinfo/, say: () => ({ sentence: t('Leave the user name and password out of the address.'), retry: false }) },
  { test: /^custom base URL refused/, say: () => ({ sentence: t('Type one address that starts with http:// or https://.'), retry: false }) },
  { test: /^approve transition refused: no card row/, say: () => ({ sentence: t('This card is no longer stored, so the approval was not taken and nothing ran.'), retry: false }) },
  { test: /^approve transition refused: card '.*' is '(\w+)'/, say: (m) => ({ sentence: t('This card was already decided ({status}), so the approval was not taken and nothing ran.', { status: m[1] }), retry: false }) },
  { test: /^admission refused: .*a pending card with hash/, say: () => ({ sentence: t('The same card is already waiting, so this one was not added.'), retry: false }) },
  { test: /^admission refused: /, say: () => ({ sentence: t('Korvane’s data file refused to take in this card, so it was not added.'), retry: false }) },
  { test: /^status write refused: card '.*' is approved|^retire refused: card '.*' is approved/, say: () => ({ sentence: t('This card was already approved, so it cannot be changed now.'), retry: false }) },
  { test: /^shell not available/, say: () => ({ sentence: t('This works only inside the Korvane window.'), retry: false }) },
  { test: /^Command \S+ not found$/, say: () => ({ sentence: t('This part of Korvane is not in this version yet.'), retry: false }) },
  {
    test: /^invalid args `|^command \S+ missing required key|^state not managed/,
    say: () => ({ sentence: t('Korvane sent this request in a form the core does not accept. This is a fault in Korvane, not something you did.') }),
  },
  // The local models.
  { test: /^model file not found on disk/, say: () => ({ sentence: t('The local model is not downloaded yet.'), hint: t('Download it under Settings, Model files. It is fetched once, then runs on this computer.'), retry: false }) },
  { test: /^the model file \S+ is damaged/, say: () => ({ sentence: t('The local model file is damaged.'), hint: t('Set it aside under Settings, Model files, then download it again.') }) },
  { test: /^not enough free RAM to load the model/, say: () => ({ sentence: t('There is not enough free memory to start the local model.'), hint: t('Close a few programs, then try again.'), retry: true }) },
  { test: /^local model stopped before it was ready|^local model stream closed before completion/, say: () => ({ sentence: t('The local model stopped before it answered.'), hint: t('Try again in a moment.'), retry: true }) },
  { test: /^local model did not become ready/, say: () => ({ sentence: t('The local model did not get ready in time.'), hint: t('A slow or busy computer can take longer. Try again in a moment.'), retry: true }) },
  { test: /^embedding model file not found on disk/, say: () => ({ sentence: t('The search model is not downloaded yet.'), hint: t('Download it under Settings, Model files. It is fetched once, then runs on this computer.'), retry: false }) },
  { test: /^embedding sidecar not ready/, say: () => ({ sentence: t('Search is still starting.'), hint: t('Try again in a moment.'), retry: true }) },
  // Downloads: the core's texts come with the kind word or, on the progress channel, without it.
  { test: /^request failed: |^stream error: /, say: OFFLINE_DOWNLOAD },
  { test: /^Not enough disk space for /, say: () => ({ sentence: t('There is not enough free disk space for the model.'), hint: t('Free some space on this computer, then press Retry.'), retry: true }) },
  { test: /^download cancelled/, say: () => ({ sentence: t('The download was cancelled.'), hint: t('What was already fetched is kept; the next download goes on from there.'), retry: true }) },
  { test: /^server answered HTTP \d+/, say: () => ({ sentence: t('The download server is busy or down right now.'), hint: t('What was already fetched is kept. Try again later.'), retry: true }) },
  { test: /^download returned HTTP \d+/, say: () => ({ sentence: t('The download server did not give the model file.'), hint: t('Try again later, or use a copy of the file you already have.'), retry: true }) },
  { test: /^write error: |^create \.part: |^open \.part|^rename \.part: |^create dir: /, say: () => ({ sentence: t('The model file could not be written on this computer.'), hint: t('Check that the disk has room and is not read-only, then press Retry.'), retry: true }) },
  { test: /^the shared model store refuses the download lock|^fetch lock /, say: () => ({ sentence: t('The models folder does not let Korvane write the file.'), hint: t('Check the permissions of the models folder, then press Retry.'), retry: true }) },
  { test: /^download refused for \S+: no integrity fingerprint/, say: () => ({ sentence: t('This model file cannot be downloaded in this version of Korvane.') }) },
  { test: /^integrity check failed/, say: () => ({ sentence: t('The downloaded file did not match its fingerprint, so it was set aside and never used.'), hint: t('Press Retry to download it again.'), retry: true }) },
  // Using a model file already on this computer.
  { test: /^that file is not one this app can use|^that file is not the verified build this app runs|^that file is a model of the same family but not the verified build/, say: NOT_ADOPTED },
  { test: /^that file is empty/, say: () => ({ sentence: t('The model file you chose is empty, so it was not used. Nothing was copied.'), hint: t('Choose another file, or download the model.'), retry: false }) },
  { test: /^that file is not on this computer any more/, say: () => ({ sentence: t('The model file you chose is no longer on this computer. Nothing was copied.'), hint: t('Choose another file, or download the model.'), retry: false }) },
  { test: /^the copy did not arrive intact/, say: () => ({ sentence: t('The copy of the model file you chose did not arrive intact, so it was removed and nothing changed.'), hint: t('Try again, or choose another copy of the file.'), retry: false }) },
  { test: /^Korvane couldn't get ready to download/, say: () => ({ sentence: t('Korvane could not get ready to download.'), hint: t('Close Korvane and open it again.') }) },
  // Mail, by the class word after the kind.
  { test: /^bad-host: /, say: () => ({ sentence: t('The mail server cannot be reached.'), hint: t('Check the internet connection and the server names and ports under Email.'), retry: true }) },
  { test: /^tls: /, say: () => ({ sentence: t('The mail server’s secure connection could not be set up.'), hint: t('Check the server names and ports under Email.'), retry: true }) },
  { test: /^timeout: /, say: () => ({ sentence: t('The mail server did not answer in time.'), hint: t('Try again in a moment.'), retry: true }) },
  { test: /^bad-credentials: /, say: () => ({ sentence: t('The mail server refused the sign-in.'), hint: t('Check the address and password under Email.') }) },
  { test: /^refused: the incoming mail server name is not a plain host name/, say: () => ({ sentence: t('The incoming mail server name is not a plain server name, so nothing was saved.'), hint: t('Type a name such as imap.example.com.') }) },
  { test: /^refused: the outgoing mail server name is not a plain host name/, say: () => ({ sentence: t('The outgoing mail server name is not a plain server name, so nothing was saved.'), hint: t('Type a name such as smtp.example.com.') }) },
  { test: /^refused: the (incoming|outgoing) mail connection must be TLS or STARTTLS/, say: () => ({ sentence: t('The mail connection must be secured (TLS or STARTTLS), so nothing was saved.') }) },
  { test: /^refused: that does not look like a mailbox address/, say: () => ({ sentence: t('That does not look like a mail address, so nothing was saved.') }) },
  { test: /^refused: a port of 0 is not a port/, say: () => ({ sentence: t('Type a port number from 1 to 65535.') }) },
  { test: /^refused: that Sent-folder name carries characters/, say: () => ({ sentence: t('The Sent folder name has characters a mail server cannot take, so nothing was saved.') }) },
  { test: /^refused: no password entered/, say: () => ({ sentence: t('No password was typed, so nothing was saved.') }) },
  {
    test: /^not-configured: the mailbox password could not be read from the OS credential store/,
    say: () => ({ sentence: t('The mailbox password could not be read from this computer’s credential store, so mail is unavailable until it answers.'), hint: t('Unlock the keyring (sign in to the desktop again), then try again.'), retry: true }),
  },
  { test: /^not-configured: no mailbox password is stored/, say: () => ({ sentence: t('No mailbox password is stored yet.'), hint: t('Enter it under Email.') }) },
  { test: /^not-configured: the stored mail account (could not be read|is not usable)/, say: () => ({ sentence: t('The saved mailbox details cannot be used.'), hint: t('Re-enter them under Email.') }) },
  { test: /^not-configured: /, say: () => ({ sentence: t('No mailbox is set up yet.'), hint: t('Set one up under Email.') }) },
  // The web chat browser: what to do is the first thing said.
  {
    test: /^no browser for web chat: /,
    say: () => ({ sentence: t('Web chat needs the Chromium browser, and it is not installed. Install it (on Debian: sudo apt install chromium), then press Open again.'), retry: false }),
  },
  {
    test: /^web chat needs Korvane run as a normal user/,
    say: () => ({ sentence: t('Web chat cannot start while Korvane runs as the administrator (root). Close Korvane and start it from your own login as a normal user.'), retry: false }),
  },
  // Sends the core refused before anything left.
  { test: /^send refused: the contact is on the operator's blocklist/, say: () => ({ sentence: t('This contact is on your do-not-send list, so nothing was sent.'), hint: t('Change the list under Permissions if this is wrong.') }) },
  { test: /^send refused: allowlist mode is active/, say: () => ({ sentence: t('Your send rules do not allow this contact, so nothing was sent.'), hint: t('Change the rules under Permissions if this is wrong.') }) },
  { test: /^send refused: empty\/unresolved contact/, say: () => ({ sentence: t('Korvane could not tell who this message is for, so nothing was sent.') }) },
];

function aliasTaken(kind: string): string {
  switch (kind) {
    case 'phone':
      return t('This phone number already belongs to another customer.');
    case 'handle':
      return t('This chat handle already belongs to another customer.');
    default:
      return t('This name already belongs to another customer.');
  }
}

/** What a failure of this kind means when the text says nothing more precise. */
function byKind(kind: ErrorKind | null, text: string): Said {
  switch (kind) {
    case 'db':
      return { sentence: t('Korvane could not read or save its data.'), hint: t('Try again. If it keeps happening, close Korvane and start it again.') };
    case 'local-model':
      return { sentence: t('The local model did not answer.'), hint: t('It may still be starting, or it may have stopped. Try again in a moment.') };
    case 'grammar':
      return { sentence: t('The local model did not keep to its answer rules, so its answer was not used.') };
    case 'action-token':
      return { sentence: t('The approval for this action ran out or was already used, so nothing was done.'), hint: t('Approve the card again.') };
    case 'act':
      return { sentence: t('The approved action could not be carried out.') };
    case 'kitchen':
      return { sentence: t('A local model could not be started or stopped.') };
    case 'embedding':
      return { sentence: t('Search is not ready.'), hint: t('Try again in a moment.') };
    case 'mcp':
      return { sentence: t('The connected service refused or failed the call.') };
    case 'mcp-offline':
      return { sentence: t('The connected service cannot be reached.'), hint: t('Check the internet connection, then try again.') };
    case 'mcp-signin-timeout':
      return { sentence: t('The sign-in to the connected service took too long.'), hint: t('Start the sign-in again.') };
    case 'mcp-signin-declined':
      return { sentence: t('The sign-in to the connected service was declined.') };
    case 'mcp-throttled':
      return { sentence: t('The connected service asks Korvane to slow down.'), hint: t('Try again in a few minutes.') };
    case 'web':
      return { sentence: t('The web chat browser could not do this.') };
    case 'window':
      return { sentence: t('The window could not be listed or captured.') };
    case 'window-not-found':
      return { sentence: t('The window is gone: it was closed, or its program has ended.') };
    case 'ocr':
      return { sentence: t('The text in the picture could not be read.') };
    case 'uia':
      return { sentence: t('The other program’s fields could not be read or filled.') };
    case 'cloud-model':
      // The refusal names what to fix; the key is only one of the things it can be.
      if (/custom base URL/.test(text)) return { sentence: t('The cloud model did not answer.'), hint: t('Check the custom provider address under API keys.') };
      if (/key was rejected|key entered|key could not be read|key row unreadable|models-list probe/.test(text)) {
        return { sentence: t('The cloud model did not answer.'), hint: t('Check its key under API keys.') };
      }
      return { sentence: t('The cloud model did not answer.') };
    case 'export':
      return { sentence: t('The file could not be saved.') };
    case 'mod':
      return { sentence: t('The automation could not be read or saved.') };
    case 'download':
      return { sentence: t('The model download stopped.'), hint: t('What was already fetched is kept. Press Retry to go on.') };
    case 'integrity':
      return { sentence: t('The downloaded file did not match its fingerprint, so it was set aside and never used.'), hint: t('Press Retry to download it again.') };
    case 'import':
      return { sentence: t('The older memories could not be brought in.') };
    case 'restore':
      return { sentence: t('The backup could not be restored.') };
    case 'mail':
      return { sentence: t('The mailbox could not do this.') };
    case 'mail-auth':
      return { sentence: t('The mail server refused the sign-in.'), hint: t('Check the address and password under Email.') };
    case 'mail-unreachable':
      return { sentence: t('The mail server cannot be reached.'), hint: t('Check the internet connection and the server names and ports under Email.') };
    case 'mail-throttled':
      return { sentence: t('The mail server asks Korvane to slow down.'), hint: t('Try again in a few minutes.') };
    case 'provider':
      return { sentence: t('The coding-agent tool could not do this.') };
    default:
      return { sentence: t('Korvane could not do this.') };
  }
}

/** The text without the kind word and the store's own "sqlite: " lead. */
function bare(text: string, kind: ErrorKind | null): string {
  let s = kind ? text.slice(text.indexOf(':') + 1).trimStart() : text;
  if (s.startsWith('sqlite: ')) s = s.slice(8);
  return s;
}

export function readRefusal(err: unknown): Refusal {
  const text = errorText(err);
  const kind = errorKind(text);
  const core = bare(text, kind);
  let said: Said | null = null;
  for (const rule of RULES) {
    const m = rule.test.exec(core);
    if (m) {
      said = rule.say(m);
      break;
    }
  }
  said ??= byKind(kind, core);
  // "send refused: …", "alias refused: …": the core said no, and says it again to the same call.
  const saidNo = /^[\w-]+ refused:/.test(core);
  const retry = said.retry ?? (!saidNo && (kind !== null ? PASSING.has(kind) : !/not allowed|invalid|unknown/i.test(core)));
  return { sentence: said.sentence, hint: said.hint ?? null, detail: text, retry };
}

/** The sentence alone, for a status line or a text with the error put in. */
export function refusalSentence(err: unknown): string {
  return readRefusal(err).sentence;
}
