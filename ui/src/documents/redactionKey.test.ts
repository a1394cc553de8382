import { describe, expect, it } from 'vitest';
import { redactionKey, redactionKeyMarkdown } from './redactionKey';

describe('the key of a redacted copy', () => {
  it.each([
    {
      name: 'names, a phone and an address, one person twice',
      original: 'Mei Ling called from 9123 4567. Ship to 12 Jalan Besar #03-01. Thanks Mei Ling!',
      redacted: '[Person1] called from [Phone1]. Ship to [Address1]. Thanks [Person1]!',
      want: [
        { placeholder: '[Person1]', originals: ['Mei Ling'] },
        { placeholder: '[Phone1]', originals: ['9123 4567'] },
        { placeholder: '[Address1]', originals: ['12 Jalan Besar #03-01'] },
      ],
    },
    { name: 'a placeholder at each end', original: 'Arjun paid 40 to Siti', redacted: '[Person1] paid 40 to [Person2]', want: [{ placeholder: '[Person1]', originals: ['Arjun'] }, { placeholder: '[Person2]', originals: ['Siti'] }] },
    { name: 'one person named two ways', original: 'Mei said hi. Mei Ling left.', redacted: '[Person1] said hi. [Person1] left.', want: [{ placeholder: '[Person1]', originals: ['Mei', 'Mei Ling'] }] },
    { name: 'nothing redacted', original: 'Open at ten.', redacted: 'Open at ten.', want: [] },
    { name: 'text changed outside a placeholder', original: 'Call Mei now', redacted: 'Please call [Person1] now', want: null },
    { name: 'two placeholders side by side', original: 'Mei Ling 91234567', redacted: '[Person1][Phone1]', want: null },
    { name: 'a placeholder that replaced nothing', original: 'Hello there', redacted: 'Hello [Person1]there', want: null },
    // The text after a placeholder also appears inside what it replaced: the name may end at either comma.
    { name: 'a name holding the separator that follows it', original: 'Tan, Mei Ling, 9123 4567', redacted: '[Person1], [Phone1]', want: null },
    { name: 'a separator met again later, but only one way fits', original: 'Tan: 9123 4567. Ask Tan.', redacted: '[Person1]: [Phone1]. Ask [Person1].', want: [{ placeholder: '[Person1]', originals: ['Tan'] }, { placeholder: '[Phone1]', originals: ['9123 4567'] }] },
  ])('$name', ({ original, redacted, want }) => {
    expect(redactionKey(original, redacted)).toEqual(want);
  });

  // A customer list of some pages: the key is read back whole, not lost to a
  // walk that goes one call deeper per placeholder.
  it('gives the key of a long list with a placeholder on every line', () => {
    const lines = Array.from({ length: 6000 }, (_, k) => k);
    const original = lines.map((k) => `Line ${k}: Tan ${k}, phone 9${k}.`).join('\n');
    const redacted = lines.map((k) => `Line ${k}: [Person${k}], phone [Phone${k}].`).join('\n');
    const key = redactionKey(original, redacted);
    expect(key).toHaveLength(12000);
    expect(key?.slice(-2)).toEqual([
      { placeholder: '[Person5999]', originals: ['Tan 5999'] },
      { placeholder: '[Phone5999]', originals: ['95999'] },
    ]);
  });

  it('writes the key as a table, a pipe in a value kept inside its cell', () => {
    const md = redactionKeyMarkdown('Key', 'Private.', ['Placeholder', 'Original'], [{ placeholder: '[Person1]', originals: ['A|B', 'C'] }]);
    expect(md).toBe('# Key\n\nPrivate.\n\n| Placeholder | Original |\n| --- | --- |\n| [Person1] | A\\|B / C |\n');
  });
});
