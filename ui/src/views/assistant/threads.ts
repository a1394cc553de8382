// Renaming an assistant thread: the title the core is asked to keep.

import { cutText } from '../../cut';

export const THREAD_TITLE_MAX = 120;

/** The title to rename to: trimmed and cut to 120 characters; null when nothing is left. */
export function threadTitle(input: string): string | null {
  const trimmed = input.trim();
  return trimmed ? cutText(trimmed, THREAD_TITLE_MAX).trimEnd() : null;
}
