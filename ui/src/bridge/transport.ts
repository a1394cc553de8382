// The wire to the core. Calls go out through the web view's script message
// handler "korvane" as JSON text (bytes given as a Uint8Array travel as base64
// text, never as an array of numbers; a long text goes in pieces) and come
// back as a JSON envelope (a
// binary body as base64 under "bytes", handed on as a Uint8Array); events and
// channel messages come in through functions on window.__korvane that the core
// evaluates in the page.

interface ShellHandler {
  postMessage(text: string): Promise<unknown>;
}

type Global = typeof globalThis & {
  webkit?: { messageHandlers?: { korvane?: ShellHandler; korvaneKeys?: { postMessage(n: number): unknown } } };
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
    reply = await post(handler, JSON.stringify({ cmd, args }, bytesAsBase64));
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

/** Longest call text posted in one message, in UTF-16 units. */
export const PIECE_CHARS = 256 * 1024;
let nextPieced = 1;

/**
 * Posts a call text. A longer one goes in pieces, "#part <call> <index>
 * <count>" and a line break before each share, one after the other, so that
 * the window's loop takes a little at a time with its other work in between;
 * the core answers each piece but the last with null, and the last with the
 * call's reply. A piece refused on the way ends the call with its refusal.
 */
async function post(handler: ShellHandler, text: string): Promise<unknown> {
  if (text.length <= PIECE_CHARS) return handler.postMessage(text);
  const pieces: string[] = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + PIECE_CHARS, text.length);
    // Never between the halves of a surrogate pair: each piece becomes UTF-8 on its own.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    pieces.push(text.slice(at, end));
    at = end;
  }
  const id = nextPieced++;
  let reply: unknown = null;
  for (let i = 0; i < pieces.length; i++) {
    reply = await handler.postMessage(`#part ${id} ${i} ${pieces.length}\n${pieces[i]}`);
    if (typeof reply === 'string' && reply.startsWith('{"ok":false')) break;
  }
  return reply;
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
  countKeystrokes();
}

/**
 * Tells the window how many keystrokes the page has handled, so that it holds
 * a click back until the keys typed before it have arrived: a click must not
 * move the focus ahead of text still on its way.
 */
function countKeystrokes(): void {
  const keys = (globalThis as Global).webkit?.messageHandlers?.korvaneKeys;
  if (!keys || typeof window === 'undefined') return;
  let handled = 0;
  keys.postMessage(0);
  window.addEventListener('keydown', () => void keys.postMessage(++handled), { capture: true });
}
