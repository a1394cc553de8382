import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { formatNumber, msg, plural, t } from '../../i18n';
import { Notice, Panel, Pill, ViewHeader } from '../../ui/components';
import { changesOf, diffLineLists, diffWords, MAX_DIFF_LINES, TooLongToCompare, type Change } from './diff';
import { pageOfLine, pagesAtChange, PROBLEMS, textLines } from './documents';
import { drawPage, loadViewer, openDocument, readPdfText, type OpenedPdf, type PdfText, type Viewer } from './pdf';

type Side =
  | { kind: 'paste'; text: string }
  | { kind: 'reading'; name: string }
  | { kind: 'text'; name: string; lines: string[] }
  // The first page shows while the text is read; it is compared once read.
  | { kind: 'pdf'; name: string; pdf: OpenedPdf; reached: number; text: PdfText | null }
  | { kind: 'problem'; name: string; sentence: string };

type Which = 'before' | 'after';

let viewer: Promise<Viewer> | null = null;
function theViewer(): Promise<Viewer> {
  viewer ??= loadViewer().catch((e) => {
    viewer = null;
    throw e;
  });
  return viewer;
}

function linesOf(side: Side): string[] | null {
  if (side.kind === 'paste') return textLines(side.text);
  if (side.kind === 'text') return side.lines;
  if (side.kind === 'pdf') return side.text?.lines.map((l) => l.text) ?? null;
  return null;
}

// A PDF side's lines with their pages, or null for a side without pages.
const pageLines = (side: Side) => (side.kind === 'pdf' ? (side.text?.lines ?? null) : null);
const pageOf = (side: Side, at: number) => pageOfLine(pageLines(side), at);

export function ComparePage() {
  const [before, setBefore] = useState<Side>({ kind: 'paste', text: '' });
  const [after, setAfter] = useState<Side>({ kind: 'paste', text: '' });
  const [pages, setPages] = useState<Record<Which, number>>({ before: 1, after: 1 });
  const [at, setAt] = useState(0);

  const result = useMemo(() => {
    const a = linesOf(before);
    const b = linesOf(after);
    if (!a || !b) return null;
    if (a.join('') === '' && b.join('') === '') return null;
    try {
      return changesOf(diffLineLists(a, b));
    } catch (e) {
      if (e instanceof TooLongToCompare) return 'too-long' as const;
      throw e;
    }
  }, [before, after]);
  const changes = Array.isArray(result) ? result : [];

  const step = (to: number) => {
    const c = changes[to];
    if (!c) return;
    setAt(to);
    setPages(pagesAtChange(c, pageLines(before), pageLines(after), pages));
    document.querySelector(`[data-change="${to}"]`)?.scrollIntoView({ block: 'nearest' });
  };
  // A new comparison opens at its first change, on both sides.
  useEffect(() => {
    setAt(0);
    const first = Array.isArray(result) ? result[0] : undefined;
    if (first) setPages((p) => pagesAtChange(first, pageLines(before), pageLines(after), p));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [result]);

  return (
    <div className="view wide">
      <ViewHeader title={t('Compare Docs')} sub={t('Open or paste two versions of a document, PDF or plain text, to see what changed.')} />
      <div className="grid cols-2">
        <SideView which="before" title={t('Before')} side={before} set={setBefore} page={pages.before} setPage={(n) => setPages((p) => ({ ...p, before: n }))} />
        <SideView which="after" title={t('After')} side={after} set={setAfter} page={pages.after} setPage={(n) => setPages((p) => ({ ...p, after: n }))} />
      </div>
      <div style={{ marginTop: 16 }}>
        {result === 'too-long' ? (
          <Notice tone="warn" title={t('Too long to compare')}>
            {t('The parts that differ may have at most {n} lines on each side.', { n: formatNumber(MAX_DIFF_LINES) })}
          </Notice>
        ) : result ? (
          <Panel
            title={t('Changes')}
            actions={
              changes.length ? (
                <>
                  <span className="muted" data-change-position>
                    {t('Change {n} of {total}', { n: formatNumber(at + 1), total: formatNumber(changes.length) })}
                  </span>
                  <button className="btn small" data-change-prev disabled={at === 0} onClick={() => step(at - 1)}>
                    {t('Previous change')}
                  </button>
                  <button className="btn small" data-change-next disabled={at >= changes.length - 1} onClick={() => step(at + 1)}>
                    {t('Next change')}
                  </button>
                </>
              ) : null
            }
            flush
          >
            {changes.length === 0 ? (
              <p className="muted" style={{ padding: 12 }} data-no-changes>
                {t('The two documents have the same text.')}
              </p>
            ) : (
              <div className="diff" style={{ border: 0 }}>
                {changes.map((c, i) => (
                  <ChangeView key={i} index={i} change={c} selected={i === at} before={before} after={after} onSelect={() => step(i)} />
                ))}
              </div>
            )}
          </Panel>
        ) : null}
      </div>
    </div>
  );
}

const KIND_TEXT = { added: msg('Added'), removed: msg('Removed'), changed: msg('Changed') } as const;

function ChangeView(props: { index: number; change: Change; selected: boolean; before: Side; after: Side; onSelect: () => void }) {
  const { change: c } = props;
  const where = [pageOf(props.before, c.beforeAt), pageOf(props.after, c.afterAt)];
  const words = c.kind === 'changed' && c.before.length === 1 && c.after.length === 1 ? diffWords(c.before[0], c.after[0]) : null;
  return (
    <div
      data-change={props.index}
      data-change-kind={c.kind}
      onClick={props.onSelect}
      style={{ padding: '6px 0', borderBottom: '1px solid var(--border)', cursor: 'pointer', outline: props.selected ? '2px solid var(--accent)' : undefined, outlineOffset: -2 }}
    >
      <div className="row" style={{ padding: '0 10px 4px' }}>
        <Pill tone={c.kind === 'added' ? 'ok' : c.kind === 'removed' ? 'danger' : 'warn'}>{t(KIND_TEXT[c.kind])}</Pill>
        {where[0] !== null || where[1] !== null ? (
          <span className="faint">
            {where[0] !== null ? t('Before: page {n}', { n: formatNumber(where[0]) }) : null} {where[1] !== null ? t('After: page {n}', { n: formatNumber(where[1]) }) : null}
          </span>
        ) : null}
      </div>
      {c.before.length ? (
        <div className="diff-line del" data-change-before>
          {words ? words.filter((w) => w.op !== 'add').map((w, i) => (w.op === 'del' ? <mark key={i}>{w.text}</mark> : w.text)) : c.before.join('\n')}
        </div>
      ) : null}
      {c.after.length ? (
        <div className="diff-line add" data-change-after>
          {words ? words.filter((w) => w.op !== 'del').map((w, i) => (w.op === 'add' ? <mark key={i}>{w.text}</mark> : w.text)) : c.after.join('\n')}
        </div>
      ) : null}
    </div>
  );
}

function SideView(props: { which: Which; title: string; side: Side; set: (s: Side) => void; page: number; setPage: (n: number) => void }) {
  const { which, side, set } = props;
  const generation = useRef(0);
  // A document that is replaced stops being read and lets go of its worker.
  const shownPdf = side.kind === 'pdf' ? side.pdf : null;
  useEffect(() => () => void shownPdf?.doc.destroy(), [shownPdf]);

  const open = async (file: File) => {
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    set({ kind: 'reading', name: file.name });
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch {
      return current() && set({ kind: 'problem', name: file.name, sentence: PROBLEMS.unreadable });
    }
    const opened = await openDocument(bytes, theViewer);
    if (!current()) {
      if (opened.kind === 'pdf') void opened.pdf.doc.destroy();
      return;
    }
    if (opened.kind !== 'pdf') return set({ ...opened, name: file.name });
    const pdf = opened.pdf;
    props.setPage(1);
    set({ kind: 'pdf', name: file.name, pdf, reached: 1, text: null });
    const text = await readPdfText(
      pdf.doc,
      (reached) => current() && set({ kind: 'pdf', name: file.name, pdf, reached, text: null }),
      () => !current(),
    );
    if (text && current()) set({ kind: 'pdf', name: file.name, pdf, reached: pdf.pageCount, text });
  };
  const clear = () => {
    generation.current++;
    set({ kind: 'paste', text: '' });
  };

  let body: ReactNode;
  if (side.kind === 'paste') {
    body = <textarea className="textarea" rows={10} value={side.text} data-compare-text={which} onChange={(e) => set({ kind: 'paste', text: e.target.value })} />;
  } else if (side.kind === 'reading') {
    body = (
      <p className="muted" data-compare-reading={which}>
        {t('Reading…')}
      </p>
    );
  } else if (side.kind === 'problem') {
    body = (
      <div data-compare-problem={which}>
        <Notice tone="error" title={side.sentence} />
      </div>
    );
  } else if (side.kind === 'text') {
    body = (
      <div className="diff" data-compare-textview={which}>
        {side.lines.map((l, i) => (
          <div key={i} className="diff-line">
            {l || ' '}
          </div>
        ))}
      </div>
    );
  } else {
    body = (
      <div data-compare-side={which} data-compare-read={side.text ? side.text.lines.length : undefined}>
        {side.pdf.hasScripts ? (
          <div data-compare-scripts={which}>
            <Notice title={t('This PDF contains scripts. They were not run.')} />
          </div>
        ) : null}
        {side.text ? null : (
          <p className="muted" data-compare-reading={which}>
            {t('Reading page {n} of {total}…', { n: formatNumber(side.reached), total: formatNumber(side.pdf.pageCount) })}
          </p>
        )}
        {side.text?.unreadable.length ? (
          <div data-compare-unreadable={which}>
            <Notice tone="warn" title={plural('{n} page could not be read.', '{n} pages could not be read.', side.text.unreadable.length)} />
          </div>
        ) : null}
        <PdfPage which={which} pdf={side.pdf} page={Math.min(props.page, side.pdf.pageCount)} setPage={props.setPage} />
      </div>
    );
  }
  return (
    <Panel
      title={props.title}
      sub={side.kind !== 'paste' ? side.name : undefined}
      actions={
        <>
          <label className="btn small">
            {t('Open a file')}
            <input
              type="file"
              accept=".pdf,.txt,.md,.csv,application/pdf,text/plain"
              data-compare-file={which}
              style={{ display: 'none' }}
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = '';
                if (f) void open(f);
              }}
            />
          </label>
          {side.kind !== 'paste' ? (
            <button className="btn small ghost" data-compare-clear={which} onClick={clear}>
              {t('Clear')}
            </button>
          ) : null}
        </>
      }
    >
      {body}
    </Panel>
  );
}

function PdfPage(props: { which: Which; pdf: OpenedPdf; page: number; setPage: (n: number) => void }) {
  const { pdf, page } = props;
  const canvas = useRef<HTMLCanvasElement>(null);
  // The scroll box keeps its scroll bar, so the width a page fits stays the same once drawn.
  const box = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const el = canvas.current;
    if (!el || !box.current) return;
    let stopped = false;
    let task: { cancel: () => void } | null = null;
    setFailed(false);
    el.removeAttribute('data-drawn-page');
    void (async () => {
      try {
        const lib = await theViewer();
        if (stopped) return;
        const t = await drawPage(lib, pdf.doc, page, el, box.current!.clientWidth);
        task = t;
        if (stopped) return t.cancel();
        await t.promise;
        if (!stopped) el.setAttribute('data-drawn-page', String(page));
      } catch (e) {
        if (!stopped && (e as { name?: string })?.name !== 'RenderingCancelledException') setFailed(true);
      }
    })();
    return () => {
      stopped = true;
      task?.cancel();
    };
  }, [pdf, page]);
  return (
    <div>
      <div className="row" style={{ marginBottom: 8 }}>
        <button className="btn small" disabled={page <= 1} onClick={() => props.setPage(page - 1)}>
          {t('Previous page')}
        </button>
        <span className="muted" data-compare-pageof={props.which}>
          {t('Page {n} of {total}', { n: formatNumber(page), total: formatNumber(pdf.pageCount) })}
        </span>
        <button className="btn small" disabled={page >= pdf.pageCount} onClick={() => props.setPage(page + 1)}>
          {t('Next page')}
        </button>
      </div>
      {failed ? <Notice tone="warn" title={t('This page could not be shown.')} /> : null}
      <div ref={box} style={{ overflowX: 'hidden', overflowY: 'scroll', maxHeight: 520, border: '1px solid var(--border)', background: '#fff' }}>
        <canvas ref={canvas} data-compare-page={props.which} style={{ display: 'block' }} />
      </div>
    </div>
  );
}
