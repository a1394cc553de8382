// Every text of the window in every language: each text the interface passes
// through t(), msg() and plural() has its translation, a translation never
// leaves a translated button in English, and words that mean different things
// (the rail's pages, the action buttons) do not fall together in a language.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { RAIL } from './rail';

describe('every language chunk', () => {
  const chunks = import.meta.glob<{ default: Record<string, string> }>('../i18n/locales/*.json', { eager: true });

  it('holds every text the interface passes through t(), msg() and plural()', () => {
    const check = spawnSync(process.execPath, [fileURLToPath(new URL('../../scripts/i18n-check.mjs', import.meta.url))], { encoding: 'utf8' });
    expect(check.stdout.split('\n').filter((l) => /: missing |placeholders differ/.test(l))).toEqual([]);
    expect(check.status).toBe(0);
  });

  // The Stop button is translated; a sentence that names it must name it as it shows.
  it.each(Object.keys(chunks))('%s never leaves the Stop button in English', (file) => {
    const chunk = chunks[file].default;
    if (chunk['Stop'] === 'STOP') return;
    expect(Object.entries(chunk).filter(([, tr]) => /\bSTOP\b/.test(tr))).toEqual([]);
  });

  // Words that mean different things in English must not fall together in translation
  // (Redact read as the Edit word, two pages of the rail with one name).
  const DISTINCT = [...RAIL.flatMap((s) => s.views.map((v) => v.label)), 'Edit', 'Save', 'Delete', 'Cancel', 'Stop', 'Resume', 'Retry'];
  it.each(Object.keys(chunks))('%s keeps apart the rail labels and the action words', (file) => {
    const chunk = chunks[file].default;
    const seen = new Map<string, string>();
    const clashes: string[] = [];
    for (const en of new Set(DISTINCT)) {
      const tr = (chunk[en] ?? en).trim().toLowerCase();
      const other = seen.get(tr);
      if (other) clashes.push(`${other} / ${en} → ${tr}`);
      else seen.set(tr, en);
    }
    expect(clashes).toEqual([]);
  });
});
