// The window operations granted to the page. Outside the shell they do
// nothing, so the interface runs unchanged in a plain browser.

import { isShell, send } from './transport';

function windowOp(op: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!isShell()) return Promise.resolve(null);
  return send(op, args);
}

export const windowMinimize = () => windowOp('plugin:window|minimize');
export const windowToggleMaximize = () => windowOp('plugin:window|toggle_maximize');
export const windowClose = () => windowOp('plugin:window|close');
export const windowStartDragging = () => windowOp('plugin:window|start_dragging');

/** Sets (PNG bytes) or removes (null) the taskbar overlay icon. */
export function windowSetOverlayIcon(png: Uint8Array | null): Promise<unknown> {
  return windowOp('plugin:window|set_overlay_icon', { png });
}

export function windowSetZoom(scale: number): Promise<unknown> {
  return windowOp('plugin:webview|set_zoom', { scale });
}

export async function windowIsMaximized(): Promise<boolean> {
  if (!isShell()) return false;
  return (await send('plugin:window|is_maximized', {})) === true;
}

export interface InnerSize {
  width: number;
  height: number;
}

export async function windowInnerSize(): Promise<InnerSize | null> {
  if (!isShell()) return null;
  return (await send('plugin:window|inner_size', {})) as InnerSize;
}
