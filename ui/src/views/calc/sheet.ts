// Working out a calculation sheet as the operator types it: one calculation a
// line, names for numbers ("price = 40"), words around the numbers as labels,
// a line that starts with an operator going on from the line above, and
// "total" adding up the lines above it. No React, no core.

export type LineResult =
  | { kind: 'value'; value: number; name?: string }
  | { kind: 'error'; reason: 'unknown' | 'syntax' | 'divide'; word?: string }
  | { kind: 'none' };

type Tok = { t: 'num'; v: number; pct?: boolean } | { t: 'op'; v: string } | { t: 'word'; v: string };

const WORD = /^[\p{L}_][\p{L}\p{N}_]*/u;
const NUM = /^(\d{1,3}(?:,\d{3})+|\d+)(\.\d+)?|^\.\d+/;
const TOTAL_WORDS = new Set(['total', 'sum', 'subtotal']);
const PREV_WORDS = new Set(['ans', 'prev']);
const FUNCS: Record<string, (args: number[]) => number> = {
  round: (a) => (a.length > 1 ? Math.round(a[0] * 10 ** a[1]) / 10 ** a[1] : Math.round(a[0])),
  min: (a) => Math.min(...a),
  max: (a) => Math.max(...a),
  ceil: (a) => Math.ceil(a[0]),
  floor: (a) => Math.floor(a[0]),
};

function tokenize(text: string): Tok[] | null {
  const out: Tok[] = [];
  let s = text;
  while (s.length) {
    const ws = /^\s+/.exec(s);
    if (ws) {
      s = s.slice(ws[0].length);
      continue;
    }
    const n = NUM.exec(s);
    if (n) {
      let v = Number(n[0].replace(/,/g, ''));
      s = s.slice(n[0].length);
      let pct = false;
      if (s.startsWith('%')) {
        pct = true;
        v /= 100;
        s = s.slice(1);
      }
      out.push({ t: 'num', v, pct });
      continue;
    }
    const w = WORD.exec(s);
    if (w) {
      const lower = w[0].toLowerCase();
      // "3 x 40": an x between two numbers is a times sign.
      if (lower === 'x' && out.length && out[out.length - 1].t === 'num' && /^\s*[\d.(]/.test(s.slice(1))) out.push({ t: 'op', v: '*' });
      else out.push({ t: 'word', v: w[0] });
      s = s.slice(w[0].length);
      continue;
    }
    const c = s[0];
    const op = c === '×' ? '*' : c === '÷' ? '/' : c === '−' ? '-' : c;
    if ('+-*/^(),'.includes(op)) {
      out.push({ t: 'op', v: op });
      s = s.slice(1);
      continue;
    }
    // Currency signs and other marks around amounts are read past.
    if (/^[\p{Sc}$:;=#'"!?&@]/u.test(s)) {
      s = s.slice(1);
      continue;
    }
    return null;
  }
  return out;
}

class Fail {
  constructor(readonly reason: 'unknown' | 'syntax' | 'divide', readonly word?: string) {}
}

/** A small precedence parser over the tokens; words are names, functions or labels. */
function evaluate(toks: Tok[], vars: Map<string, number>): number {
  // Labels: a word that names nothing and is not called is read past.
  const known = (w: string) => vars.has(w.toLowerCase()) || w.toLowerCase() in FUNCS;
  let firstUnknown: string | undefined;
  const kept = toks.filter((tk, i) => {
    if (tk.t !== 'word' || known(tk.v)) return true;
    firstUnknown ??= tk.v;
    return toks[i + 1]?.t === 'op' && toks[i + 1].v === '(';
  });
  let i = 0;
  const peek = () => kept[i];
  const isKnownWord = (tk: Tok | undefined) => tk?.t === 'word' && known(tk.v);
  const isOp = (v: string) => peek()?.t === 'op' && peek().v === v;
  const fail = (): never => {
    throw new Fail(firstUnknown ? 'unknown' : 'syntax', firstUnknown);
  };

  function primary(): number {
    const tk = peek();
    if (!tk) return fail();
    if (tk.t === 'num') {
      i++;
      return tk.v;
    }
    if (tk.t === 'op' && tk.v === '(') {
      i++;
      const v = sum();
      if (!isOp(')')) fail();
      i++;
      return v;
    }
    if (tk.t === 'op' && (tk.v === '-' || tk.v === '+')) {
      i++;
      const v = power();
      return tk.v === '-' ? -v : v;
    }
    if (tk.t === 'word') {
      i++;
      const lower = tk.v.toLowerCase();
      if (vars.has(lower)) return vars.get(lower)!;
      const fn = FUNCS[lower];
      if (!fn || !isOp('(')) throw new Fail('unknown', tk.v);
      i++;
      const args = [sum()];
      while (isOp(',')) {
        i++;
        args.push(sum());
      }
      if (!isOp(')')) fail();
      i++;
      return fn(args);
    }
    return fail();
  }
  function power(): number {
    const base = primary();
    if (isOp('^')) {
      i++;
      return base ** power();
    }
    return base;
  }
  function product(): number {
    let v = power();
    for (;;) {
      if (isOp('*') || isOp('/')) {
        const op = kept[i++].v;
        const r = power();
        if (op === '/' && r === 0) throw new Fail('divide');
        v = op === '*' ? v * r : v / r;
      } else if (peek()?.t === 'num' || isOp('(') || isKnownWord(peek())) {
        // "2 (3 + 4)", "3 hours": side by side means times.
        v *= power();
      } else return v;
    }
  }
  function sum(): number {
    let v = product();
    while (isOp('+') || isOp('-')) {
      const op = kept[i++].v;
      const right = peek();
      const r = product();
      // "200 + 10%": a percentage added to or taken from an amount is a share of it.
      const share = right?.t === 'num' && right.pct && kept[i - 1] === right ? v * r : r;
      v = op === '+' ? v + share : v - share;
    }
    return v;
  }

  const v = sum();
  if (i < kept.length) fail();
  return v;
}

/** Works out every line of a sheet; the result list has one entry per line. */
export function evaluateSheet(body: string): LineResult[] {
  const vars = new Map<string, number>();
  const results: LineResult[] = [];
  let prev: number | null = null;
  let block: number[] = []; // values since the last blank line or total, for "total"
  let prevCounted = false; // whether the line above went into the block
  for (const raw of body.split('\n')) {
    const line = raw.replace(/(\/\/|#).*$/, '').trim();
    if (!line) {
      results.push({ kind: 'none' });
      if (raw.trim() === '') block = [];
      continue;
    }
    const assign = /^([\p{L}_][\p{L}\p{N}_ ]*?)\s*=\s*(.+)$/u.exec(line);
    const name = assign ? assign[1].trim().toLowerCase().replace(/\s+/g, '_') : undefined;
    let expr = assign ? assign[2] : line;
    const lowerLine = expr.trim().toLowerCase().replace(/:$/, '');
    let value: number;
    if (TOTAL_WORDS.has(lowerLine)) {
      value = block.reduce((a, b) => a + b, 0);
      block = [];
    } else {
      const toks = tokenize(expr);
      if (!toks || toks.length === 0) {
        results.push(toks ? { kind: 'none' } : { kind: 'error', reason: 'syntax' });
        continue;
      }
      const scope = new Map(vars);
      if (prev !== null) for (const w of PREV_WORDS) scope.set(w, prev);
      // A line that starts with an operator goes on from the line above.
      const lead = toks[0];
      const carries = prev !== null && lead.t === 'op' && '+-*/^'.includes(lead.v) && !assign;
      try {
        value = evaluate(carries ? [{ t: 'num', v: prev! }, ...toks] : toks, scope);
      } catch (e) {
        if (!(e instanceof Fail)) throw e;
        results.push({ kind: 'error', reason: e.reason, word: e.word });
        continue;
      }
      if (!Number.isFinite(value)) {
        results.push({ kind: 'error', reason: 'divide' });
        continue;
      }
      if (carries && prevCounted) block.pop(); // the carried line replaces the one it went on from
      expr = '';
    }
    if (name) vars.set(name, value);
    results.push(name ? { kind: 'value', value, name } : { kind: 'value', value });
    prev = value;
    // Named values are the sheet's inputs: a total adds up what was worked out from them.
    prevCounted = !name;
    if (!name) block.push(value);
  }
  return results;
}

export interface SheetLine {
  text: string;
  result: LineResult;
}

/** The lines of a sheet that hold anything, each with what it works out to. */
export function sheetLines(body: string): SheetLine[] {
  const results = evaluateSheet(body);
  return body
    .split('\n')
    .map((raw, i) => ({ text: raw.trim(), result: results[i] }))
    .filter((l) => l.text !== '');
}

/** The last value a sheet works out to, or null. */
export function sheetResult(results: LineResult[]): number | null {
  for (let i = results.length - 1; i >= 0; i--) {
    const r = results[i];
    if (r.kind === 'value') return r.value;
  }
  return null;
}

/** One template parameter as the interface stores it in a template's params text. */
export interface TemplateParam {
  name: string;
  label: string;
  value: string;
}

/** The params text of a template read back; an unreadable one has no parameters. */
export function readParams(text: string): TemplateParam[] {
  try {
    const v: unknown = JSON.parse(text);
    if (!Array.isArray(v)) return [];
    return v
      .filter((p): p is Record<string, unknown> => !!p && typeof p === 'object' && typeof (p as { name?: unknown }).name === 'string')
      .map((p) => ({ name: String(p.name), label: typeof p.label === 'string' ? p.label : String(p.name), value: p.value === undefined ? '' : String(p.value) }));
  } catch {
    return [];
  }
}

/** A template's body with each parameter's line set to the value given. */
export function fillTemplate(body: string, values: Record<string, string>): string {
  return body
    .split('\n')
    .map((line) => {
      const m = /^(\s*)([\p{L}_][\p{L}\p{N}_]*)(\s*=\s*)(.*)$/u.exec(line);
      if (!m || !(m[2] in values) || values[m[2]].trim() === '') return line;
      return `${m[1]}${m[2]}${m[3]}${values[m[2]].trim()}`;
    })
    .join('\n');
}

/**
 * The lines an invoice lists: the sheet's lines less a closing "total" line,
 * whose amount the invoice's own Total row already carries.
 */
export function invoiceLines(body: string): SheetLine[] {
  const lines = sheetLines(body);
  const last = lines[lines.length - 1];
  return last && TOTAL_WORDS.has(last.text.toLowerCase()) ? lines.slice(0, -1) : lines;
}
