#!/usr/bin/env node
// Lists interface texts missing from any language chunk, and translations whose
// placeholders differ from the English text. Exit status 1 when anything is off.
//   node scripts/i18n-check.mjs          check
//   node scripts/i18n-check.mjs --dump   print every English text as JSON

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { normalizeText, textId } from '../src/i18n/text-id.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LANGS = ['ms', 'id', 'vi', 'fil', 'th', 'ta', 'zh-Hans', 'zh-Hant'];

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (/\.(ts|tsx)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) out.push(p);
  }
  return out;
}

function unquote(q, body) {
  const inner = q === "'" ? body.replace(/\\'/g, "'").replace(/(^|[^\\])"/g, '$1\\"') : body;
  return JSON.parse(`"${inner}"`);
}

const STR = String.raw`(['"])((?:\\.|(?!\1)[^\\])*)\1`;
const single = new RegExp(String.raw`(?<![\w.$])(?:t|msg)\(\s*` + STR, 'g');
const pluralRe = new RegExp(String.raw`(?<![\w.$])plural\(\s*(['"])((?:\\.|(?!\1)[^\\])*)\1\s*,\s*(['"])((?:\\.|(?!\3)[^\\])*)\3`, 'g');

const texts = new Map(); // id -> English text
for (const file of walk(path.join(root, 'src'))) {
  const src = fs.readFileSync(file, 'utf8');
  for (const m of src.matchAll(single)) {
    const text = normalizeText(unquote(m[1], m[2]));
    texts.set(textId(text), text);
  }
  for (const m of src.matchAll(pluralRe)) {
    for (const [q, b] of [[m[1], m[2]], [m[3], m[4]]]) {
      const text = normalizeText(unquote(q, b));
      texts.set(textId(text), text);
    }
  }
}

if (process.argv.includes('--dump')) {
  console.log(JSON.stringify([...texts.values()].sort(), null, 1));
  process.exit(0);
}

const placeholders = (s) => [...s.matchAll(/\{([a-z][a-z0-9_]*)\}/g)].map((m) => m[1]).sort().join(',');
let problems = 0;
for (const lang of LANGS) {
  const file = path.join(root, 'src/i18n/locales', `${lang}.json`);
  const chunk = JSON.parse(fs.readFileSync(file, 'utf8'));
  const ids = new Map(Object.entries(chunk).map(([en, tr]) => [textId(en), { en, tr }]));
  const missing = [...texts].filter(([id]) => !ids.has(id)).map(([, en]) => en);
  const badPlaceholders = [...ids.values()].filter(({ en, tr }) => placeholders(en) !== placeholders(tr));
  const unused = [...ids].filter(([id]) => !texts.has(id)).map(([, v]) => v.en);
  for (const en of missing) console.log(`${lang}: missing ${textId(en)} ${JSON.stringify(en)}`);
  for (const { en, tr } of badPlaceholders) console.log(`${lang}: placeholders differ in ${JSON.stringify(en)} -> ${JSON.stringify(tr)}`);
  if (unused.length) console.log(`${lang}: ${unused.length} translation(s) of texts no longer used: ${unused.map((u) => JSON.stringify(u)).join(', ')}`);
  problems += missing.length + badPlaceholders.length;
}
if (problems) {
  console.log(`i18n: ${problems} problem(s) across ${LANGS.length} languages (${texts.size} texts)`);
  process.exit(1);
}
console.log(`i18n: ${texts.size} texts, none missing in ${LANGS.length} languages`);
