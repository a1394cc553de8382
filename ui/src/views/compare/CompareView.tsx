import { useMemo, useState } from 'react';
import { formatNumber, t } from '../../i18n';
import { Notice, Panel, Pill, ViewHeader } from '../../ui/components';
import { diffLines, MAX_DIFF_LINES } from './diff';

export function CompareView() {
  const [left, setLeft] = useState('');
  const [right, setRight] = useState('');
  const result = useMemo(() => {
    if (!left && !right) return null;
    try {
      return diffLines(left, right);
    } catch {
      return 'too-long' as const;
    }
  }, [left, right]);
  const added = Array.isArray(result) ? result.filter((l) => l.op === 'add').length : 0;
  const removed = Array.isArray(result) ? result.filter((l) => l.op === 'del').length : 0;

  return (
    <div className="view wide">
      <ViewHeader title={t('Compare Docs')} sub={t('Paste two versions of a text to see what changed, line by line.')} />
      <div className="grid cols-2">
        <Panel title={t('Before')}>
          <textarea className="textarea" rows={10} value={left} onChange={(e) => setLeft(e.target.value)} />
        </Panel>
        <Panel title={t('After')}>
          <textarea className="textarea" rows={10} value={right} onChange={(e) => setRight(e.target.value)} />
        </Panel>
      </div>
      <div style={{ marginTop: 16 }}>
        {result === 'too-long' ? (
          <Notice tone="warn" title={t('Too long to compare')}>
            {t('Each text may have at most {n} lines.', { n: formatNumber(MAX_DIFF_LINES) })}
          </Notice>
        ) : result ? (
          <Panel
            title={t('Changes')}
            actions={
              <>
                <Pill tone="ok">+{formatNumber(added)}</Pill> <Pill tone="danger">−{formatNumber(removed)}</Pill>
              </>
            }
            flush
          >
            <div className="diff" style={{ border: 0 }}>
              {result.map((l, i) => (
                <div key={i} className={`diff-line ${l.op}`}>
                  <span className="sign">{l.op === 'add' ? '+' : l.op === 'del' ? '−' : ' '}</span>
                  {l.text || ' '}
                </div>
              ))}
            </div>
          </Panel>
        ) : null}
      </div>
    </div>
  );
}
