import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorKind, errorText, invoke, isShell, listen, newChannel, previewRejection, windowSetOverlayIcon, watchWindowMaximized } from './index';
import { PIECE_CHARS } from './transport';

type Posted = { cmd: string; args: Record<string, unknown> };

/** Every message posted to the fake shell, as posted (pieces included). */
let posted: string[] = [];

/**
 * Installs a fake shell that answers each call with `reply(call)`. Like the
 * core, it puts a call sent in pieces back together and answers each piece
 * but the last with null.
 */
function fakeShell(reply: (call: Posted) => unknown) {
  const calls: Posted[] = [];
  const partial = new Map<number, string>();
  posted = [];
  (globalThis as any).webkit = {
    messageHandlers: {
      korvane: {
        postMessage: vi.fn(async (text: string) => {
          posted.push(text);
          const piece = /^#part (\d+) (\d+) (\d+)\n/.exec(text);
          if (piece) {
            const [id, index, count] = piece.slice(1).map(Number);
            partial.set(id, (index === 0 ? '' : partial.get(id) ?? '') + text.slice(piece[0].length));
            if (index < count - 1) return JSON.stringify({ ok: true, value: null });
            text = partial.get(id)!;
          }
          const call = JSON.parse(text) as Posted;
          calls.push(call);
          return reply(call);
        }),
      },
    },
  };
  return calls;
}

const core = () => (globalThis as any).__korvane as { event(n: string, p: unknown): void; channel(id: number, m: unknown): void };

afterEach(() => {
  delete (globalThis as any).webkit;
});

describe('calls inside the shell', () => {
  it('sends the command and its arguments as JSON and resolves with the value', async () => {
    const calls = fakeShell(() => JSON.stringify({ ok: true, value: [1, 2] }));
    expect(isShell()).toBe(true);
    await expect(invoke('db_list_cards')).resolves.toEqual([1, 2]);
    await expect(invoke('db_get_setting', { key: 'x' })).resolves.toEqual([1, 2]);
    expect(calls).toEqual([
      { cmd: 'db_list_cards', args: {} },
      { cmd: 'db_get_setting', args: { key: 'x' } },
    ]);
  });

  it('rejects with the error text itself, a string', async () => {
    fakeShell(() => JSON.stringify({ ok: false, error: 'db: db not initialized' }));
    const err = await invoke('db_list_cards').catch((e) => e);
    expect(err).toBe('db: db not initialized');
    expect(errorKind(err)).toBe('db');
  });

  it('turns a failure of the message handler into a string rejection', async () => {
    (globalThis as any).webkit = { messageHandlers: { korvane: { postMessage: () => Promise.reject(new Error('handler gone')) } } };
    await expect(invoke('kill_switch_status')).rejects.toBe('handler gone');
  });

  it('hands on a binary body as a Uint8Array of its bytes', async () => {
    const bodies: Record<string, number[]> = { '': [], 'AwAAAACA/w==': [3, 0, 0, 0, 0, 128, 255] };
    for (const [base64, bytes] of Object.entries(bodies)) {
      fakeShell(() => JSON.stringify({ ok: true, bytes: base64 }));
      const got = await invoke<Uint8Array>('tool_vectors_lookup', { texts: ['a'] });
      expect(got).toBeInstanceOf(Uint8Array);
      expect(Array.from(got)).toEqual(bytes);
    }
  });

  it('resolves null for a command that answers nothing', async () => {
    fakeShell(() => JSON.stringify({ ok: true, value: null }));
    await expect(invoke('pause_all')).resolves.toBeNull();
  });

  it('serialises a channel argument and delivers its messages in order', async () => {
    let release!: () => void;
    const calls = fakeShell(
      (call) =>
        new Promise((resolve) => {
          const id = (call.args.onToken as { __channel: number }).__channel;
          release = () => {
            core().channel(id, { seq: 0, text: 'Hel' });
            core().channel(id, { seq: 1, text: 'lo' });
            resolve(JSON.stringify({ ok: true, value: { text: 'Hello' } }));
          };
        }),
    );
    const ch = newChannel<{ seq: number; text: string }>();
    const got: string[] = [];
    ch.onmessage = (m) => got.push(m.text);
    const done = invoke('local_chat_completion_stream', { messages: [], cancelId: '', onToken: ch });
    await vi.waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0].args.onToken).toEqual({ __channel: ch.id });
    release();
    await expect(done).resolves.toEqual({ text: 'Hello' });
    expect(got).toEqual(['Hel', 'lo']);
  });

  it('registers an event with the core once and hands payloads to every listener', async () => {
    const calls = fakeShell(() => JSON.stringify({ ok: true, value: null }));
    const a: unknown[] = [];
    const b: unknown[] = [];
    const offA = listen('kill-switch-changed', (p) => a.push(p));
    const offB = listen('kill-switch-changed', (p) => b.push(p));
    core().event('kill-switch-changed', { paused: true, origin: 'hotkey' });
    offA();
    core().event('kill-switch-changed', { paused: false, origin: 'command' });
    offB();
    await vi.waitFor(() => expect(calls.length).toBe(2));
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
    expect(calls[0].args).toEqual({ event: 'kill-switch-changed' });
    expect(a).toHaveLength(1);
    expect(b).toHaveLength(2);
  });

  it('passes the overlay icon as base64 text, or null to remove it', async () => {
    const calls = fakeShell(() => JSON.stringify({ ok: true, value: null }));
    await windowSetOverlayIcon(new Uint8Array([137, 80, 78, 71]));
    await windowSetOverlayIcon(null);
    expect(calls).toEqual([
      { cmd: 'plugin:window|set_overlay_icon', args: { png: 'iVBORw==' } },
      { cmd: 'plugin:window|set_overlay_icon', args: { png: null } },
    ]);
  });

  it('sends a long call in pieces that never split a character and make up the call', async () => {
    const emoji = '\u{1F600}';
    const cases: { name: string; text: string; pieces: number }[] = [
      { name: 'one message at the limit', text: 'a'.repeat(PIECE_CHARS - 40), pieces: 1 },
      { name: 'three pieces', text: 'b'.repeat(2 * PIECE_CHARS), pieces: 3 },
      // Places a surrogate pair across the first boundary of the posted text.
      { name: 'a pair on the boundary', text: 'c'.repeat(PIECE_CHARS - 36) + emoji.repeat(10), pieces: 2 },
    ];
    for (const c of cases) {
      const calls = fakeShell((call) => JSON.stringify({ ok: true, value: (call.args.text as string).length }));
      await expect(invoke('echo', { text: c.text }), c.name).resolves.toBe(c.text.length);
      expect(calls, c.name).toEqual([{ cmd: 'echo', args: { text: c.text } }]);
      expect(posted, c.name).toHaveLength(c.pieces);
      for (const p of posted.slice(0, -1)) {
        const code = p.charCodeAt(p.length - 1);
        expect(code >= 0xd800 && code <= 0xdbff, `${c.name}: a piece ends inside a character`).toBe(false);
        expect(p.length - p.indexOf('\n') - 1, c.name).toBeLessThanOrEqual(PIECE_CHARS);
      }
    }
  });

  it('sends no more pieces once one is refused, and rejects with its refusal', async () => {
    const sent: number[] = [];
    (globalThis as any).webkit = {
      messageHandlers: {
        korvane: {
          postMessage: async (text: string) => {
            const index = Number(/^#part \d+ (\d+) /.exec(text)![1]);
            sent.push(index);
            if (index === 1) return JSON.stringify({ ok: false, error: 'invalid call: a call too large to take' });
            return JSON.stringify({ ok: true, value: null });
          },
        },
      },
    };
    await expect(invoke('echo', { text: 'x'.repeat(3 * PIECE_CHARS) })).rejects.toBe('invalid call: a call too large to take');
    expect(sent).toEqual([0, 1]);
  });

  it('sends bytes anywhere in the arguments as base64 text', async () => {
    const big = new Uint8Array(100_000).map((_, i) => (i * 7) & 255);
    const cases: { name: string; bytes: Uint8Array }[] = [
      { name: 'empty', bytes: new Uint8Array(0) },
      { name: 'one byte', bytes: new Uint8Array([255]) },
      { name: 'two bytes', bytes: new Uint8Array([0, 128]) },
      { name: 'larger than one slice', bytes: big },
    ];
    for (const c of cases) {
      const calls = fakeShell(() => JSON.stringify({ ok: true, value: null }));
      await invoke('pp_ocr_boxes', { png: c.bytes, nested: { also: c.bytes } });
      const sent = calls[0].args as { png: string; nested: { also: string } };
      expect(typeof sent.png, c.name).toBe('string');
      expect(Array.from(Uint8Array.from(atob(sent.png), (ch) => ch.charCodeAt(0))), c.name).toEqual(Array.from(c.bytes));
      expect(sent.nested.also, c.name).toBe(sent.png);
    }
  });

  it('reports the maximized state at once and after each resize', async () => {
    let maximized = false;
    fakeShell((c) => JSON.stringify({ ok: true, value: c.cmd === 'plugin:window|is_maximized' ? maximized : null }));
    const seen: boolean[] = [];
    const off = watchWindowMaximized((m) => seen.push(m));
    await vi.waitFor(() => expect(seen).toEqual([false]));
    maximized = true;
    core().event('window-resized', { width: 1, height: 1 });
    await vi.waitFor(() => expect(seen).toEqual([false, true]));
    off();
  });
});

describe('preview mode in a plain browser', () => {
  it('rejects every call with the shell-unavailable text that names the command', async () => {
    expect(isShell()).toBe(false);
    for (const cmd of ['db_list_cards', 'kill_switch_status', 'server_status']) {
      const err = await invoke(cmd).catch((e) => e);
      expect(err).toBe(previewRejection(cmd));
      expect(err).toContain('shell not available');
      expect(err).toContain(cmd);
      expect(errorKind(err)).toBeNull();
    }
  });

  it('subscribes to nothing and leaves the window alone', async () => {
    const off = listen('ledger-appended', () => {});
    expect(typeof off).toBe('function');
    off();
    await expect(windowSetOverlayIcon(null)).resolves.toBeNull();
  });
});

describe('reading the kind of a rejection', () => {
  it.each([
    ['db: sqlite: busy', 'db'],
    ['window: capture failed: gone', 'window'],
    ['window-not-found: id=42', 'window-not-found'],
    ['db: restore: something', 'db'],
    ['mail-auth: wrong password', 'mail-auth'],
    ['Command db_x not found', null],
    ['invalid args `key` for command `db_get_setting`: missing', null],
    ['nonsense: a word that is no kind', null],
    ['db:no blank after the colon', null],
    ['', null],
  ])('%j has kind %j', (text, kind) => {
    expect(errorKind(text)).toBe(kind);
  });

  it('reads the message of an error object', () => {
    expect(errorText(new Error('uia: no element'))).toBe('uia: no element');
    expect(errorKind({ message: 'ocr: model missing' })).toBe('ocr');
  });
});
