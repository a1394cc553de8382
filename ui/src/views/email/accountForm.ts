// The mailbox form's fields and what is wrong with them, in words the
// operator can act on before anything is sent to the core.

import { t } from '../../i18n';

export type FieldName =
  | 'address'
  | 'username'
  | 'imap_host'
  | 'imap_port'
  | 'imap_security'
  | 'smtp_host'
  | 'smtp_port'
  | 'smtp_security'
  | 'sent_mailbox'
  | 'password';

export type AccountForm = Record<FieldName, string>;

/** The pages where a provider hands out app passwords (the core opens the same ones). */
export const PROVIDER_PAGES = [
  { provider: 'gmail', label: 'Gmail', page: 'https://myaccount.google.com/apppasswords' },
  { provider: 'yahoo', label: 'Yahoo', page: 'https://login.yahoo.com/account/security/app-passwords' },
  { provider: 'zoho', label: 'Zoho', page: 'https://accounts.zoho.com/home#security' },
  { provider: 'icloud', label: 'iCloud', page: 'https://appleid.apple.com/account/manage' },
] as const;

const PLAIN_ADDRESS = /^[A-Za-z0-9%+\-.=_@]{1,254}$/;
/** A bare mailbox address, in the characters the core takes for one. */
export const isPlainAddress = (s: string) => s.includes('@') && PLAIN_ADDRESS.test(s);
/** A plain address of one mailbox, as the core sends to: one "@" with text on both sides and no "%" (those route the mail on elsewhere). */
export const isSingleMailbox = (s: string) => isPlainAddress(s) && !s.includes('%') && /^[^@]+@[^@]+$/.test(s);
const PLAIN_HOST = /^[A-Za-z0-9.-]{1,253}$/;

function portProblem(v: string): boolean {
  const s = v.trim();
  return !/^\d{1,5}$/.test(s) || Number(s) < 1 || Number(s) > 65535;
}

/**
 * The fields that cannot be saved as they stand, each with its sentence.
 * `keepsPassword`: a password is already saved for this address, so the
 * field may stay empty.
 */
export function accountProblems(f: AccountForm, keepsPassword: boolean): Partial<Record<FieldName, string>> {
  const out: Partial<Record<FieldName, string>> = {};
  const address = f.address.trim();
  if (!isPlainAddress(address)) {
    out.address = t('Type the whole mail address, like name@example.com.');
  }
  if (/[\r\n]/.test(f.username)) out.username = t('The sign-in name must be on one line.');
  if (f.password === '' && !keepsPassword) out.password = t('Type the password or app password.');
  if (!PLAIN_HOST.test(f.imap_host.trim())) out.imap_host = t('Type the server name, like imap.example.com.');
  if (!PLAIN_HOST.test(f.smtp_host.trim())) out.smtp_host = t('Type the server name, like smtp.example.com.');
  if (portProblem(f.imap_port)) out.imap_port = t('A port is a number from 1 to 65535 (often 993).');
  if (portProblem(f.smtp_port)) out.smtp_port = t('A port is a number from 1 to 65535 (often 465 or 587).');
  if (/["\\\r\n\0]/.test(f.sent_mailbox)) out.sent_mailbox = t('A folder name cannot hold quotes or backslashes.');
  return out;
}

/** The saved account as the core reports it: the address and the servers its password was entered for. */
export interface SavedAccount {
  has_password: boolean;
  address: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
}

/**
 * Whether the saved password stays when the field is left empty: only for the
 * same address and the same servers. The core keeps a password for the
 * servers it was entered for, so new servers need it typed again.
 */
export function keepsSavedPassword(saved: SavedAccount | null, f: AccountForm): boolean {
  if (!saved?.has_password) return false;
  const same = (a: string, b: string) => a.trim().toLowerCase() === b;
  return (
    same(f.address, saved.address) &&
    same(f.imap_host, saved.imap_host) &&
    Number(f.imap_port.trim()) === saved.imap_port &&
    same(f.smtp_host, saved.smtp_host) &&
    Number(f.smtp_port.trim()) === saved.smtp_port
  );
}
