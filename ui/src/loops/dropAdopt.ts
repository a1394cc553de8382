// A window dropped onto Korvane becomes a watched screen: the dropped window
// is looked up among the listed windows by its id, and its program and title
// become the screen's source. No React here.

import type { Invoke } from '../bridge';
import { errorText } from '../bridge/errors';
import type { CreateInput, ScreenLoopDef } from './screenDefs';

export interface DroppedWindow {
  hwnd: number;
  title: string;
}

interface ListedWindow {
  id: number;
  title: string;
  app_name: string;
}

export type Adoption =
  | { adopted: ScreenLoopDef }
  /** Not listed: closed, minimized, or not a window that can be watched. */
  | { refused: 'not-listed' }
  | { refused: 'error'; error: string };

export async function adoptDropped(
  invoke: Invoke,
  create: (input: CreateInput) => Promise<ScreenLoopDef>,
  dropped: DroppedWindow,
): Promise<Adoption> {
  let windows: ListedWindow[];
  try {
    windows = await invoke<ListedWindow[]>('list_os_windows');
  } catch (err) {
    return { refused: 'error', error: errorText(err) };
  }
  const w = windows.find((x) => x.id === dropped.hwnd);
  if (!w) return { refused: 'not-listed' };
  try {
    return { adopted: await create({ source: { appName: w.app_name, title: w.title } }) };
  } catch (err) {
    return { refused: 'error', error: errorText(err) };
  }
}
