// The taskbar overlay badge for cards waiting for review: a red disc with the
// number (or "9+"), drawn in the page and handed to the window as PNG bytes.

import { windowSetOverlayIcon } from './window';

/** Text of the taskbar badge; null means no badge. */
export function overlayBadgeText(count: number): string | null {
  if (!(count >= 1)) return null;
  return count > 9 ? '9+' : String(Math.floor(count));
}

/** Text of a navigation-rail badge; null means no badge. */
export function railBadgeText(count: number): string | null {
  if (!(count >= 1)) return null;
  return count > 999 ? '999+' : String(Math.floor(count));
}

export const BADGE_SIZE = 32;
export const BADGE_COLOUR = '#e5544a';

/** Draws the 32×32 badge image and answers its PNG bytes. */
export async function drawBadgePng(text: string): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = BADGE_SIZE;
  canvas.height = BADGE_SIZE;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('canvas 2d context unavailable');
  ctx.clearRect(0, 0, BADGE_SIZE, BADGE_SIZE);
  ctx.fillStyle = BADGE_COLOUR;
  ctx.beginPath();
  ctx.arc(16, 16, 15, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = '#ffffff';
  ctx.font = `bold ${text.length > 1 ? 15 : 21}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, 16, 17);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (!blob) throw new Error('badge image could not be encoded');
  return new Uint8Array(await blob.arrayBuffer());
}

export interface BadgeDeps {
  draw?: (text: string) => Promise<Uint8Array>;
  setIcon?: (png: Uint8Array | null) => Promise<unknown>;
}

/** Shows the number of cards waiting as the taskbar overlay, or removes it below 1. */
export async function setReviewBadge(count: number, deps: BadgeDeps = {}): Promise<void> {
  const draw = deps.draw ?? drawBadgePng;
  const setIcon = deps.setIcon ?? windowSetOverlayIcon;
  const text = overlayBadgeText(count);
  await setIcon(text === null ? null : await draw(text));
}
