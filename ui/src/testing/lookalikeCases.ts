// The look-alike cases the core's tests read too (tests/common), so both
// sides are held to one reading of a text.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export interface LookalikeCases {
  fold: { name: string; text: string; fold: string }[];
  card: { name: string; text: string; card: boolean }[];
}

const file = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tests/common/lookalike_cases.json');

export const lookalikeCases: LookalikeCases = JSON.parse(fs.readFileSync(file, 'utf8'));
