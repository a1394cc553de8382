// The wire to the core. Calls go out through the web view's script message
// handler "korvane" as JSON text (bytes given as a Uint8Array travel as base64
// text, never as an array of numbers) and come back as a JSON envelope (a
// binary body as base64 under "bytes", handed on as a Uint8Array); events and
// channel messages come in through functions on window.__korvane that the core
// evaluates in the page.

interface ShellHandler {
  postMessage(text: string): Promise<unknown>;
}

type Global = typeof globalThis & {
  webkit?: { messageHandlers?: { korvane?: ShellHandler } };
  __korvane?: PageHooks;
};

export interface PageHooks {
  event(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
}

function shellHandler(): ShellHandler | undefined {
  return (globalThis as Global).webkit?.messageHandlers?.korvane;
}

/** True when the page runs inside the Korvane window. */
export function isShell(): boolean {
  return shellHandler() !== undefined;
}

/** Sends one call and settles with the value or the error text (always a string). */
export async function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = shellHandler();
  if (!handler) throw `shell not available: ${cmd}`;
  let reply: unknown;
  try {
    reply = await handler.postMessage(JSON.stringify({ cmd, args }, bytesAsBase64));
  } catch (err) {
    // The handler itself failed (not a reply of the command): pass its text on.
    throw err && typeof err === 'object' && 'message' in err ? String((err as Error).message) : String(err);
  }
  let envelope: { ok?: unknown; value?: unknown; bytes?: unknown; error?: unknown };
  try {
    envelope = typeof reply === 'string' ? JSON.parse(reply) : (reply as typeof envelope);
  } catch {
    throw `unreadable reply from the core to ${cmd}`;
  }
  if (!envelope || typeof envelope !== 'object') throw `unreadable reply from the core to ${cmd}`;
  if (envelope.ok === true) {
    if (typeof envelope.bytes === 'string') return bytesOf(envelope.bytes);
    return envelope.value === undefined ? null : envelope.value;
  }
  throw typeof envelope.error === 'string' ? envelope.error : `unreadable reply from the core to ${cmd}`;
}

/** JSON.stringify's replacer: a Uint8Array becomes its base64 text. */
function bytesAsBase64(_key: string, value: unknown): unknown {
  return value instanceof Uint8Array ? base64Of(value) : value;
}

/** Bytes as base64 text, built in slices (one char code per byte) for btoa. */
export function base64Of(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

/** The bytes of a binary body sent as base64. */
function bytesOf(base64: string): Uint8Array {
  const text = atob(base64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

/** Installs the page's entry points for the core (once). */
export function installPageHooks(hooks: PageHooks): void {
  (globalThis as Global).__korvane = hooks;
}
