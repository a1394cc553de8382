// The send policy row as the operator edits it: a mode and two lists, one
// contact a line. The row is read by the same rules as the send check: only a
// mode of exactly "allowlist" limits sends to the list; other members and
// non-text entries count for nothing.

export interface PolicyForm {
  mode: 'open' | 'allowlist';
  allowlist: string;
  blocklist: string;
}

export interface SendPolicyRow {
  mode: 'open' | 'allowlist';
  allowlist: string[];
  blocklist: string[];
}

function list(x: unknown): string[] {
  return Array.isArray(x) ? x.filter((e): e is string => typeof e === 'string') : [];
}

/** The stored JSON text as a form; no row, or one that cannot be read, starts from an open policy with empty lists. */
export function policyToForm(text: string | null): PolicyForm {
  let v: unknown = null;
  try {
    v = text === null ? null : JSON.parse(text);
  } catch {
    v = null;
  }
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  return { mode: o.mode === 'allowlist' ? 'allowlist' : 'open', allowlist: list(o.allowlist).join('\n'), blocklist: list(o.blocklist).join('\n') };
}

/** The form as the row to store: blank lines dropped, each entry trimmed, repeats kept once. */
export function policyFromForm(f: PolicyForm): SendPolicyRow {
  const entries = (v: string) => [...new Set(v.split('\n').map((x) => x.trim()).filter(Boolean))];
  return { mode: f.mode, allowlist: entries(f.allowlist), blocklist: entries(f.blocklist) };
}
