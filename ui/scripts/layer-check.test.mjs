import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { check } from './layer-check.mjs';

const LAYERS = ['app', 'views', ['ui', 'loops'], 'bridge'];
let dir = null;

/** A src folder holding `files` (path -> text). */
function tree(files) {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'layer-check-'));
  for (const [p, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, p)), { recursive: true });
    fs.writeFileSync(path.join(dir, p), text);
  }
  return dir;
}

afterEach(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
  dir = null;
});

describe('the layer check', () => {
  it('passes the interface as it is', () => {
    const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');
    expect(check(src).problems).toEqual([]);
  });

  it.each([
    ['imports pointing down, a folder by its index, a comment naming a higher one', {
      'app/App.tsx': "import { V } from '../views/V';\nimport { invoke } from '../bridge';\n// import { x } from '../app/nothing';",
      'views/V.tsx': "import {\n  useThing,\n  type Thing,\n} from '../ui/hooks';\nexport const V = 1;",
      'ui/hooks.ts': "import type { Invoke } from '../bridge/index';",
      'bridge/index.ts': 'export const invoke = 1;',
    }, []],
    ['a type-only import up a layer, closing a circle', {
      'ui/context.ts': "import type { Services } from '../app/services';",
      'app/services.ts': "import { ServicesContext } from '../ui/context';",
    }, ['src/ui/context.ts: imports ../app/services, up from ui to app', 'folders import each other in a circle: app, ui']],
    ['a test mocking a higher module, and a lazy import', {
      'loops/a.test.ts': "vi.mock('../views/x', () => ({}));",
      'bridge/b.ts': "const m = await import('../loops/a');",
      'views/x.ts': '',
    }, ['src/loops/a.test.ts: imports ../views/x, up from loops to views', 'src/bridge/b.ts: imports ../loops/a, up from bridge to loops']],
    ['two folders on one layer', {
      'ui/a.ts': "export { b } from '../loops/b';",
      'loops/b.ts': 'export const b = 1;',
    }, ['src/ui/a.ts: imports ../loops/b, across from ui to loops on the same layer']],
    ['two pages importing each other, while the page list and a page share the rail', {
      'views/index.tsx': "import { A } from './a/A';\nimport { B } from './b/B';",
      'views/rail.ts': 'export const RAIL = [];',
      'views/a/A.tsx': "import { RAIL } from '../rail';\nimport { b } from '../b/B';",
      'views/b/B.tsx': "import { a } from '../a/A';",
    }, ['folders import each other in a circle: views/a, views/b']],
    ['a folder without a layer', {
      'extra/x.ts': "import { invoke } from '../bridge';",
      'bridge/index.ts': "import '../extra/x';",
    }, ['src/extra: folder has no layer in scripts/layer-check.mjs', 'folders import each other in a circle: bridge, extra']],
  ])('%s', (_, files, want) => {
    expect(check(tree(files), LAYERS).problems.sort()).toEqual([...want].sort());
  });
});
