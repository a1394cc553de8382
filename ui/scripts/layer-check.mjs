#!/usr/bin/env node
// Lists every import in src/ that reaches up a layer or across into a folder on
// its own layer, and every circle of folders importing each other. Exit status
// 1 when there is any. A folder of src/ missing from LAYERS is reported too, so
// a new folder gets its place when it is made. Type-only imports count: they
// tie a module to the other's shape just the same.
//   node scripts/layer-check.mjs          check
//   node scripts/layer-check.mjs --graph  print the folder graph as well

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Top to bottom. A folder may import its own files and the folders on the
// layers below it. An array is one layer whose folders never import each other.
const LAYERS = [
  '.', //         main.tsx: starts the interface
  'app', //       composition root: makes the services, provides them, lays out the frame
  'views', //     one folder per page
  'documents', // printable sheets and saved files
  'ui', //        shared components, hooks, the services context, formats
  'mods', //      automations
  'sends', //     what goes out: executor, holds, rate limits
  'loops', //     background loops and the logic views share
  'queue', //     the card queue
  'testing', //   fakes for the tests
  'bridge', //    the command bridge to the core
  ['cut', 'i18n'],
];

const SOURCE = /\.(ts|tsx|mts|mjs)$/;
// Static and dynamic imports, re-exports, side-effect imports and test mocks.
const IMPORT =
  /(?:^|[;\s}])(?:import|export)\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?(['"])(\.{1,2}\/[^'"]*)\1|(?:\bimport|\bvi\.(?:mock|importActual))\(\s*(['"])(\.{1,2}\/[^'"]*)\3/g;

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else if (SOURCE.test(e.name)) out.push(p);
  }
  return out;
}

const withoutComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');

/** The top folder of a folder under src ('.' for src itself). */
const topOf = (dir) => dir.split('/')[0] || '.';

/** Every relative import of every source file, as { file, spec, from, to } with the folders under src ('' for src, null outside). */
function importsOf(src) {
  const out = [];
  for (const file of walk(src)) {
    const rel = path.relative(src, file).split(path.sep).join('/');
    for (const m of withoutComments(fs.readFileSync(file, 'utf8')).matchAll(IMPORT)) {
      const spec = m[2] ?? m[4];
      const abs = path.resolve(path.dirname(file), spec);
      const target = path.relative(src, abs).split(path.sep).join('/');
      // '../bridge' names the folder itself (its index), not a file beside it.
      const isFolder = fs.existsSync(abs) && fs.statSync(abs).isDirectory();
      const to = target.startsWith('..') ? null : isFolder ? target : path.posix.dirname(target).replace(/^\.$/, '');
      out.push({ file: rel, spec, from: path.posix.dirname(rel).replace(/^\.$/, ''), to });
    }
  }
  return out;
}

/**
 * The edge an import adds between two folders side by side: the first folders
 * where the two paths part (views/calendar -> views/records). A folder's own
 * files and its subfolders are one piece, so parent and child add none.
 */
function siblings(from, to) {
  const a = from ? from.split('/') : [];
  const b = to ? to.split('/') : [];
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return i < a.length && i < b.length ? [a.slice(0, i + 1).join('/'), b.slice(0, i + 1).join('/')] : null;
}

/** Circles in a graph (Map of node -> Set of nodes): its strongly connected parts of two or more. */
function circles(graph) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const found = [];
  let n = 0;
  const visit = (v) => {
    index.set(v, n);
    low.set(v, n++);
    stack.push(v);
    on.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
    }
    if (low.get(v) === index.get(v)) {
      const part = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        part.push(w);
      } while (w !== v);
      if (part.length > 1) found.push(part.sort());
    }
  };
  for (const v of [...graph.keys()].sort()) if (!index.has(v)) visit(v);
  return found;
}

/** The problems with the imports of src under layers, one line each. */
export function check(src, layers = LAYERS) {
  const layerOf = new Map();
  layers.forEach((l, i) => (Array.isArray(l) ? l : [l]).forEach((f) => layerOf.set(f, i)));
  const problems = [];
  for (const e of fs.readdirSync(src, { withFileTypes: true })) {
    if (e.isDirectory() && !layerOf.has(e.name) && walk(path.join(src, e.name)).length) problems.push(`src/${e.name}: folder has no layer in scripts/layer-check.mjs`);
  }
  const graph = new Map();
  const edge = (a, b) => {
    if (!graph.has(a)) graph.set(a, new Set());
    graph.get(a).add(b);
  };
  for (const { file, spec, from: fromDir, to: toDir } of importsOf(src)) {
    if (toDir === null) {
      problems.push(`src/${file}: imports ${spec}, outside src`);
      continue;
    }
    const side = siblings(fromDir, toDir);
    if (side && side[0].includes('/')) edge(...side);
    const from = topOf(fromDir);
    const to = topOf(toDir);
    if (from === to) continue;
    edge(from, to);
    const a = layerOf.get(from);
    const b = layerOf.get(to);
    if (a === undefined || b === undefined) continue;
    if (a > b) problems.push(`src/${file}: imports ${spec}, up from ${from} to ${to}`);
    else if (a === b) problems.push(`src/${file}: imports ${spec}, across from ${from} to ${to} on the same layer`);
  }
  for (const part of circles(graph)) problems.push(`folders import each other in a circle: ${part.join(', ')}`);
  return { problems, graph };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
  const { problems, graph } = check(src);
  if (process.argv.includes('--graph')) {
    for (const [from, tos] of [...graph].sort()) console.log(`${from} -> ${[...tos].sort().join(', ')}`);
  }
  for (const p of problems) console.log(p);
  if (problems.length) {
    console.log(`layers: ${problems.length} problem(s)`);
    process.exit(1);
  }
  console.log(`layers: every import points down (${LAYERS.flat().length} folders)`);
}
