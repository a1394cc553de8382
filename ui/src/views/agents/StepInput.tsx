// What one step of a coding-agent task will do, on its approval card: the
// text it writes (or its whole input), clipped until the operator asks for
// all of it. The core lets the step run only with exactly this input.

import { useState } from 'react';
import { t } from '../../i18n';
import { askPayloadOf, askShown, clipStep } from '../../loops/providerAsks';
import type { Card } from '../../queue/record';

export function StepInput({ card }: { card: Card }) {
  const [whole, setWhole] = useState(false);
  const p = askPayloadOf(card);
  if (!p) return null;
  const shown = askShown(p.input);
  const clip = clipStep(shown.text);
  return (
    <section className="card-section" data-step-input={shown.kind}>
      <h3>
        {shown.kind === 'content' ? t('What it will write') : t('What the step is given')}
        <span className="card-section-aside">
          <span className="num">{t('{n} characters', { n: clip.chars })}</span>
        </span>
      </h3>
      {shown.text === '' ? (
        <p className="faint">{t('Nothing: the file will be empty.')}</p>
      ) : (
        <pre className="pre" data-selectable data-step-text={whole || !clip.cut ? 'whole' : 'clipped'}>
          {whole || !clip.cut ? shown.text : `${clip.head}\n…`}
        </pre>
      )}
      {clip.cut ? (
        <button className="btn small" data-act="step-whole" onClick={() => setWhole(!whole)}>
          {whole ? t('Show less') : t('Show all of it')}
        </button>
      ) : null}
    </section>
  );
}
