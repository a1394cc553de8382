// The interface's own copy of the send policy, checked when a held send fires,
// before the core checks it again: the blocklist refuses in every mode, the
// allowlist only in allowlist mode.

const WHITESPACE = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]+/gu;

function collapse(text: string): string {
  return text.split(WHITESPACE).filter(Boolean).join(' ');
}

/** Lower case, no check marks, whitespace collapsed. */
export function sendPolicyKey(text: string): string {
  return collapse(text.toLowerCase().replace(/[\u2705\u2713\u2714\u221a]/gu, ''));
}

export interface SendPolicy {
  allowlistMode: boolean;
  allowlist: string[];
  blocklist: string[];
}

export type PolicyRefusal = 'blocklist' | 'policy';

/** The setting's JSON text read into a policy; null for no row, 'unreadable' when it is not JSON. */
export function parseSendPolicy(text: string | null | undefined): SendPolicy | null | 'unreadable' {
  if (text === null || text === undefined) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return 'unreadable';
  }
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const list = (x: unknown) =>
    Array.isArray(x) ? x.filter((e): e is string => typeof e === 'string').map(sendPolicyKey).filter(Boolean) : [];
  return { allowlistMode: o.mode === 'allowlist', allowlist: list(o.allowlist), blocklist: list(o.blocklist) };
}

/** Why the contact may not be sent to, or null when it may. */
export function checkSendPolicy(policy: SendPolicy | null | 'unreadable', contact: string): PolicyRefusal | null {
  const key = sendPolicyKey(contact);
  if (key === '') return 'policy';
  if (policy === null) return null;
  if (policy === 'unreadable') return 'policy';
  if (policy.blocklist.some((b) => key.includes(b))) return 'blocklist';
  if (policy.allowlistMode && !policy.allowlist.includes(key)) return 'policy';
  return null;
}
