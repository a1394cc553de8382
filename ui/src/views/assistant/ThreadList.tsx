import { useState } from 'react';
import { Pencil } from 'lucide-react';
import { useServices } from '../../ui/context';
import { errorText } from '../../bridge/errors';
import { t } from '../../i18n';
import { CommandError } from '../../ui/components';
import { DeleteButton } from '../../ui/forms';
import { whenLabel } from '../../ui/format';
import { threadTitle } from './threads';

export interface ThreadRow {
  id: string;
  title: string;
  created_ms: number;
  last_ms: number;
}

/** The threads, each renamed in place or deleted; a deleted one leaves the list before the core is asked. */
export function ThreadList({ rows, current, onOpen, onChanged, onDeleted }: {
  rows: ThreadRow[];
  current: string;
  onOpen: (id: string) => void;
  onChanged: () => void;
  onDeleted: (id: string) => void;
}) {
  const s = useServices();
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [gone, setGone] = useState<ReadonlySet<string>>(new Set());
  const [failure, setFailure] = useState<{ cmd: string; error: unknown } | null>(null);

  const rename = async () => {
    if (!editing) return;
    const title = threadTitle(editing.text);
    if (!title) return;
    try {
      await s.invoke('db_rename_assistant_thread', { threadId: editing.id, title });
      setEditing(null);
      setFailure(null);
      onChanged();
    } catch (error) {
      setFailure({ cmd: 'db_rename_assistant_thread', error });
    }
  };
  const remove = async (id: string) => {
    setGone((g) => new Set(g).add(id));
    onDeleted(id);
    try {
      await s.invoke('db_delete_assistant_thread', { threadId: id });
      setFailure(null);
    } catch (error) {
      setFailure({ cmd: 'db_delete_assistant_thread', error });
    } finally {
      setGone((g) => {
        const next = new Set(g);
        next.delete(id);
        return next;
      });
      onChanged();
    }
  };

  return (
    <>
      {failure ? (
        <div style={{ padding: 12 }}>
          <CommandError cmd={failure.cmd} error={errorText(failure.error)} />
        </div>
      ) : null}
      <ul className="list">
        {rows
          .filter((th) => !gone.has(th.id))
          .map((th) =>
            editing?.id === th.id ? (
              <li key={th.id} className="list-item">
                <form
                  className="row"
                  style={{ flex: 1, gap: 6 }}
                  onSubmit={(e) => {
                    e.preventDefault();
                    void rename();
                  }}
                >
                  <input
                    className="input"
                    style={{ flex: 1, minWidth: 0 }}
                    autoFocus
                    value={editing.text}
                    data-thread-title
                    onChange={(e) => setEditing({ id: th.id, text: e.target.value })}
                    onKeyDown={(e) => e.key === 'Escape' && setEditing(null)}
                  />
                  <button className="btn small primary" type="submit" disabled={!threadTitle(editing.text)}>
                    {t('Save')}
                  </button>
                </form>
              </li>
            ) : (
              <li key={th.id} className={`list-item clickable ${th.id === current ? 'active' : ''}`} data-thread={th.id} onClick={() => onOpen(th.id)}>
                <div style={{ minWidth: 0, flex: 1 }}>
                  <div className="list-title">{th.title}</div>
                  <div className="list-sub">{whenLabel(th.last_ms)}</div>
                </div>
                {th.id === current ? (
                  <div className="row" style={{ gap: 4 }} onClick={(e) => e.stopPropagation()}>
                    <button className="btn small ghost icon-btn" aria-label={t('Rename')} data-thread-rename onClick={() => setEditing({ id: th.id, text: th.title })}>
                      <Pencil size={13} />
                    </button>
                    <DeleteButton onConfirm={() => void remove(th.id)} />
                  </div>
                ) : null}
              </li>
            ),
          )}
      </ul>
    </>
  );
}
