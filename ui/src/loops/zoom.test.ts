import { describe, expect, it, vi } from 'vitest';
import { createZoom, parseZoom, zoomAfterKey } from './zoom';
import { memoryStore } from './storage';

const ctrl = (key: string) => ({ key, ctrlKey: true, metaKey: false });

describe('zoom keys', () => {
  it('fifteen Ctrl+"+" from 1 stop at 2, stored and applied each time', () => {
    const storage = memoryStore();
    const apply = vi.fn();
    const zoom = createZoom({ storage, apply });
    for (let i = 0; i < 15; i++) expect(zoom.handleKey(ctrl('+'))).toBe(true);
    expect(zoom.factor()).toBe(2);
    expect(storage.getItem('kh-zoom')).toBe('2');
    expect(apply.mock.calls.map((c) => c[0]).slice(0, 3)).toEqual([1.1, 1.2, 1.3]);
    expect(apply).toHaveBeenLastCalledWith(2);
  });

  it.each([
    ['Ctrl and "=" raise', 1, ctrl('='), 1.1],
    ['Cmd and "+" raise', 1.2, { key: '+', ctrlKey: false, metaKey: true }, 1.3],
    ['Ctrl and "-" lower', 0.7, ctrl('-'), 0.6],
    ['lowering stops at 0.6', 0.6, ctrl('-'), 0.6],
    ['Ctrl and "0" reset', 1.7, ctrl('0'), 1],
    ['rounded to one decimal', 0.30000000000000004 + 0.8, ctrl('+'), 1.2],
    ['a plain "+" is no zoom key', 1, { key: '+', ctrlKey: false, metaKey: false }, null],
    ['another key is no zoom key', 1, ctrl('a'), null],
  ])('%s', (_name, current, key, want) => {
    expect(zoomAfterKey(current, key)).toBe(want);
  });

  it.each([
    [null, 1],
    ['1.5', 1.5],
    ['0.6', 0.6],
    ['2', 2],
    ['2.1', 1],
    ['0.5', 1],
    ['abc', 1],
    ['', 1],
  ])('stored %j reads as %d', (text, want) => {
    expect(parseZoom(text)).toBe(want);
  });

  it('applies a stored factor other than 1 at start, and nothing for 1', () => {
    const apply = vi.fn();
    const s = memoryStore();
    s.setItem('kh-zoom', '1.3');
    createZoom({ storage: s, apply }).init();
    expect(apply).toHaveBeenCalledWith(1.3);
    const apply1 = vi.fn();
    createZoom({ storage: memoryStore(), apply: apply1 }).init();
    expect(apply1).not.toHaveBeenCalled();
  });
});
