import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { modCreateWhy, modSavedText } from './modWords';

// An approved automation file is listed at once, unacknowledged: the operator's
// next step is to acknowledge it, not to restart.
describe('the lines around a pasted automation', () => {
  afterEach(() => setLanguage('en'));

  it.each([
    ['the card that waits for approval', () => modCreateWhy()],
    ['the line once the file is written', () => modSavedText('booking-thanks.json')],
  ])('%s sends the operator to acknowledge it', (_name, line) => {
    expect(line()).toContain('acknowledge it there');
    expect(line()).not.toMatch(/restart|next time it starts/);
  });

  it('names the file, in any language', async () => {
    await setLanguage('ms');
    expect(modSavedText('booking-thanks.json')).toMatch(/^booking-thanks\.json ada dalam folder automasi anda/);
  });
});
