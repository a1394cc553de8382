// Compare Docs is its own chunk, loaded when the page is first shown; it in
// turn loads the document viewer only when a PDF is opened.
import { lazy, Suspense } from 'react';
import { Loading } from '../../ui/components';

const ComparePage = lazy(() => import('./ComparePage').then((m) => ({ default: m.ComparePage })));

export function CompareView() {
  return (
    <Suspense fallback={<Loading />}>
      <ComparePage />
    </Suspense>
  );
}
