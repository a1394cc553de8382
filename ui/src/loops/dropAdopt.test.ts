import { describe, expect, it, vi } from 'vitest';
import { fakeCore } from '../testing/fakeCore';
import { adoptDropped } from './dropAdopt';
import type { CreateInput, ScreenLoopDef } from './screenDefs';

const listed = [
  { id: 11, title: 'Inbox (3) - Mail', app_name: 'Mailer' },
  { id: 12, title: 'Order form', app_name: 'Formfix' },
];

const def = (input: CreateInput): ScreenLoopDef => ({ id: 'loop-1', source: input.source, cadenceMs: 300_000, draftMode: 'mirror', enabled: true, reader: 'ocr' });

describe('a window dropped onto Korvane', () => {
  it('is looked up by its id and watched under the program and title it is listed with', async () => {
    const core = fakeCore({ list_os_windows: () => listed });
    const create = vi.fn(async (input: CreateInput) => def(input));
    const r = await adoptDropped(core.invoke, create, { hwnd: 12, title: 'Order form' });
    expect(create).toHaveBeenCalledWith({ source: { appName: 'Formfix', title: 'Order form' } });
    expect(r).toEqual({ adopted: def({ source: { appName: 'Formfix', title: 'Order form' } }) });
  });

  it.each([
    ['a window that is not listed', () => listed, undefined, { refused: 'not-listed' }],
    [
      'a list that cannot be read',
      () => {
        throw new Error('window: enumeration failed: no X display');
      },
      undefined,
      { refused: 'error', error: 'window: enumeration failed: no X display' },
    ],
    ['a definition the rules refuse', () => listed, 'screen loop cap reached (32)', { refused: 'error', error: 'screen loop cap reached (32)' }],
  ] as const)('%s is refused and nothing is kept', async (_, list, createRefusal, want) => {
    const core = fakeCore({ list_os_windows: list });
    const create = vi.fn(async (input: CreateInput) => {
      if (createRefusal) throw createRefusal;
      return def(input);
    });
    const r = await adoptDropped(core.invoke, create, { hwnd: want.refused === 'not-listed' ? 99 : 11, title: 'x' });
    expect(r).toEqual(want);
  });
});
