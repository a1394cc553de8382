// Which fields of a window a form fill can write, from what uia_probe reads
// of it. A fill finds its field by the exact name (or accessible id) and
// refuses a name that two writable fields carry, so only names that one
// writable field carries are offered. No React here.

export interface ProbedElement {
  index: number;
  name: string;
  automation_id: string;
  control_type: number;
  read_only: boolean;
  value: string;
}

const WS = /^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/u;
const blank = (s: string) => WS.test(s);

export interface FillableFields {
  /** Names a fill can target, in the window's order. */
  labels: string[];
  /** Names that several writable fields carry: a fill of them would be refused. */
  repeated: string[];
  /** Writable fields with neither a name nor an id: a fill cannot reach them. */
  unnamed: number;
}

export function fillableFields(elements: ProbedElement[]): FillableFields {
  const writable = elements.filter((e) => !e.read_only);
  const carriers = (label: string) => writable.filter((e) => e.name === label || (e.automation_id !== '' && e.automation_id === label)).length;
  const labels: string[] = [];
  const repeated: string[] = [];
  let unnamed = 0;
  for (const e of writable) {
    const label = !blank(e.name) ? e.name : !blank(e.automation_id) ? e.automation_id : null;
    if (label === null) {
      unnamed++;
      continue;
    }
    if (labels.includes(label) || repeated.includes(label)) continue;
    (carriers(label) === 1 ? labels : repeated).push(label);
  }
  return { labels, repeated, unnamed };
}
