// The invoice sheet on a page of its own: laid over the app while it is open,
// and the only thing the print shows. Saving prints this page into a PDF.

import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import { FileDown, FolderOpen, X } from 'lucide-react';
import { useServices } from '../ui/context';
import { errorText } from '../bridge/errors';
import { formatDate, t } from '../i18n';
import { saveInvoicePdf, showInvoicePdf } from './save';
import './invoice.css';

export interface InvoiceRow {
  text: string;
  /** What the line comes to, as the sheet shows it; empty when nothing. */
  amount: string;
}

export function InvoiceSheet({
  title,
  from,
  to,
  rows,
  total,
  onClose,
}: {
  title: string;
  /** The business the invoice comes from; null when none is named under Settings. */
  from: string | null;
  /** Whom it is for; null when the sheet went to no one yet. */
  to: string | null;
  rows: InvoiceRow[];
  total: string | null;
  onClose: () => void;
}) {
  const s = useServices();
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  // Shown on this page: the app's status area lies beneath it.
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    document.body.classList.add('invoice-printing');
    return () => document.body.classList.remove('invoice-printing');
  }, []);

  const save = async () => {
    setBusy(true);
    setProblem(null);
    setSaved(null);
    try {
      const path = await saveInvoicePdf(s.invoke, title, document.fonts.ready);
      setSaved(path);
      s.status.push('info', t('Saved to {path}', { path }));
    } catch (err) {
      setProblem(t('The file could not be saved: {error}', { error: errorText(err) }));
    } finally {
      setBusy(false);
    }
  };
  const show = (path: string) => {
    setProblem(null);
    showInvoicePdf(s.invoke, path).catch((err) => setProblem(errorText(err)));
  };

  return createPortal(
    <div className="invoice-layer" data-invoice-sheet>
      <div className="invoice-tools no-print">
        {saved ? (
          <span className="invoice-note" data-invoice-saved>
            {t('Saved to {path}', { path: saved })}
          </span>
        ) : null}
        {problem ? (
          <span className="invoice-note invoice-problem" role="alert" data-invoice-problem>
            {problem}
          </span>
        ) : null}
        <button className="btn small primary" disabled={busy} onClick={() => void save()} data-invoice-save>
          <FileDown size={13} /> {t('Save as PDF')}
        </button>
        {saved ? (
          <button className="btn small" onClick={() => show(saved)} data-invoice-show>
            <FolderOpen size={13} /> {t('Show in folder')}
          </button>
        ) : null}
        <button className="btn small" onClick={onClose}>
          <X size={13} /> {t('Close')}
        </button>
      </div>
      <article className="invoice-page">
        <header>
          <div>
            {from ? (
              <div className="invoice-from" data-invoice-from>
                {from}
              </div>
            ) : null}
            <h1>{title}</h1>
            {to ? (
              <div className="invoice-to" data-invoice-to>
                {t('For {name}', { name: to })}
              </div>
            ) : null}
          </div>
          <div className="invoice-date">{formatDate(Date.now())}</div>
        </header>
        <table className="invoice-lines">
          <tbody>
            {rows.map((r, i) => (
              <tr key={i} data-invoice-line>
                <td>{r.text}</td>
                <td className="invoice-amount">{r.amount}</td>
              </tr>
            ))}
          </tbody>
          <tfoot>
            <tr data-invoice-total>
              <th>{t('Total')}</th>
              <th className="invoice-amount">{total ?? '—'}</th>
            </tr>
          </tfoot>
        </table>
      </article>
    </div>,
    document.body,
  );
}
