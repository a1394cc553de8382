// The invoice sheet on a page of its own: laid over the app while it is open,
// and the only thing the print shows. Saving prints this page into a PDF.

import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import { FileDown, FolderOpen, X } from 'lucide-react';
import { useServices } from '../app/context';
import { errorText } from '../bridge/errors';
import { formatDate, t } from '../i18n';
import { saveInvoicePdf, showInvoicePdf } from './save';
import './invoice.css';

export function InvoiceSheet({ title, body, onClose }: { title: string; body: string; onClose: () => void }) {
  const s = useServices();
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);

  useEffect(() => {
    document.body.classList.add('invoice-printing');
    return () => document.body.classList.remove('invoice-printing');
  }, []);

  const save = async () => {
    setBusy(true);
    try {
      const path = await saveInvoicePdf(s.invoke, title, document.fonts.ready);
      setSaved(path);
      s.status.push('info', t('Saved to {path}', { path }));
    } catch (err) {
      s.status.push('error', t('The file could not be saved: {error}', { error: errorText(err) }));
    } finally {
      setBusy(false);
    }
  };
  const show = (path: string) =>
    showInvoicePdf(s.invoke, path).catch((err) => s.status.push('error', errorText(err)));

  return createPortal(
    <div className="invoice-layer" data-invoice-sheet>
      <div className="invoice-tools no-print">
        <button className="btn small primary" disabled={busy} onClick={() => void save()} data-invoice-save>
          <FileDown size={13} /> {t('Save as PDF')}
        </button>
        {saved ? (
          <button className="btn small" onClick={() => void show(saved)} data-invoice-show>
            <FolderOpen size={13} /> {t('Show in folder')}
          </button>
        ) : null}
        <button className="btn small" onClick={onClose}>
          <X size={13} /> {t('Close')}
        </button>
      </div>
      <article className="invoice-page">
        <header>
          <h1>{title}</h1>
          <div className="invoice-date">{formatDate(Date.now())}</div>
        </header>
        <pre className="invoice-body">{body}</pre>
      </article>
    </div>,
    document.body,
  );
}
