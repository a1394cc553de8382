// Reading a command's rejection: its text, and the kind word the core puts in
// front of every error it raises ("db: ...", "window-not-found: id=7").

export const KIND_WORDS = [
  'db', 'local-model', 'grammar', 'action-token', 'act', 'kitchen', 'embedding', 'mcp',
  'mcp-offline', 'mcp-signin-timeout', 'mcp-signin-declined', 'mcp-throttled', 'web', 'window',
  'window-not-found', 'ocr', 'uia', 'cloud-model', 'export', 'mod', 'download', 'integrity',
  'import', 'restore', 'mail', 'mail-auth', 'mail-unreachable', 'mail-throttled', 'provider',
] as const;

export type ErrorKind = (typeof KIND_WORDS)[number];

const KINDS = new Set<string>(KIND_WORDS);

/** The rejection as text: a string unchanged, an object's `message`, anything else stringified. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err) {
    const m = (err as { message: unknown }).message;
    if (typeof m === 'string') return m;
  }
  try {
    return String(err);
  } catch {
    return 'unknown error';
  }
}

/** The kind word at the start of the text, when it is one of the known kinds. */
export function errorKind(err: unknown): ErrorKind | null {
  const m = /^([a-z-]+):\s/.exec(errorText(err));
  return m && KINDS.has(m[1]) ? (m[1] as ErrorKind) : null;
}
