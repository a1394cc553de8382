/// <reference types="vitest/config" />
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { textId } from './src/i18n/text-id.mjs';

const root = path.dirname(fileURLToPath(import.meta.url));
const LANG_PREFIX = 'virtual:lang/';

// Language files are written against the English texts; the chunk that ships
// maps each text's id to its translation.
function languageChunks(): Plugin {
  return {
    name: 'korvane-language-chunks',
    resolveId(id) {
      return id.startsWith(LANG_PREFIX) ? '\0' + id : undefined;
    },
    load(id) {
      if (!id.startsWith('\0' + LANG_PREFIX)) return undefined;
      const code = id.slice(LANG_PREFIX.length + 1);
      if (!/^[a-zA-Z-]+$/.test(code)) throw new Error(`bad language code ${code}`);
      const file = path.join(root, 'src/i18n/locales', `${code}.json`);
      this.addWatchFile(file);
      const source = JSON.parse(fs.readFileSync(file, 'utf8')) as Record<string, string>;
      const byId: Record<string, string> = {};
      for (const [english, translated] of Object.entries(source)) byId[textId(english)] = translated;
      return `export default ${JSON.stringify(byId)};`;
    },
  };
}

// The document viewer's character maps and standard fonts go beside the
// interface under fixed names: the viewer asks for them by name at run time.
function viewerData(): Plugin {
  const from = path.join(root, 'node_modules/pdfjs-dist');
  const sets = [
    { dir: 'cmaps', keep: /\.bcmap$/ },
    { dir: 'standard_fonts', keep: /\.(pfb|ttf)$/ },
  ];
  return {
    name: 'korvane-viewer-data',
    // The development server answers the same names from the package.
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const m = /^\/assets\/pdfjs\/([a-z_]+)\/([A-Za-z0-9][\w.-]*)$/.exec((req.url ?? '').split('?')[0]);
        const set = m && sets.find((s) => s.dir === m[1] && s.keep.test(m[2]));
        const file = set && m ? path.join(from, set.dir, m[2]) : null;
        if (!file || !fs.existsSync(file)) return next();
        res.setHeader('Content-Type', 'application/octet-stream');
        res.end(fs.readFileSync(file));
      });
    },
    generateBundle() {
      for (const { dir, keep } of sets) {
        for (const name of fs.readdirSync(path.join(from, dir)).sort()) {
          if (!keep.test(name)) continue;
          this.emitFile({ type: 'asset', fileName: `assets/pdfjs/${dir}/${name}`, source: fs.readFileSync(path.join(from, dir, name)) });
        }
      }
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), languageChunks(), viewerData()],
  server: { port: 1430, strictPort: true },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    target: 'es2022',
    sourcemap: false,
    rollupOptions: {
      output: {
        chunkFileNames(chunk) {
          const facade = chunk.facadeModuleId ?? '';
          const lang = facade.startsWith('\0' + LANG_PREFIX) ? facade.slice(LANG_PREFIX.length + 1) : null;
          return lang ? `assets/lang-${lang}-[hash].js` : 'assets/[name]-[hash].js';
        },
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.mjs'],
    environment: 'node',
    // Tests wait for state, not time: a loaded machine (CI has two cores)
    // can take seconds to transform a language chunk on first import.
    testTimeout: 30_000,
  },
});
