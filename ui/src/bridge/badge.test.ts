import { describe, expect, it } from 'vitest';
import { overlayBadgeText, railBadgeText, setReviewBadge } from './badge';

describe('badge texts', () => {
  it.each([
    [0, null, null],
    [-3, null, null],
    [1, '1', '1'],
    [2, '2', '2'],
    [9, '9', '9'],
    [10, '9+', '10'],
    [12, '9+', '12'],
    [999, '9+', '999'],
    [1000, '9+', '999+'],
  ])('%d cards: taskbar %j, rail %j', (n, overlay, rail) => {
    expect(overlayBadgeText(n)).toBe(overlay);
    expect(railBadgeText(n)).toBe(rail);
  });
});

describe('taskbar overlay', () => {
  it('draws the number and hands the PNG bytes to the window; removes it below 1', async () => {
    const drawn: string[] = [];
    const icons: (Uint8Array | null)[] = [];
    const deps = {
      draw: async (text: string) => {
        drawn.push(text);
        return new Uint8Array([1, 2, 3]);
      },
      setIcon: async (png: Uint8Array | null) => void icons.push(png),
    };
    await setReviewBadge(2, deps);
    await setReviewBadge(12, deps);
    await setReviewBadge(0, deps);
    expect(drawn).toEqual(['2', '9+']);
    expect(icons).toEqual([new Uint8Array([1, 2, 3]), new Uint8Array([1, 2, 3]), null]);
  });
});
